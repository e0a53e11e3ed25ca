// How far ahead of the listener the pushing stream (stream.h) keeps the
// device: the frames it works in, and the lead, which moves with what the
// machine and the device do.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/sound/output.h"

namespace fsound {

// The frames the stream works in, chosen here alone and handed to the device
// when it is opened: it wakes the stream every slice, starts playing once the
// stream has given it the lowest lead of a device with a queue (which it
// does before it waits on it), and holds far more than the most.
inline constexpr DeviceFrames kStreamFrames{256, 1024, 8192};

// Frames the stream keeps queued ahead of the listener when it computes the
// next slice. A key is heard after about the lead and up to one slice.
//
// The numbers are the constants below; docs/fivesine.1 ("Real-time
// scheduling") states them in milliseconds for the user, and nothing else does.
//
// It starts low, at kLowest: on this kind of machine a picture's drawing
// (3.4 ms), which comes just after a slice is handed over, fits well within
// it. A virtual machine is now and then stalled from outside (10 to 25 ms
// about once a minute, up to 95 ms seen), a busy one more often; a stall that
// makes writes late raises the lead by kStep, up to kHighest, and each
// kQuietSeconds without a late write lowers it again by one step.
//
// Whatever that gives, the lead covers what the device takes at once, and a
// slice more: a sound server's graph takes a whole quantum of its own choice
// from the queue in one go (PipeWire: 256 frames here, 1024 on a virtual
// machine, more where a user or a tool forces it), and a queue that holds
// less when it does runs dry at every cycle. A larger quantum raises the lead
// at once; once the device has taken no more than a smaller one for two to
// four seconds, the lead falls back.
//
// Where the stream's thread runs real-time and every underrun is seen, the
// lead may come down to kLowestRealtime: paced by the clock, where nothing on the
// machine but its stalls holds the stream up, and through a device that
// reports its underruns (hardware; PipeWire's ALSA plugin, whose graph takes
// the queue on a real-time thread of its own in this process). Through the
// pulse plugin (PulseAudio, pipewire-pulse) the queue moves on to a server
// whose threads the program doesn't raise, and which runs dry unseen: there
// the lowest step stays kLowest, as at kLowestRealtime the server ran dry here beside
// CPU-bound processes and on a quiet machine alike.
class Lead {
 public:
  // The lowest step for a real-time thread where every underrun is seen, and
  // elsewhere.
  static constexpr long kLowestRealtime = 512;
  static constexpr long kLowest = kStreamFrames.start;
  static constexpr long kStep = 512;
  static_assert(kLowestRealtime <= kLowest && (kLowest - kLowestRealtime) % kStep == 0);
  static constexpr long kHighest = 4096;
  static_assert(kHighest < kStreamFrames.buffer);
  static constexpr int kQuietSeconds = 30;
  // Kept above what the device takes at once.
  static constexpr long kMargin = kStreamFrames.period;
  static constexpr int kTakenSeconds = 2;

  explicit Lead(int rate)
      : quiet_(static_cast<std::int64_t>(kQuietSeconds) * rate),
        takenSpan_(static_cast<std::int64_t>(kTakenSeconds) * rate) {}

  long Frames() const {
    const long taken = std::max(taken_, takenBefore_);
    return taken == 0 ? frames_ : std::max(frames_, std::min(taken + kMargin, kHighest));
  }
  // A write came late at stream position `at` (frames since the start).
  void Late(std::int64_t at);
  // The stream has reached position `at`: a quiet stretch lowers the lead.
  void Reached(std::int64_t at);
  // The lowest step from now on. A lead at the lowest it had moves with it;
  // one that late writes raised comes down by quiet stretches, as before.
  void SetLowest(long lowest);
  // The device took `frames` at once, at stream position `at`.
  void Took(long frames, std::int64_t at);

 private:
  std::int64_t quiet_;
  long lowest_ = kLowest;
  long frames_ = kLowest;
  std::int64_t since_ = 0;  // position of the last change
  bool raised_ = false;     // since_ is a raise
  // The most the device took at once in this span of kTakenSeconds, from
  // takenFrom_ on, and in the span before it.
  std::int64_t takenSpan_;
  std::int64_t takenFrom_ = 0;
  long taken_ = 0;
  long takenBefore_ = 0;
};

}  // namespace fsound
