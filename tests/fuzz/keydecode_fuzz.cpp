// libFuzzer target for DecodeKey. Arbitrary bytes are decoded the way the
// console does (the open sequence handed from call to call, NeedMore asked
// again with final set once input stops), checking that every answer is well
// formed and the loop always moves on. Then:
// - the same bytes arriving in reads of sizes the input picks, through a
//   buffer of the console's size, decode to the same codes as all at once;
// - a sequence of any length (a control sequence longer than any key, or a
//   string), built from the input and put in front of the rest of it, is
//   dropped whole: the codes are those of the rest alone, however split;
// - a known key sequence, split where the second byte says, gives the same
//   codes as when decoded whole.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     platform/console/keydecode.cpp tests/fuzz/keydecode_fuzz.cpp -o kdfuzz
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "platform/console/keydecode.h"

namespace {

using Bytes = std::span<const unsigned char>;
using Codes = std::vector<unsigned char>;

// The console's buffer.
constexpr std::size_t kBuffer = 2 * kMaxKeySequence;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const KeyDecode& a, const KeyDecode& b) {
  return a.kind == b.kind && a.consumed == b.consumed && a.count == b.count && a.codes == b.codes;
}

void CheckWellFormed(const KeyDecode& d, Bytes bytes, bool final, OpenSequence open) {
  Check(d.count >= 0 && d.count <= 2);
  switch (d.kind) {
    case KeyDecode::Kind::NeedMore:
      Check(!final);
      Check(bytes.size() < static_cast<std::size_t>(kMaxKeySequence));
      Check(d.consumed == 0 && d.count == 0 && d.open == open);
      break;
    case KeyDecode::Kind::Dropped:
      Check(d.count == 0);
      Check(d.consumed >= 0 && static_cast<std::size_t>(d.consumed) <= bytes.size());
      // Nothing used only where a pause ends an open sequence with no bytes.
      Check(d.consumed >= 1 ||
            (bytes.empty() && final && open != OpenSequence::None && d.open == OpenSequence::None));
      break;
    case KeyDecode::Kind::Codes:
      Check(d.consumed >= 1 && static_cast<std::size_t>(d.consumed) <= bytes.size());
      Check(d.consumed <= kMaxKeySequence);
      Check(d.count >= 1 && d.open == OpenSequence::None);
      // One code for one byte; two for a key without a character, led by 0 or 224.
      Check(d.count != 1 || d.consumed == 1);
      Check(d.count != 2 || d.codes[0] == 0 || d.codes[0] == 224);
      break;
  }
  if (open == OpenSequence::None && !bytes.empty() && bytes[0] != 27) {
    Check(d.kind == KeyDecode::Kind::Codes && d.consumed == 1 && d.count == 1 &&
          d.codes[0] == bytes[0]);
  }
}

// One step of the console's loop once input has stopped.
KeyDecode DecodeStep(Bytes bytes, OpenSequence open) {
  KeyDecode d = DecodeKey(bytes, false, open);
  CheckWellFormed(d, bytes, false, open);
  if (d.kind == KeyDecode::Kind::NeedMore) {
    d = DecodeKey(bytes, true, open);
    CheckWellFormed(d, bytes, true, open);
  } else {
    // A pause changes nothing already decided, except that what ran to the
    // end of the bytes is no longer open.
    const KeyDecode again = DecodeKey(bytes, true, open);
    Check(Same(again, d));
    Check(again.open == d.open ||
          (static_cast<std::size_t>(d.consumed) == bytes.size() && again.open == OpenSequence::None));
  }
  return d;
}

Codes DecodeAll(Bytes bytes) {
  Codes codes;
  OpenSequence open = OpenSequence::None;
  while (!bytes.empty() || open != OpenSequence::None) {
    const KeyDecode d = DecodeStep(bytes, open);
    codes.insert(codes.end(), d.codes.begin(), d.codes.begin() + d.count);
    bytes = bytes.subspan(static_cast<std::size_t>(d.consumed));
    open = d.open;
  }
  return codes;
}

// Decodes `input` arriving in reads whose sizes come from `sizes` in turn,
// each read no larger than the room left in the console's buffer, with no
// pause until the input ends.
Codes DecodeInReads(Bytes input, Bytes sizes) {
  Codes codes;
  std::vector<unsigned char> buffer;
  std::size_t pos = 0;
  std::size_t reads = 0;
  OpenSequence open = OpenSequence::None;
  auto read = [&] {
    const std::size_t want = sizes.empty() ? 1 : 1 + sizes[reads++ % sizes.size()] % 80;
    const std::size_t n = std::min({want, kBuffer - buffer.size(), input.size() - pos});
    Check(n > 0);
    buffer.insert(buffer.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                  input.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  };
  for (;;) {
    if (buffer.empty() && open == OpenSequence::None) {
      if (pos == input.size()) break;
      read();
      continue;
    }
    KeyDecode d = DecodeKey(buffer, false, open);
    if (d.kind == KeyDecode::Kind::NeedMore) {
      if (pos < input.size()) {
        read();
        continue;
      }
      d = DecodeKey(buffer, true, open);
    }
    codes.insert(codes.end(), d.codes.begin(), d.codes.begin() + d.count);
    buffer.erase(buffer.begin(), buffer.begin() + d.consumed);
    open = d.open;
  }
  return codes;
}

// A sequence that can't be a key, its kind and length picked by `spec`, its
// body bytes taken from `fill` and fitted to what the kind allows.
std::vector<unsigned char> LongSequence(Bytes spec, Bytes fill) {
  const std::size_t length = (spec[1] | (spec[2] << 8)) % 5000;
  std::vector<unsigned char> out;
  auto body = [&](std::size_t n, auto fit) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(fit(fill.empty() ? 0 : fill[i % fill.size()]));
  };
  switch (spec[0] % 4) {
    case 0:  // CSI: parameters, intermediates, a final byte; longer than any key
      out = {27, '['};
      body(kMaxKeySequence + length / 2, [](unsigned char b) { return static_cast<unsigned char>(0x30 + b % 16); });
      // No '$': right after plain digits it ends rxvt's Shift form.
      body(length / 2, [](unsigned char b) { return static_cast<unsigned char>(b % 16 == 4 ? 0x20 : 0x20 + b % 16); });
      out.push_back(static_cast<unsigned char>(0x40 + spec[1] % 63));
      break;
    case 1:  // SS3 with parameters, longer than any key
      out = {27, 'O'};
      body(kMaxKeySequence + length, [](unsigned char b) { return static_cast<unsigned char>(0x30 + b % 16); });
      out.push_back(static_cast<unsigned char>(0x40 + spec[1] % 63));
      break;
    case 2:  // OSC, ended by BEL or ST
      out = {27, ']'};
      body(length, [](unsigned char b) { return b == 7 || b == 27 || b == 0x18 || b == 0x1A ? 'x' : b; });
      if (spec[2] % 2 == 0) {
        out.push_back(7);
      } else {
        out.insert(out.end(), {27, '\\'});
      }
      break;
    default: {  // DCS, SOS, PM or APC, ended by ST
      static constexpr unsigned char kIntroducers[] = {'P', 'X', '^', '_'};
      out = {27, kIntroducers[spec[2] % 4]};
      body(length, [](unsigned char b) { return b == 27 || b == 0x18 || b == 0x1A ? 'y' : b; });
      out.insert(out.end(), {27, '\\'});
      break;
    }
  }
  return out;
}

constexpr std::string_view kKnown[] = {
    "\033[A",   "\033OB",   "\033[1;5C", "\033OD",   "\033[H",     "\033OF",
    "\033[1~",  "\033[4~",  "\033[7~",   "\033[8~",  "\033[2~",    "\033[3~",
    "\033[5;3~", "\033[6~", "\033OP",    "\033[1;5Q", "\033[13~",  "\033[[D",
    "\033[15~", "\033[21~", "\033[23~",  "\033[24;2~", "\033[Z",   "\033[99~",
    "\033[M !!",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);
  const Codes whole = DecodeAll(input);
  Check(DecodeInReads(input, input) == whole);

  if (size < 3) return 0;
  const Bytes rest = input.subspan(3);
  std::vector<unsigned char> with_long = LongSequence(input.first(3), rest);
  with_long.insert(with_long.end(), rest.begin(), rest.end());
  const Codes rest_codes = DecodeAll(rest);
  Check(DecodeAll(with_long) == rest_codes);
  Check(DecodeInReads(with_long, rest) == rest_codes);

  const std::string_view known = kKnown[data[0] % std::size(kKnown)];
  const Bytes after = input.subspan(2);
  std::vector<unsigned char> key(known.begin(), known.end());
  const std::size_t split = data[1] % (key.size() + 1);
  key.insert(key.end(), after.begin(), after.end());

  const KeyDecode at_once = DecodeKey(key, false);
  Check(at_once.kind != KeyDecode::Kind::NeedMore);
  Check(static_cast<std::size_t>(at_once.consumed) == known.size());
  Check(at_once.open == OpenSequence::None);

  // In two reads: the first alone, then both when it needed more, as the
  // console's buffer grows.
  const Bytes key_bytes(key);
  std::vector<unsigned char> buffer(key_bytes.begin(), key_bytes.begin() + static_cast<std::ptrdiff_t>(split));
  KeyDecode in_two = DecodeKey(buffer, false);
  if (in_two.kind == KeyDecode::Kind::NeedMore) {
    buffer.assign(key_bytes.begin(), key_bytes.end());
    in_two = DecodeStep(buffer, OpenSequence::None);
  }
  Check(Same(in_two, at_once) && in_two.open == at_once.open);
  return 0;
}
