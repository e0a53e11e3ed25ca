/*
 * Implements Clock over CLOCK_MONOTONIC: SleepUntil waits for an absolute moment of that clock, so
 * the deadline does not drift when the call itself comes late.
 */
#include "platform/sound/clock.h"

#include <time.h>

#include <cerrno>

namespace fsound {
namespace {

class MonotonicClock final : public Clock {
 public:
  Nanos Now() override {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<Nanos>(t.tv_sec) * kSecond + t.tv_nsec;
  }

  void SleepUntil(Nanos when) override {
    if (when < 0) return;
    timespec t{};
    t.tv_sec = static_cast<time_t>(when / kSecond);
    t.tv_nsec = static_cast<long>(when % kSecond);
    // clock_nanosleep returns its error rather than setting errno; a signal's interruption sleeps
    // again to the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
  }
};

}  // namespace

std::unique_ptr<Clock> MakeMonotonicClock() { return std::make_unique<MonotonicClock>(); }

}  // namespace fsound
