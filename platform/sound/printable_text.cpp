#include "platform/sound/printable_text.h"

#include <cstddef>

namespace fsound {

void AppendPrintable(std::string& out, std::string_view text, std::string_view lineBreak) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if (c == '\n') {
      out += lineBreak;
    } else if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // U+0080..U+009F in UTF-8, which some terminals obey too.
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace fsound
