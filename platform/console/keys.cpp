#include "platform/console/keys.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>

#include "platform/console/keydecode.h"
#include "platform/console/terminal.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the rest of an escape sequence may take to arrive after its last
// bytes; past that, a lone ESC is the Esc key and an unfinished sequence is
// dropped.
constexpr std::chrono::milliseconds kSequenceWait{40};

// Bytes read from stdin and codes decoded from them, not yet given out.
class KeyInput {
 public:
  int Take(bool readable);
  // Milliseconds until the bytes held back are decoded as they are, -1 when
  // none are.
  int HeldTimeoutMs() const;
  bool EofGiven() const { return eof_given_; }

 private:
  // Makes a code pending if it can, from the bytes read so far or, when
  // `readable`, after one read. False when none is pending.
  bool FillPending(bool readable);
  // The input has ended and every code of it was given out.
  bool Exhausted() const { return input_ended_ && input_length_ == 0 && pending_length_ == 0; }
  // Appends what stdin has to the input. Called only when poll found stdin
  // readable, so the read doesn't wait.
  void Read();
  void Use(std::size_t count);
  void SetPending(std::array<unsigned char, 2> codes, int count) {
    pending_ = codes;
    pending_head_ = 0;
    pending_length_ = static_cast<std::size_t>(count);
  }

  // At least kMaxKeySequence, so a sequence still open (NeedMore) always has
  // room to grow.
  std::array<unsigned char, 2 * kMaxKeySequence> input_{};
  // A sequence whose first bytes were used already and dropped.
  OpenSequence open_ = OpenSequence::None;
  std::size_t input_length_ = 0;
  bool input_ended_ = false;  // read gave end of input or an error
  bool eof_given_ = false;
  // The input starts a sequence that may go on: held back until more comes or
  // kSequenceWait after the last read.
  bool held_ = false;
  Clock::time_point last_read_{};
  // The second code of a two-code key waits here for the next call.
  std::array<unsigned char, 2> pending_{};
  std::size_t pending_head_ = 0;
  std::size_t pending_length_ = 0;
};

int KeyInput::Take(bool readable) {
  if (eof_given_) return kConsoleEof;
  if (pending_length_ == 0 && !FillPending(readable)) {
    if (!Exhausted()) return kConsoleNoKey;
    eof_given_ = true;
    return kConsoleEof;
  }
  --pending_length_;
  return pending_[pending_head_++];
}

int KeyInput::HeldTimeoutMs() const {
  if (!held_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_read_ + kSequenceWait - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void KeyInput::Read() {
  const ssize_t got = read(STDIN_FILENO, input_.data() + input_length_, input_.size() - input_length_);
  if (got > 0) {
    input_length_ += static_cast<std::size_t>(got);
    last_read_ = Clock::now();
    return;
  }
  // A signal, or stdin left non-blocking by someone else and emptied by
  // another reader: nothing this time.
  if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  input_ended_ = true;
}

void KeyInput::Use(std::size_t count) {
  std::memmove(input_.data(), input_.data() + count, input_length_ - count);
  input_length_ -= count;
}

bool KeyInput::FillPending(bool readable) {
  held_ = false;
  while (pending_length_ == 0) {
    if (input_length_ == 0 && open_ == OpenSequence::None) {
      if (input_ended_ || !readable) return false;
      Read();
      readable = false;
      continue;
    }
    if (!ConsoleIsTerminal()) {
      SetPending({input_[0], 0}, 1);
      Use(1);
      break;
    }
    const std::span<const unsigned char> bytes(input_.data(), input_length_);
    KeyDecode key = DecodeKey(bytes, input_ended_, open_);
    if (key.kind == KeyDecode::Kind::NeedMore) {
      if (readable) {
        Read();
        readable = false;
        continue;
      }
      if (Clock::now() < last_read_ + kSequenceWait) {
        held_ = true;
        return false;
      }
      key = DecodeKey(bytes, true, open_);
    }
    SetPending(key.codes, key.count);
    Use(static_cast<std::size_t>(key.consumed));
    open_ = key.open;
  }
  return true;
}

KeyInput key_input;

}  // namespace

int ConsoleReadKey() {
  std::fflush(stdout);
  bool readable = false;
  for (;;) {
    const int code = key_input.Take(readable);
    if (code != kConsoleNoKey) return code;
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    // A signal (EINTR) only leads to another look.
    readable = poll(&fd, 1, key_input.HeldTimeoutMs()) > 0;
  }
}

ConsoleKeyPoll ConsoleKeyWait() {
  return {key_input.EofGiven() ? -1 : STDIN_FILENO, key_input.HeldTimeoutMs()};
}

int ConsoleTakeKey(bool readable) { return key_input.Take(readable); }
