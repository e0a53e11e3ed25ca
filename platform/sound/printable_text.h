// Names the driver menu prints that come from elsewhere (ALSA's
// configuration, a sound server's nodes), made safe to print on a console.
#pragma once

#include <string>
#include <string_view>

namespace fsound {

// Appends `text` to `out` with each line break as `lineBreak` and every other
// control character (C0, DEL, and C1 as UTF-8) as a space, so that the text
// is printed as text and never obeyed by the terminal.
void AppendPrintable(std::string& out, std::string_view text, std::string_view lineBreak);

}  // namespace fsound
