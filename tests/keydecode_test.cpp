// Terminal key sequences to PC console codes, as tables of bytes and what
// they must give. "\033" is ESC.
#include "platform/console/keydecode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Kind = KeyDecode::Kind;
using Codes = std::vector<int>;

std::span<const unsigned char> Bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

Codes CodesOf(const KeyDecode& d) { return Codes(d.codes.begin(), d.codes.begin() + d.count); }

std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == 27) {
      out += "ESC ";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "<" + std::to_string(c) + "> ";
    } else {
      out += static_cast<char>(c);
      out += ' ';
    }
  }
  return out;
}

// The console's side of the decoder: bytes arrive in reads, the bytes not yet
// used and the open sequence are kept between calls, and when the decoder
// needs more and nothing comes (a pause) it is asked again with final set.
class Reader {
 public:
  // Bytes of one read, decoded as far as they go without waiting.
  void Read(std::string_view bytes) {
    buffer_ += bytes;
    Decode(false);
  }
  // The short wait ran out with nothing more.
  void Pause() { Decode(true); }
  const Codes& codes() const { return codes_; }

 private:
  void Decode(bool pause) {
    while (!buffer_.empty() || open_ != OpenSequence::None) {
      KeyDecode d = DecodeKey(Bytes(buffer_), false, open_);
      if (d.kind == Kind::NeedMore) {
        if (buffer_.size() >= static_cast<std::size_t>(kMaxKeySequence)) {
          ADD_FAILURE() << "needs more with " << buffer_.size() << " bytes held";
          return;
        }
        if (!pause) return;
        d = DecodeKey(Bytes(buffer_), true, open_);
      }
      const bool ends_open = d.consumed == 0 && buffer_.empty() && open_ != OpenSequence::None &&
                             d.open == OpenSequence::None;
      if (d.consumed < 1 && !ends_open) {
        ADD_FAILURE() << "no progress on " << Printable(buffer_);
        return;
      }
      for (int c : CodesOf(d)) codes_.push_back(c);
      buffer_.erase(0, static_cast<std::size_t>(d.consumed));
      open_ = d.open;
    }
  }

  std::string buffer_;
  OpenSequence open_ = OpenSequence::None;
  Codes codes_;
};

// Decodes `s` arriving in reads of `chunk` bytes, then a pause.
Codes DecodeInReads(std::string_view s, std::size_t chunk) {
  Reader reader;
  for (std::size_t i = 0; i < s.size(); i += chunk) reader.Read(s.substr(i, chunk));
  reader.Pause();
  return reader.codes();
}

// Decodes all of `s` the way the console does once input stops.
Codes DecodeAll(std::string_view s) { return DecodeInReads(s, std::max<std::size_t>(s.size(), 1)); }

struct Sequence {
  std::string_view bytes;
  Codes codes;  // empty: the whole sequence is dropped
};

// Complete sequences: what each must give, taking all of its bytes.
const std::vector<Sequence> kSequences = {
    // Arrows, normal and application-cursor mode.
    {"\033[A", {224, 'H'}},
    {"\033OA", {224, 'H'}},
    {"\033[B", {224, 'P'}},
    {"\033OB", {224, 'P'}},
    {"\033[C", {224, 'M'}},
    {"\033OC", {224, 'M'}},
    {"\033[D", {224, 'K'}},
    {"\033OD", {224, 'K'}},
    // Home and End in each terminal's form.
    {"\033[H", {224, 'G'}},
    {"\033OH", {224, 'G'}},
    {"\033[1~", {224, 'G'}},
    {"\033[7~", {224, 'G'}},
    {"\033[F", {224, 'O'}},
    {"\033OF", {224, 'O'}},
    {"\033[4~", {224, 'O'}},
    {"\033[8~", {224, 'O'}},
    {"\033[2~", {224, 'R'}},
    {"\033[3~", {224, 'S'}},
    {"\033[5~", {224, 'I'}},
    {"\033[6~", {224, 'Q'}},
    // F1-F4: SS3, CSI with parameters, CSI number, Linux console.
    {"\033OP", {0, ';'}},
    {"\033OQ", {0, '<'}},
    {"\033OR", {0, '='}},
    {"\033OS", {0, '>'}},
    {"\033[1;5P", {0, ';'}},
    {"\033[1;2Q", {0, '<'}},
    {"\033[1;3R", {0, '='}},
    {"\033[1;5S", {0, '>'}},
    {"\033[11~", {0, ';'}},
    {"\033[12~", {0, '<'}},
    {"\033[13~", {0, '='}},
    {"\033[14~", {0, '>'}},
    {"\033[[A", {0, ';'}},
    {"\033[[B", {0, '<'}},
    {"\033[[C", {0, '='}},
    {"\033[[D", {0, '>'}},
    {"\033[[E", {0, '?'}},
    {"\033[15~", {0, '?'}},
    {"\033[17~", {0, '@'}},
    {"\033[18~", {0, 'A'}},
    {"\033[19~", {0, 'B'}},
    {"\033[20~", {0, 'C'}},
    {"\033[21~", {0, 'D'}},
    {"\033[23~", {224, 133}},
    {"\033[24~", {224, 134}},
    // Modifiers are ignored; for ~ the key is the first parameter.
    {"\033[1;5A", {224, 'H'}},
    {"\033[1;2H", {224, 'G'}},
    {"\033[5;3~", {224, 'I'}},
    {"\033[15;2~", {0, '?'}},
    {"\033[24;5~", {224, 134}},
    {"\033[1:5D", {224, 'K'}},
    {"\033O1;5P", {0, ';'}},
    {"\033O5S", {0, '>'}},
    // rxvt's modified keys end in ^ (Ctrl), $ (Shift), @ (Ctrl-Shift).
    {"\033[5^", {224, 'I'}},
    {"\033[3$", {224, 'S'}},
    {"\033[11^", {0, ';'}},
    {"\033[2@", {224, 'R'}},
    // Unknown complete sequences go whole, with no stray ESC.
    {"\033[Z", {}},
    {"\033[99~", {}},
    {"\033[~", {}},
    {"\033[;5~", {}},
    {"\033[16~", {}},
    {"\033[27;5;13~", {}},
    {"\033[9u", {}},
    {"\033[I", {}},
    {"\033[<0;10;20M", {}},
    {"\033[32;10;20M", {}},
    {"\033[M !!", {}},
    {"\033[M#\xff\x80", {}},
    {"\033[200~", {}},
    {"\033[201~", {}},
    {"\033[O", {}},
    {"\033[?1;2c", {}},
    {"\033[?5;1;1R", {}},
    {"\033[2 q", {}},
    {"\033[1 A", {}},
    {"\033[1;2$y", {}},
    {"\033[[F", {}},
    {"\033Ox", {}},
    {"\033O[", {}},
};

TEST(KeyDecode, SequencesGiveTheirCodesAndAllTheirBytes) {
  for (const auto& seq : kSequences) {
    SCOPED_TRACE(Printable(seq.bytes));
    for (bool final : {false, true}) {
      const KeyDecode d = DecodeKey(Bytes(seq.bytes), final);
      EXPECT_EQ(d.kind, seq.codes.empty() ? Kind::Dropped : Kind::Codes);
      EXPECT_EQ(d.consumed, static_cast<int>(seq.bytes.size()));
      EXPECT_EQ(CodesOf(d), seq.codes);
    }
  }
}

TEST(KeyDecode, SequenceEndsAtItsFinalByteWhateverFollows) {
  for (const auto& seq : kSequences) {
    SCOPED_TRACE(Printable(seq.bytes));
    for (std::string_view next : {"z", "1", "\033", "~"}) {
      const std::string bytes = std::string(seq.bytes) + std::string(next);
      const KeyDecode d = DecodeKey(Bytes(bytes), false);
      EXPECT_EQ(d.consumed, static_cast<int>(seq.bytes.size()));
      EXPECT_EQ(CodesOf(d), seq.codes);
    }
  }
}

TEST(KeyDecode, SplitReadNeedsMoreUntilComplete) {
  for (const auto& seq : kSequences) {
    SCOPED_TRACE(Printable(seq.bytes));
    for (std::size_t n = 1; n < seq.bytes.size(); ++n) {
      const KeyDecode d = DecodeKey(Bytes(seq.bytes.substr(0, n)), false);
      EXPECT_EQ(d.kind, Kind::NeedMore) << "after " << n << " bytes";
      EXPECT_EQ(d.count, 0);
    }
  }
}

TEST(KeyDecode, IncompleteSequenceWhenNothingMoreComes) {
  struct Case {
    std::string_view bytes;
    Kind kind;
    int consumed;
    Codes codes;
  };
  const Case cases[] = {
      {"\033", Kind::Codes, 1, {27}},
      {"\033[", Kind::Dropped, 2, {}},
      {"\033[1;", Kind::Dropped, 4, {}},
      {"\033[15", Kind::Dropped, 4, {}},
      {"\033O", Kind::Dropped, 2, {}},
      {"\033O1", Kind::Dropped, 3, {}},
      {"\033[[", Kind::Dropped, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    EXPECT_EQ(DecodeKey(Bytes(c.bytes), false).kind, Kind::NeedMore);
    const KeyDecode d = DecodeKey(Bytes(c.bytes), true);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_EQ(CodesOf(d), c.codes);
  }
}

TEST(KeyDecode, EscFollowedByANonIntroducerIsEscAlone) {
  for (std::string_view bytes : {"\033\033", "\033x", "\033\r", "\033\xe0", "\033\033[A"}) {
    SCOPED_TRACE(Printable(bytes));
    for (bool final : {false, true}) {
      const KeyDecode d = DecodeKey(Bytes(bytes), final);
      EXPECT_EQ(d.kind, Kind::Codes);
      EXPECT_EQ(d.consumed, 1);
      EXPECT_EQ(CodesOf(d), Codes{27});
    }
  }
}

TEST(KeyDecode, MalformedSequenceIsDroppedUpToTheOffendingByte) {
  struct Case {
    std::string_view bytes;
    int consumed;
  };
  const Case cases[] = {
      {"\033[1\033[A", 3},
      {"\033[\033", 2},
      {"\033[1;\n", 4},
      {"\033[1;\x80", 4},
      {"\033[2 5", 4},
      {"\033O\033", 2},
      {"\033O ", 2},
      {"\033O1\r", 3},
      {"\033[[\033", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    const KeyDecode d = DecodeKey(Bytes(c.bytes), false);
    EXPECT_EQ(d.kind, Kind::Dropped);
    EXPECT_EQ(d.consumed, c.consumed);
    EXPECT_EQ(d.count, 0);
  }
}

TEST(KeyDecode, OverlongSequenceIsDroppedAtTheBound) {
  const std::string head = "\033[";
  const std::string up = head + std::string(kMaxKeySequence - 3, '1') + "A";
  ASSERT_EQ(up.size(), static_cast<std::size_t>(kMaxKeySequence));
  EXPECT_EQ(CodesOf(DecodeKey(Bytes(up), false)), (Codes{224, 'H'}));
  EXPECT_EQ(DecodeKey(Bytes(up.substr(0, up.size() - 1)), false).kind, Kind::NeedMore);

  const std::string open = head + std::string(2 * kMaxKeySequence, '1') + "A";
  for (std::size_t n : {std::size_t{kMaxKeySequence}, open.size()}) {
    const KeyDecode d = DecodeKey(Bytes(open.substr(0, n)), false);
    EXPECT_EQ(d.kind, Kind::Dropped);
    EXPECT_EQ(d.consumed, kMaxKeySequence);
    EXPECT_EQ(d.open, OpenSequence::CsiDigits);
  }
  // The rest goes too, to the final byte and no further.
  const std::string rest = open.substr(kMaxKeySequence) + "n";
  const KeyDecode d = DecodeKey(Bytes(rest), false, OpenSequence::CsiDigits);
  EXPECT_EQ(d.kind, Kind::Dropped);
  EXPECT_EQ(d.consumed, static_cast<int>(rest.size()) - 1);
  EXPECT_EQ(d.open, OpenSequence::None);
}

// What terminals send besides keys: replies, reports and strings. Each is
// dropped whole, keys around it stay, and it comes out the same however the
// reads split it.
TEST(KeyDecode, TerminalTrafficIsDroppedWholeHoweverItIsSplit) {
  const std::string many_params = "\033[" + [] {
    std::string p;
    for (int i = 0; i < 400; ++i) p += "1;";
    return p;
  }() + "1m";
  const std::string digits(40, '7');
  const std::string title(300, 't');
  struct Case {
    std::string bytes;
    Codes codes;
  };
  const Case cases[] = {
      // OSC ended by BEL or ST: a window-title or colour reply.
      {"\033]0;title\a", {}},
      {"\033]l" + title + "\033\\", {}},
      {"a\033]11;rgb:0000/0000/0000\033\\n", {'a', 'n'}},
      {"\033]52;c;" + std::string(1000, 'Q') + "\a\033[A", {224, 'H'}},
      // DCS, SOS, PM and APC up to ST; BEL does not end them.
      {"\033P1$r0m\033\\", {}},
      {"\033P>|xterm(379)\033\\z", {'z'}},
      {"\033Pa\ab\033\\n", {'n'}},
      {"\033Xsos\033\\", {}},
      {"\033^pm\033\\", {}},
      {"\033_Gi=1;OK\033\\", {}},
      // CAN and SUB cancel a string; an ESC that doesn't begin ST ends it
      // and begins what follows.
      {"\033]0;ab\x18n", {'n'}},
      {"\033_x\x1an", {'n'}},
      {"\033]0;ti\033[Atle\a", {224, 'H', 't', 'l', 'e', 7}},
      {"\033P\033\033[B", {27, 224, 'P'}},
      // An X10 mouse report: three bytes of any value after ESC [ M.
      {"\033[M !!w", {'w'}},
      {"\033[M`\xff\x80\033[M#!!x", {'x'}},
      // Control sequences longer than any key, to their final byte.
      {many_params + "n", {'n'}},
      {"\033[" + digits + "~n", {'n'}},
      {"\033[" + digits + "$n", {'n'}},
      {"\033[" + digits + ";5$pn", {'n'}},
      {"\033[" + digits + std::string(40, ' ') + "qn", {'n'}},
      {"\033[?" + digits + "hn", {'n'}},
      {"\033O" + digits + "Pn", {'n'}},
      // ... or to the byte that can't be in them, which is a key.
      {"\033[" + digits + "\r", {13}},
      {"\033[" + digits + " 5A", {'5', 'A'}},
      {"\033O" + digits + " ", {' '}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.bytes.substr(0, 80)));
    EXPECT_EQ(DecodeAll(c.bytes), c.codes);
    for (std::size_t chunk : {1, 2, 3, 7, kMaxKeySequence - 1, kMaxKeySequence, 2 * kMaxKeySequence}) {
      EXPECT_EQ(DecodeInReads(c.bytes, chunk), c.codes) << "in reads of " << chunk;
    }
    if (c.bytes.size() > 100) continue;
    for (std::size_t split = 1; split < c.bytes.size(); ++split) {
      Reader reader;
      reader.Read(std::string_view(c.bytes).substr(0, split));
      reader.Read(std::string_view(c.bytes).substr(split));
      reader.Pause();
      EXPECT_EQ(reader.codes(), c.codes) << "split after " << split;
    }
  }
}

TEST(KeyDecode, SequencesOfAnyLengthAreDroppedWhole) {
  struct Form {
    std::string_view head;
    char fill;
    std::string_view tail;
  };
  const Form forms[] = {
      {"\033[", '1', "A"},  {"\033[", ';', "~"},    {"\033[1", ' ', "q"}, {"\033O", '5', "P"},
      {"\033]", 'x', "\a"}, {"\033]", '\x80', "\033\\"}, {"\033P", 'y', "\033\\"},
  };
  for (const auto& form : forms) {
    for (std::size_t length : {0, 1, 27, 28, 29, 30, 31, 32, 33, 64, 65, 1000, 100000}) {
      const std::string bytes =
          std::string(form.head) + std::string(length, form.fill) + std::string(form.tail) + "n";
      SCOPED_TRACE(Printable(bytes.substr(0, 40)) + " with " + std::to_string(length));
      // Short ones that are keys give their key; the rest nothing.
      const Codes codes = DecodeAll(bytes);
      ASSERT_FALSE(codes.empty());
      EXPECT_EQ(codes.back(), 'n');
      if (length > static_cast<std::size_t>(kMaxKeySequence)) {
        EXPECT_EQ(codes, Codes{'n'});
      }
      for (std::size_t chunk : {1, 5, 64, 4096}) {
        if (bytes.size() > 5000 && chunk < 64) continue;
        EXPECT_EQ(DecodeInReads(bytes, chunk), codes) << "in reads of " << chunk;
      }
    }
  }
}

// A string without its terminator (a stray ESC ], ESC P typed as Alt+],
// Alt+Shift+P) ends at the first pause: what was typed after it without a
// pause is lost, what comes after the pause are keys again.
TEST(KeyDecode, UnterminatedSequenceEndsAtAPause) {
  struct Case {
    std::string before;
    std::string after;
    Codes codes;
  };
  const Case cases[] = {
      {"\033]0;title", "n", {'n'}},
      {"\033]", "n", {'n'}},
      {"\033P", "n", {'n'}},
      {"\033_abc", "\033\\n", {27, '\\', 'n'}},
      {"\033]0;a", "b\a", {'b', 7}},
      // The ESC that might have begun ST is the Esc key.
      {"\033]0;title\033", "n", {27, 'n'}},
      {"\033[" + std::string(40, '1'), "A", {'A'}},
      {"\033[" + std::string(40, ' '), "q", {'q'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.before) + "| pause |" + Printable(c.after));
    for (std::size_t chunk : {1, 3, 64}) {
      Reader reader;
      for (std::size_t i = 0; i < c.before.size(); i += chunk) reader.Read(std::string_view(c.before).substr(i, chunk));
      reader.Pause();
      reader.Read(c.after);
      reader.Pause();
      EXPECT_EQ(reader.codes(), c.codes) << "in reads of " << chunk;
    }
  }
}

TEST(KeyDecode, OpenSequenceWithNoBytes) {
  for (OpenSequence open : {OpenSequence::CsiDigits, OpenSequence::CsiParams, OpenSequence::CsiIntermediates,
                            OpenSequence::Ss3Params, OpenSequence::String, OpenSequence::Osc}) {
    const KeyDecode waiting = DecodeKey({}, false, open);
    EXPECT_EQ(waiting.kind, Kind::NeedMore);
    EXPECT_EQ(waiting.open, open);
    const KeyDecode ended = DecodeKey({}, true, open);
    EXPECT_EQ(ended.kind, Kind::Dropped);
    EXPECT_EQ(ended.consumed, 0);
    EXPECT_EQ(ended.open, OpenSequence::None);
  }
}

TEST(KeyDecode, PlainBytesPassThroughOneAtATime) {
  for (int b = 0; b < 256; ++b) {
    if (b == 27) continue;
    const std::string bytes = {static_cast<char>(b), '\033', '['};
    const KeyDecode d = DecodeKey(Bytes(bytes), false);
    EXPECT_EQ(d.kind, Kind::Codes) << b;
    EXPECT_EQ(d.consumed, 1) << b;
    EXPECT_EQ(CodesOf(d), Codes{b}) << b;
  }
}

TEST(KeyDecode, EmptyInputNeedsMore) {
  EXPECT_EQ(DecodeKey({}, false).kind, Kind::NeedMore);
}

TEST(KeyDecode, StreamsOfKeysDecodeInTurn) {
  struct Case {
    std::string_view bytes;
    Codes codes;
  };
  const Case cases[] = {
      {"\033\033[A", {27, 224, 'H'}},
      {"\033\033", {27, 27}},
      {"\033q", {27, 'q'}},
      {"a\033[Zb", {'a', 'b'}},
      {"\033[1\033[B", {224, 'P'}},
      {"\033[24~\033OP\xe0", {224, 134, 0, ';', 224}},
      {"\033[1;", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.bytes));
    EXPECT_EQ(DecodeAll(c.bytes), c.codes);
  }
}

}  // namespace
