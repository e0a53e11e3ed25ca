// Turns the bytes a Linux terminal sends for a key press into the codes a PC
// (Windows) console gives for it. A key with a character of its own gives that
// byte; a key without one (arrows, Home, F1, ...) gives two codes, first a
// lead of 0 or 224, then a code of its own:
//   Up 224 'H', Down 224 'P', Left 224 'K', Right 224 'M',
//   Home 224 'G', End 224 'O', PgUp 224 'I', PgDn 224 'Q', Ins 224 'R', Del 224 'S',
//   F1..F10 0 ';'..'D', F11 224 133, F12 224 134.
// Modifiers (Shift, Ctrl, Alt) are not told apart: Ctrl-Up gives Up.
//
// What a terminal sends that is no key is dropped whole, however long: reports
// (mouse, focus, cursor position), pasted-text markers, and strings (OSC,
// DCS, SOS, PM, APC) such as a window-title reply.
//
// Pure: no I/O. The caller keeps the bytes not yet used, and the sequence left
// open by one call (KeyDecode::open) to hand to the next.
#pragma once

#include <array>
#include <span>

// The longest escape sequence taken as a key, ESC included. A control sequence
// still open at this length is no key: it is dropped from there on as its
// bytes come, to its final byte. So a caller's buffer of this many bytes is
// never asked for more.
inline constexpr int kMaxKeySequence = 32;

// A sequence begun in bytes already used and not ended yet; its bytes are
// dropped as they come, so it may be of any length.
enum class OpenSequence : unsigned char {
  None,
  CsiDigits,         // CSI parameters, all digits so far
  CsiParams,         // CSI parameters, not all digits
  CsiIntermediates,  // CSI intermediate bytes
  Ss3Params,         // SS3 (ESC O) parameters
  String,            // DCS, SOS, PM or APC string, ended by ST (ESC \)
  Osc,               // OSC string, ended by BEL or ST
};

struct KeyDecode {
  enum class Kind {
    Codes,     // `codes` holds `count` (1 or 2) codes for the first `consumed` bytes
    NeedMore,  // the bytes start a sequence not yet complete; consumed and count are 0
    Dropped,   // the first `consumed` bytes are no key (unknown or malformed); count is 0
  };
  Kind kind;
  int consumed;  // bytes used from the front of the input
  int count;     // codes in `codes` (0, 1 or 2)
  std::array<unsigned char, 2> codes;
  // What the bytes after `consumed` continue: pass it to the next call.
  // NeedMore leaves it as it was passed.
  OpenSequence open;
};

// Decodes the key at the front of `bytes`, inside the sequence `open` left by
// the previous call. `final` is true when no further byte is coming soon (the
// short wait after an ESC ran out): what is still open is then ended where the
// bytes end instead of asking for more. A lone ESC is the Esc key; anything
// longer is dropped, a string without its terminator included, so a stray
// string introducer (Alt+] sends ESC ]) costs only the bytes typed without a
// pause after it.
//
// NeedMore is given only for fewer than kMaxKeySequence bytes: for a key
// sequence not complete yet, an empty input, or an ESC that may begin the ST
// of an open string. `consumed` is at least 1 otherwise, except for empty
// bytes with `final` set, which end an open sequence (Dropped, 0 consumed).
//
// Inside a string, BEL (OSC only) or ST ends it; so do CAN and SUB, which
// cancel it, and an ESC that doesn't begin ST, which begins what comes next.
KeyDecode DecodeKey(std::span<const unsigned char> bytes, bool final,
                    OpenSequence open = OpenSequence::None);
