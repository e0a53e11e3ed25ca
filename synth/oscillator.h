// A sine oscillator: base fields set by keys, actual fields used when it
// steps. Signal code only: no platform in here.
//
// Threads: the key handler (main thread) writes the base fields Freq, Ampl and
// Phase; the stream thread writes the actual fields AFreq, AAmpl, APhase and
// alone touches Cycle and Value. Every field shared between the two is read
// and written whole through Shared()/SetShared(), relaxed atomics over the
// plain floats, with no lock; the writes of one key reach the stream thread
// together (graph.h, SetBaseFields).
#pragma once

#include <atomic>

inline float Shared(const float& field) {
  return std::atomic_ref<float>(const_cast<float&>(field)).load(std::memory_order_relaxed);
}
inline void SetShared(float& field, float value) {
  std::atomic_ref<float>(field).store(value, std::memory_order_relaxed);
}

inline constexpr double kStepRate = 44100.0;  // sample periods per second of Step

class Oscillator {
 public:
  Oscillator(float ampl, float freq);

  // Advances one sample period and computes Value.
  void Step();
  // "Freq [..] Ampl [..] Phase [..] - AFreq [..] AAmpl [..] APhase [..]  \n"
  void PrintStatus() const;

  float Value = 0.0f;  // output of the last Step
  float Cycle = 0.0f;  // position within the cycle, in cycles
  float Phase;         // base phase offset, in cycles
  float Ampl;          // base amplitude
  float Freq;          // base frequency, Hz
  float APhase;        // actual phase offset used by Step
  float AAmpl;         // actual amplitude used by Step
  float AFreq;         // actual frequency used by Step, Hz
};
