#include "platform/sound/stream.h"

#include <pthread.h>

#include <system_error>

#include "platform/sound/memory_lock.h"
#include "platform/sound/thread_signals.h"

namespace fsound {
namespace {

// How often a lost device is tried again.
constexpr Nanos kReopenInterval = kSecond;
// A device that neither takes data nor plays it for this many buffers is lost.
constexpr int kStallBuffers = 2;
// Past the time a device should have played all it holds, this long, it has
// stopped playing.
constexpr Nanos kStuckMargin = kSecond / 20;
// Until it has played a buffer's worth, a device may take longer: a sound
// server's sink that was idle can be running well ahead of real time (up to
// two seconds seen) and takes nothing until real time catches up.
constexpr Nanos kStartGrace = 4 * kSecond;
// The shortest wait for a device to make room.
constexpr Nanos kRoomWait = 1000000;
// Clock pace: a stream this far behind was stopped (Ctrl-Z, a suspended
// machine) and takes up the pace from now; less is caught up at once.
constexpr Nanos kCatchUpLimit = kSecond / 4;
// Device pace: a device may take frames this much faster than the clock's
// rate (a crystal a little fast, a server matching rates) before the clock
// holds the stream back: 101 frames for 100.
constexpr int kFasterBy = 101;
constexpr int kFasterPer = 100;

}  // namespace

Stream::Stream(Output& output, Clock& clock, int rate, int blockBytes, BlockFunction function, void* context,
               bool realtime)
    : output_(output),
      clock_(clock),
      rate_(rate),
      length_(blockBytes),
      function_(function),
      context_(context),
      block_(static_cast<std::size_t>(blockBytes) / 2 + 1, 0),
      lead_(rate),
      realtime_(realtime) {
  notice_.Open();
}

Stream::~Stream() { Stop(); }

bool Stream::Start() {
  if (thread_.joinable()) return false;
  // The helper that asks the system bus is made here, by the thread that
  // starts the stream, so it runs as that one does.
  if (realtime_) {
    const std::vector<int> device = output_.DeviceThreads();
    scheduling_.Start(std::vector<pid_t>(device.begin(), device.end()));
    // Before the stream's threads, whose stacks it then covers too.
    LockMemory();
  }
  try {
    reopener_ = std::thread(&Stream::ReopenLoop, this);
    thread_ = std::thread(&Stream::Run, this);
  } catch (const std::system_error&) {
    Stop();
    return false;
  }
  return true;
}

void Stream::Stop() {
  // First, while the stream thread the helper may be raising still runs.
  scheduling_.Stop();
  stopping_.store(true);
  reopening_.Stop();
  if (thread_.joinable()) thread_.join();
  if (reopener_.joinable()) reopener_.join();
}

StreamCounters Stream::Counters() const {
  StreamCounters c;
  c.blocks = blocks_.load(std::memory_order_relaxed);
  c.late = late_.load(std::memory_order_relaxed);
  c.losses = losses_.load(std::memory_order_relaxed);
  c.recoveries = recoveries_.load(std::memory_order_relaxed);
  c.reopenTries = tries_.load(std::memory_order_relaxed);
  c.lead = leadNow_.load(std::memory_order_relaxed);
  c.deviceLost = deviceLost_.load(std::memory_order_relaxed);
  c.scheduling = scheduling_.Result();
  return c;
}

void Stream::Run() {
  BlockSignalsOnThisThread();
  // Named for a user's `top -H` and `ps -L`, and for the tests.
  pthread_setname_np(pthread_self(), "fivesine-sound");
  TouchStack();
  if (realtime_) scheduling_.RaiseThisThread();
  const int frames = length_ / 4;
  while (!Stopping()) {
    fedInBlock_ = 0;
    if (!function_(context_, block_.data(), length_)) return;
    blocks_.fetch_add(1, std::memory_order_relaxed);
    if (fedInBlock_ < frames) Hand(block_.data() + 2 * fedInBlock_, frames - fedInBlock_);
    AwaitRoom();
  }
}

void Stream::Hand(const void* frames, int count) {
  if (count <= 0 || Stopping()) return;
  fedInBlock_ += count;
  const Nanos now = clock_.Now();
  if (lost_) TakeBackDevice(now);

  if (pace_ == Pace::Clock) {
    // Frames are due one after another from the origin on; a write after its
    // first frame was due is late. After a long stop the pace is taken up from
    // now instead of computing the missed time in a burst.
    const Nanos due = origin_ + FramesToNanos(sinceOrigin_, rate_);
    if (now > due) {
      Late();
      if (now - due > kCatchUpLimit) {
        origin_ = now;
        sinceOrigin_ = 0;
      }
    }
  }
  if (!lost_) Write(static_cast<const std::int16_t*>(frames), count, now);
  clockDue_ = std::max(clockDue_, now) + FramesToNanos(std::int64_t{count} * kFasterPer, rate_ * kFasterBy);
  if (pace_ == Pace::Undecided) {
    // After the first write: a device that paces still holds some of it, one
    // that doesn't holds nothing.
    pace_ = !lost_ && output_.Queued() > 0 ? Pace::Device : Pace::Clock;
    underrunsSeen_ = pace_ == Pace::Device && output_.ReportsUnderruns();
    origin_ = now;
    sinceOrigin_ = 0;
  }

  sinceOrigin_ += count;
  position_ += count;
  // Whole seconds move into the origin, so the arithmetic stays small
  // however long the stream runs.
  while (sinceOrigin_ >= rate_) {
    sinceOrigin_ -= rate_;
    origin_ += kSecond;
  }
  FollowLowest();
  lead_.Reached(position_);
  leadNow_.store(lead_.Frames(), std::memory_order_relaxed);
}

void Stream::AwaitRoom() {
  // Before the first write, there is nothing to wait for.
  if (pace_ != Pace::Undecided && !Stopping()) WaitForRoom();
}

Nanos Stream::StallBound(Nanos now) const {
  if (!devicePlayed_) return now + kStartGrace;
  return now + kStallBuffers * FramesToNanos(output_.BufferFrames(), rate_) + kRoomWait;
}

void Stream::Write(const std::int16_t* frames, int count, Nanos now) {
  const std::uint64_t underruns = output_.Underruns();
  // Nothing left queued: the device has played all it had, and this slice
  // comes after its first frame was due (a sound server may report no
  // underrun: it plays silence meanwhile).
  bool late = false;
  if (pace_ == Pace::Device && devicePlayed_) {
    const long queued = LookAtQueue(now);
    if (queued == Output::kGone) {
      Lose(now);
      return;
    }
    // Empty, but with the stream at the clock's bound (within a slice): the
    // device took what it had early, the stream is not late.
    const long bound = output_.BufferFrames() - kStreamFrames.period;
    late = queued == 0 && clockDue_ - now <= FramesToNanos(bound, rate_);
  }
  long done = 0;
  Nanos stalled = 0;
  while (done < count) {
    const long n = output_.Write(frames + 2 * done, count - done);
    if (n < 0) {
      Lose(clock_.Now());
      return;
    }
    if (n > 0) {
      done += n;
      stalled = 0;
      continue;
    }
    // No room: wait for some, but not for a device that stopped taking data.
    const Nanos t = clock_.Now();
    if (stalled == 0) {
      stalled = StallBound(t);
    } else if (t > stalled) {
      Lose(t);
      return;
    }
    clock_.SleepUntil(t + kRoomWait);
    if (Stopping()) return;
  }
  lastQueued_ += done;
  sinceOpen_ += count;
  // An underrun recovered has emptied the queue, and the device starts again
  // once it holds enough: it holds what was written since.
  const bool underrun = output_.Underruns() != underruns;
  if (underrun) {
    looked_ = false;
    sinceOpen_ = done;
  }
  if (pace_ == Pace::Device && (late || underrun)) Late();
  // It took more than it holds: it has been playing.
  if (sinceOpen_ > output_.BufferFrames()) devicePlayed_ = true;
}

void Stream::Late() {
  late_.fetch_add(1, std::memory_order_relaxed);
  lead_.Late(position_);
}

void Stream::FollowLowest() {
  // Pending, and never asked for, are not real-time.
  const bool realtime = IsRealtime(scheduling_.Result());
  lead_.SetLowest(realtime && (pace_ == Pace::Clock || underrunsSeen_) ? Lead::kLowestRealtime : Lead::kLowest);
}

void Stream::WaitForRoom() {
  const long lead = lead_.Frames();
  if (pace_ == Pace::Clock) {
    clock_.SleepUntil(origin_ + FramesToNanos(sinceOrigin_ - lead, rate_));
    return;
  }
  // A device that takes frames faster than it can play them (a graph running
  // free, a hardware pointer gone wrong) would have the stream compute slice
  // after slice without a pause: the clock holds it back once it is the
  // device's buffer ahead.
  const Nanos held = clockDue_ - FramesToNanos(output_.BufferFrames(), rate_);
  if (clock_.Now() < held) clock_.SleepUntil(held);
  if (Stopping()) return;
  // The device's queue must fall to the lead. While it plays, it takes all
  // it holds in that time. One that takes nothing meanwhile has stopped
  // playing without saying so. Where that may help, it is started afresh,
  // with the time a device just opened has, and lost if it still plays
  // nothing. Elsewhere (a sound server behind the pulse plugin) it is handed
  // the next slice at once, as soon as it has taken nothing for the time of
  // the lead (which covers what it takes at once), for a server that waits
  // for more than is queued before it takes any; it is lost once it has no
  // room left for the bound of a stalled device.
  long least = 0;
  Nanos fell = 0;
  Nanos stuck = 0;
  Nanos stalled = 0;
  for (;;) {
    const Nanos now = clock_.Now();
    const long queued = LookAtQueue(now);
    if (queued == Output::kGone) {
      Lose(now);
      return;
    }
    // A device is started by what it holds: it is given that much first.
    if (queued <= lead || sinceOpen_ < kStreamFrames.start || Stopping()) return;
    if (stalled == 0 || queued < least) {
      least = queued;
      fell = now;
      stuck = now + FramesToNanos(queued, rate_) + kStuckMargin;
      stalled = StallBound(now);
    } else if (now > stalled) {
      Lose(now);
      return;
    } else if (devicePlayed_ && !output_.RestartHelps()) {
      if (now > fell + FramesToNanos(lead, rate_)) return;
    } else if (devicePlayed_ && now > stuck) {
      Late();
      if (!output_.Restart()) {
        Lose(now);
        return;
      }
      StartedAfresh();
      return;
    }
    clock_.SleepUntil(now + FramesToNanos(queued - lead, rate_));
  }
}

long Stream::LookAtQueue(Nanos now) {
  const long queued = output_.Queued();
  if (queued < 0) {
    looked_ = false;
    return queued;
  }
  // A device that plays at the rate leaves its queue by that much between two
  // looks however long the stream slept; one that takes a quantum at once
  // leaves it in steps, and stands still between them. After the looks that
  // found it standing still for a time, only what the rate gives beyond that
  // time is taken for playing: with 23 ms between looks (slices of 1024
  // frames), a quantum of 46 ms less what the rate gives in 23 ms read as
  // half of it.
  const bool known = looked_ && now - lastLook_ < kSecond;
  if (!known) stillSince_ = now;
  if (known && lastQueued_ > queued) {
    const Nanos still = lastLook_ - stillSince_;
    const Nanos playing = std::max<Nanos>(now - lastLook_ - still, 0);
    const long atOnce = lastQueued_ - queued - static_cast<long>(playing * rate_ / kSecond);
    stillSince_ = now;
    if (atOnce > 0) {
      lead_.Took(atOnce, position_);
      // Where it was started afresh to take that much, what it held is gone.
      if (output_.TakesAtOnce(atOnce)) {
        StartedAfresh();
        return 0;
      }
    }
  }
  looked_ = true;
  lastQueued_ = queued;
  lastLook_ = now;
  return queued;
}

void Stream::StartedAfresh() {
  devicePlayed_ = false;
  sinceOpen_ = 0;
  looked_ = false;
}

void Stream::Lose(Nanos now) {
  if (lost_) return;
  lost_ = true;
  looked_ = false;
  pace_ = Pace::Clock;
  origin_ = now;
  sinceOrigin_ = 0;
  nextTry_ = now + kReopenInterval;
  deviceLost_.store(true, std::memory_order_relaxed);
  losses_.fetch_add(1, std::memory_order_relaxed);
  notice_.Signal();
}

void Stream::TakeBackDevice(Nanos now) {
  if (reopening_.TakeBack()) {
    lost_ = false;
    pace_ = Pace::Undecided;
    StartedAfresh();
    deviceLost_.store(false, std::memory_order_relaxed);
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    notice_.Signal();
    return;
  }
  if (now >= nextTry_ && reopening_.Ask()) {
    nextTry_ = now + kReopenInterval;
    tries_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Stream::ReopenLoop() {
  BlockSignalsOnThisThread();
  while (reopening_.WaitForTry()) {
    const bool back = output_.Reopen();
    // The device's new threads get the stream thread's scheduling, before the
    // stream takes the device back.
    if (back && realtime_) {
      const std::vector<int> device = output_.DeviceThreads();
      scheduling_.Follow(std::vector<pid_t>(device.begin(), device.end()));
    }
    reopening_.Done(back);
  }
}

}  // namespace fsound
