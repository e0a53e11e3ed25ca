// The stream: a thread of its own that calls a block function for block after
// block, and hands the device each slice of a block as soon as it is
// computed, just before the device needs it.
//
// Inside the block function, Hand writes frames to the output at once, and
// AwaitRoom returns when the output wants more: when what is still queued
// ahead of the listener has fallen to the lead. Frames the block function did
// not hand over are written when it returns, and the room awaited. A device
// that holds what it was given until it plays it paces the stream by its
// queue; one that takes data at once (ALSA's "null" and "file", the silent
// output) is paced by the clock, from the first write on. A device that
// comes to take frames faster than it can play them never has the stream
// more than its buffer ahead of the clock. A device that stops
// playing without saying so is started afresh. One that fails, or takes or
// plays nothing for a bounded time, is lost: the stream goes on by the clock,
// and a second thread opens the same driver again about once a second until
// it is back.
//
// The stream's thread asks for real-time scheduling for itself when it
// starts (realtime.h); where it gets it, the lead may come lower. Where the
// process may, its memory is locked first (memory_lock.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/sound/clock.h"
#include "platform/sound/lead.h"
#include "platform/sound/output.h"
#include "platform/sound/realtime.h"
#include "platform/sound/reopening.h"
#include "platform/wake/wake_fd.h"

namespace fsound {

// What a stream has met so far; readable from any thread.
struct StreamCounters {
  std::uint64_t blocks = 0;      // block functions called
  std::uint64_t late = 0;        // writes made after their first frame was due
  std::uint64_t losses = 0;      // times the device was lost
  std::uint64_t recoveries = 0;  // times it came back
  std::uint64_t reopenTries = 0; // opens tried while it was lost
  long lead = 0;                 // frames, now
  bool deviceLost = false;
  Scheduling scheduling = Scheduling::kPending;  // what the stream thread was given
};

class Stream {
 public:
  // Called for every block on the stream's thread; false ends the stream.
  using BlockFunction = bool (*)(void* context, void* block, int length);

  // `output` must be open; it, `clock` and `context` must outlive the stream.
  // With `realtime`, the stream's thread asks for real-time scheduling, and
  // the process's memory is locked where it may be.
  Stream(Output& output, Clock& clock, int rate, int blockBytes, BlockFunction function, void* context,
         bool realtime);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the threads; false when they can't be made.
  bool Start();
  // Ends the stream at its next wait and joins its threads; an open of the
  // device in progress is waited for. Safe to call more than once.
  void Stop();

  // From within the block function: hands `count` frames of the block, in
  // order from its start, to the output, without waiting.
  void Hand(const void* frames, int count);
  // From within the block function: returns when the output wants more.
  void AwaitRoom();

  StreamCounters Counters() const;
  // Readable when the device was lost or came back since the last read; -1
  // if no descriptor could be made. Read 8 bytes to clear it.
  int NoticeFd() const { return notice_.Fd(); }

 private:
  enum class Pace { Undecided, Device, Clock };

  void Run();
  void ReopenLoop();
  void TakeBackDevice(Nanos now);
  void Write(const std::int16_t* frames, int count, Nanos now);
  void WaitForRoom();
  void Lose(Nanos now);
  // The device holds nothing now, and starts again once it is given enough.
  void StartedAfresh();
  // The device's queue now, or kGone. What it took at once since the last
  // look, beyond what it played meanwhile at the rate, goes to the lead.
  long LookAtQueue(Nanos now);
  // A write came after its first frame was due: counted, and the lead raised.
  void Late();
  // The lead's lowest step follows the thread's scheduling, once known, the
  // pace, and whether the device reports its underruns.
  void FollowLowest();
  // When a device that takes nothing more (or plays nothing) is lost.
  Nanos StallBound(Nanos now) const;
  bool Stopping() const { return stopping_.load(std::memory_order_relaxed); }

  Output& output_;
  Clock& clock_;
  const int rate_;
  const int length_;
  const BlockFunction function_;
  void* const context_;
  std::vector<std::int16_t> block_;

  // The stream thread's own.
  Pace pace_ = Pace::Undecided;
  bool lost_ = false;
  bool devicePlayed_ = false;      // the device has taken more than it holds
  bool underrunsSeen_ = false;     // the device in use reports its underruns
  std::int64_t sinceOpen_ = 0;     // frames written to it since it was (re)started
  Nanos origin_ = 0;               // clock pace: when frame sinceOrigin_ = 0 was due
  std::int64_t sinceOrigin_ = 0;   // kept below one second of frames
  std::int64_t position_ = 0;      // frames written since the start
  // When all the frames written so far would have played at a little above
  // the rate, each from the moment it was handed over at the soonest: how
  // far the stream has run ahead of the clock, whatever the device says.
  Nanos clockDue_ = 0;
  int fedInBlock_ = 0;
  Nanos nextTry_ = 0;
  Lead lead_;
  bool looked_ = false;   // the queue at the last look is known:
  long lastQueued_ = 0;   // what it held then, and the frames written since
  Nanos lastLook_ = 0;
  Nanos stillSince_ = 0;  // it has taken nothing since then, as far as seen

  std::atomic<bool> stopping_{false};
  const bool realtime_;
  RealtimeRequest scheduling_;
  Reopening reopening_;
  std::atomic<std::uint64_t> blocks_{0}, late_{0}, losses_{0}, recoveries_{0}, tries_{0};
  std::atomic<long> leadNow_{Lead::kLowest};
  std::atomic<bool> deviceLost_{false};
  WakeFd notice_;
  std::thread thread_;
  std::thread reopener_;
};

}  // namespace fsound
