// The voice graph: five oscillators, a carrier modulated in amplitude,
// frequency and phase by three modulators, plus a second voice; one sample
// period of it (GraphStep) and batches of periods (GraphSteps). Signal code
// only: no platform in here.
//
// Threads: the main thread changes the base fields, a key's changes all at
// once through SetBaseFields; the stream thread runs the graph and takes up the
// base fields at the start of every batch, each key's changes whole or not
// yet, without a lock and without ever waiting. A graph of its own (a picture's)
// runs from given base fields on any thread, touching no oscillator.
#pragma once

#include <array>

#include "synth/oscillator.h"

// The five oscillators, created at start-up and never freed.
extern Oscillator* Carrier;
extern Oscillator* AmMod;
extern Oscillator* FmMod;
extern Oscillator* PmMod;
extern Oscillator* Voice2;

// Creates the five oscillators at their start values.
void CreateVoiceGraph();

// The five, in the order they were created.
inline std::array<Oscillator*, 5> VoiceGraph() { return {Carrier, AmMod, FmMod, PmMod, Voice2}; }

// The base fields of the five oscillators, in VoiceGraph's order.
struct BaseFields {
  struct Of {
    float Freq, Ampl, Phase;
    bool operator==(const Of&) const = default;
  };
  std::array<Of, 5> of;
  bool operator==(const BaseFields&) const = default;
};

// The base fields as they stand now: for the main thread, which writes them.
BaseFields CurrentBaseFields();
// Main thread: writes `fields` as one change, which the stream thread takes
// up whole or not yet.
void SetBaseFields(const BaseFields& fields);

// Stream thread: takes up the base fields as the last whole change left
// them; while a change is being written, keeps those taken before. Gives what
// it holds now, which the graph runs with until the next call.
const BaseFields& TakeUpBaseFields();

struct GraphOut {
  float pm, fm, am, c, v;
};

// One sample period of the graph: the modulators, the modulated carrier and
// the second voice, in that order.
GraphOut GraphStep();

// The most periods GraphSteps computes in one call.
inline constexpr int kGraphBatch = 64;

// n consecutive periods of the graph (n at most kGraphBatch), the same as n
// calls of GraphStep while the base fields stay as they are; the base fields
// are taken up once, at the first period. Each oscillator's cycles are run
// through first, then its sines are taken together, in vectors (sines.h).
void GraphSteps(GraphOut* out, int n);

// All a graph carries from one period to the next: the cycles of the five,
// in VoiceGraph's order. The rest of an oscillator's state is worked out
// again from the base fields at every period.
struct GraphCycles {
  std::array<float, 5> of{};
};

// A graph of its own: n consecutive periods (n at most kGraphBatch) run from
// `fields` and `cycles`, which it moves on, giving the same outputs as
// GraphSteps for the oscillators at those fields and cycles. Touches no
// oscillator and nothing of the stream thread's, so any thread may run one
// while the stream runs the oscillators.
void GraphSteps(const BaseFields& fields, GraphCycles& cycles, GraphOut* out, int n);

// One oscillator's trace alone, for a picture, which keeps the traces it
// drew and works out again only those whose fields changed. Any number of
// periods, on any thread, touching no oscillator; the values are those
// GraphSteps gives for the oscillator at the same fields from the same cycle.
//
// An oscillator run from its base fields alone (a modulator or the second
// voice): n periods from `cycle`, which it moves on.
void PlainSteps(const BaseFields::Of& fields, float& cycle, float* out, int n);
// The carrier: n periods from `cycle`, which it moves on, modulated by the
// values pm, fm and am of the same periods (those of the modulators at
// `fields`; a modulator left out, by amplitude or frequency 0, isn't read).
void CarrierSteps(const BaseFields& fields, float& cycle, const float* pm, const float* fm, const float* am,
                  float* out, int n);

// The same in two parts: the cycles, one period after another, which
// depend on the frequency alone (the carrier's, on its own and the frequency
// modulator's); and the values, the sines of those cycles, which the
// amplitudes and phases set. A trace whose amplitude or phase changed keeps
// its cycles.
//
// The cycles of n periods from `cycle`, which it moves on, at a frequency
// that stays `freq` (an oscillator run from its base fields, or the carrier
// with its frequency modulator left out).
void CyclesAt(float freq, float& cycle, float* cycles, int n);
// The carrier's, modulated by fm where the frequency modulator is at work.
void CarrierCycles(const BaseFields& fields, float& cycle, const float* fm, float* cycles, int n);
// The values at n consecutive periods' cycles.
void PlainValues(const BaseFields::Of& fields, const float* cycles, float* out, int n);
void CarrierValues(const BaseFields& fields, const float* pm, const float* am, const float* cycles, float* out,
                   int n);

// Carrier and second voice scaled to the 16-bit range, as the stream and the
// picture use them.
struct Scaled {
  float sc, sv, sum;
};
inline Scaled ScaleVoices(const GraphOut& out) {
  Scaled s{};
  s.sc = static_cast<float>(static_cast<double>(out.c) * 10000.0);
  s.sv = static_cast<float>(static_cast<double>(out.v) * 10000.0);
  s.sum = static_cast<float>(static_cast<double>(s.sc) + static_cast<double>(s.sv));
  return s;
}
