#include "platform/sound/pull_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "platform/sound/memory_lock.h"

namespace fsound {

PullStream::PullStream(GraphOutput& output, int blockBytes, Stream::BlockFunction function, void* context,
                       bool realtime)
    : output_(output),
      length_(blockBytes),
      function_(function),
      context_(context),
      realtime_(realtime),
      block_(static_cast<std::size_t>(blockBytes) / 2 + 1, 0),
      fiber_(&PullStream::Body, this) {}

PullStream::~PullStream() { Stop(); }

bool PullStream::Start() {
  if (started_ || !fiber_.Ready()) return false;
  if (realtime_) {
    scheduling_.Start();
    LockMemory();
  }
  if (!output_.Start(*this)) {
    scheduling_.Stop();
    return false;
  }
  started_ = true;
  return true;
}

void PullStream::Stop() {
  scheduling_.Stop();
  if (started_) output_.Stop();
  started_ = false;
}

StreamCounters PullStream::Counters() const {
  const GraphCounters g = output_.Counters();
  StreamCounters c;
  c.blocks = blocks_.load(std::memory_order_relaxed);
  c.late = g.missed;
  c.losses = g.losses;
  c.recoveries = g.recoveries;
  c.lead = g.cycle;
  c.deviceLost = g.lost;
  c.scheduling = scheduling_.Result();
  return c;
}

void PullStream::Render(std::int16_t* interleaved, long frames) {
  if (!named_) {
    // Once, at the first cycle: the thread is the graph's, made by the
    // server's library, and computes the program's sound from now on.
    named_ = true;
    pthread_setname_np(pthread_self(), "fivesine-sound");
    if (realtime_) scheduling_.RaiseThisThread();
  }
  to_ = interleaved;
  wanted_ = frames;
  filled_ = 0;
  fiber_.Resume();
  // A block function that ended the stream leaves the rest silent.
  if (filled_ < wanted_) std::memset(to_ + 2 * filled_, 0, static_cast<std::size_t>(wanted_ - filled_) * 4);
  to_ = nullptr;
}

void PullStream::Body(void* self) { static_cast<PullStream*>(self)->Run(); }

void PullStream::Run() {
  const int frames = length_ / 4;
  for (;;) {
    fedInBlock_ = 0;
    if (!function_(context_, block_.data(), length_)) return;
    blocks_.fetch_add(1, std::memory_order_relaxed);
    if (fedInBlock_ < frames) Hand(block_.data() + 2 * fedInBlock_, frames - fedInBlock_);
  }
}

void PullStream::Hand(const void* frames, int count) {
  if (count <= 0) return;
  fedInBlock_ += count;
  const auto* from = static_cast<const std::int16_t*>(frames);
  long left = count;
  while (left > 0) {
    if (filled_ == wanted_) fiber_.Suspend();
    const long n = std::min(left, wanted_ - filled_);
    std::memcpy(to_ + 2 * filled_, from, static_cast<std::size_t>(n) * 4);
    filled_ += n;
    from += 2 * n;
    left -= n;
  }
}

int PullStream::AwaitRoom() {
  if (filled_ == wanted_) fiber_.Suspend();
  return static_cast<int>(wanted_ - filled_);
}

}  // namespace fsound
