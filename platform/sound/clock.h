// Monotonic time for the stream's pacing, and waiting for a moment of it.
// The stream is handed a clock, so tests can drive its pacing with one of
// their own.
#pragma once

#include <cstdint>
#include <memory>

namespace fsound {

// Nanoseconds of a monotonic clock; 2^63 ns is 292 years.
using Nanos = std::int64_t;
inline constexpr Nanos kSecond = 1000000000;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanos Now() = 0;
  // Returns at `when` or soon after; at once for a moment already past.
  virtual void SleepUntil(Nanos when) = 0;
};

// CLOCK_MONOTONIC, which stands still while the machine is suspended.
std::unique_ptr<Clock> MakeMonotonicClock();

// Frames at `rate` as nanoseconds, exact to the nanosecond below, for any
// count of frames a stream can reach: whole seconds and the rest apart, so
// nothing overflows.
inline Nanos FramesToNanos(std::int64_t frames, int rate) {
  const std::int64_t seconds = frames / rate;
  const std::int64_t rest = frames % rate;
  return seconds * kSecond + rest * kSecond / rate;
}

}  // namespace fsound
