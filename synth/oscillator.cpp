#include "synth/oscillator.h"

#include <cmath>
#include <cstdio>

#include "synth/sine_step.h"

Oscillator::Oscillator(float ampl, float freq)
    : Phase(0.0f), Ampl(ampl), Freq(freq), APhase(0.0f), AAmpl(ampl), AFreq(freq) {}

// Above 44100 Hz one subtraction a period can't keep up and Cycle runs away.
float RunawayCycle(float cycle, double f) {
  if (!std::isfinite(cycle)) return 0.0f;
  if (f > kStepRate) return cycle;
  const double c = cycle;
  return static_cast<float>(c - std::floor(c));
}

void Oscillator::Step() {
  Cycle = NextCycle(Cycle, AFreq);
  Value = SineOf(SineArgument(Cycle, APhase), AAmpl);
}

void Oscillator::PrintStatus() const {
  std::printf("Freq [%f] Ampl [%f] Phase [%f] - AFreq [%f] AAmpl [%f] APhase [%f]  \n",
              static_cast<double>(Shared(Freq)), static_cast<double>(Shared(Ampl)),
              static_cast<double>(Shared(Phase)), static_cast<double>(Shared(AFreq)),
              static_cast<double>(Shared(AAmpl)), static_cast<double>(Shared(APhase)));
}
