#include "synth/graph.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#ifdef FIVESINE_FAULT_TORN_KEY
#include <chrono>
#include <thread>
#endif

#include "synth/sine_step.h"
#include "synth/sines.h"

Oscillator* Carrier = nullptr;
Oscillator* AmMod = nullptr;
Oscillator* FmMod = nullptr;
Oscillator* PmMod = nullptr;
Oscillator* Voice2 = nullptr;

namespace {

// Odd while a change is being written; moves on by two with every change.
//
// The fields of a change are stored with release and loaded with acquire, so
// a load that sees any field of a change also sees the count made odd before
// it: the count read again after the fields then differs from the count read
// before them, and the fields are not taken up.
std::atomic<unsigned> changes{0};

// The base fields as the stream thread took them up last.
BaseFields taken{};

float Load(const float& field) {
  return std::atomic_ref<float>(const_cast<float&>(field)).load(std::memory_order_acquire);
}
void Store(float& field, float value) { std::atomic_ref<float>(field).store(value, std::memory_order_release); }

BaseFields ReadBaseFields() {
  BaseFields fields{};
  const auto graph = VoiceGraph();
  for (std::size_t i = 0; i < graph.size(); ++i) {
    fields.of[i] = {Load(graph[i]->Freq), Load(graph[i]->Ampl), Load(graph[i]->Phase)};
  }
  return fields;
}

}  // namespace

void CreateVoiceGraph() {
  Carrier = new Oscillator(1.0f, 440.0f);
  AmMod = new Oscillator(1.0f, 0.0f);
  FmMod = new Oscillator(1.0f, 0.0f);
  PmMod = new Oscillator(1.0f, 0.0f);
  Voice2 = new Oscillator(1.0f, 880.0f);
  taken = ReadBaseFields();
}

BaseFields CurrentBaseFields() { return ReadBaseFields(); }

void SetBaseFields(const BaseFields& fields) {
#ifdef FIVESINE_FAULT_TORN_KEY
  // A fault planted on purpose in a build made only to prove the tests'
  // guards: the carrier's fields are taken up alone for 30 ms before the
  // rest of the change, so a key that moves the second voice too is torn.
  {
    const unsigned count = changes.load(std::memory_order_relaxed);
    changes.store(count + 1, std::memory_order_relaxed);
    Store(Carrier->Freq, fields.of[0].Freq);
    Store(Carrier->Ampl, fields.of[0].Ampl);
    Store(Carrier->Phase, fields.of[0].Phase);
    changes.store(count + 2, std::memory_order_release);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
#endif
  const unsigned count = changes.load(std::memory_order_relaxed);
  changes.store(count + 1, std::memory_order_relaxed);
  const auto graph = VoiceGraph();
  for (std::size_t i = 0; i < graph.size(); ++i) {
    Store(graph[i]->Freq, fields.of[i].Freq);
    Store(graph[i]->Ampl, fields.of[i].Ampl);
    Store(graph[i]->Phase, fields.of[i].Phase);
  }
  changes.store(count + 2, std::memory_order_release);
}

const BaseFields& TakeUpBaseFields() {
  const unsigned before = changes.load(std::memory_order_acquire);
  if ((before & 1u) != 0) return taken;
  const BaseFields read = ReadBaseFields();
  if (changes.load(std::memory_order_relaxed) == before) taken = read;
  return taken;
}

namespace {

// A modulator with amplitude or frequency 0 is left out, whatever its output.
bool Active(const BaseFields::Of& m) { return m.Ampl != 0.0f && m.Freq != 0.0f; }

// target × (1 + modulation), as modulation × target + target in double.
float Modulate(float modulation, float target) {
  const double t = target;
  return static_cast<float>(static_cast<double>(modulation) * t + t);
}

// The oscillators run from their base fields, in this order.
enum Plain { kPm, kFm, kAm, kVoice2, kPlain };

// A batch's periods, a slice at a time. Each oscillator's cycle recurrence is
// the sequential float arithmetic of Step, one period after another; the
// recurrences of the four oscillators run from their base fields go side by
// side, two to a vector (a conversion, an addition and a rounding are the
// same in a lane as alone), with the carrier's for the slice before beside
// them. The carrier's modulated fields, the sines' arguments and the sines
// are worked out for a whole slice at once, in vectors.
//
// An oscillator run from its base fields whose cycle one more period leaves
// exactly as it is (at 0 Hz, say) stays so for the rest of the batch, and so
// does its value: the cycle and the value are pure functions of the cycle
// before and of the fields, which don't change within a batch. Its sines are
// taken only up to there, and the last one stands for the rest.
class Batch {
 public:
  static constexpr int kSlice = 16;

  Batch(const BaseFields& base, int n) : carrier_(base.of[0]), n_(n) {
    const auto& [carrier, am, fm, pm, voice2] = base.of;
    const BaseFields::Of plain[kPlain] = {pm, fm, am, voice2};
    for (int k = 0; k < kPlain; ++k) {
      fields_[k] = plain[k];
      step_[k] = CycleStep(plain[k].Freq);
      distinct_[k] = n;
    }
    for (int slice = 0; slice < n; slice += kSlice) {
      for (int k = 0; k < kPlain; ++k) {
        float* const ampl = &amplitude_[At(k, slice)];
        for (int j = 0; j < kSlice; ++j) ampl[j] = plain[k].Ampl;
      }
    }
    amOn_ = Active(am);
    fmOn_ = Active(fm);
    pmOn_ = Active(pm);
    // The carrier's frequency and phase offset, and so its step, are the
    // same for every period of the batch unless modulated: set once.
    if (!fmOn_) {
      for (int j = 0; j < kSlice; ++j) carrierFreq_[j] = carrier.Freq;
      const double step = CycleStep(carrier.Freq);
      for (double& s : carrierStep_) s = step;
    }
    if (!pmOn_) {
      for (float& p : carrierPhase_) p = carrier.Phase;
    }
  }

  // The batch's periods from the cycles in `state`, which are moved on.
  void Run(GraphOut* out, GraphCycles& state) {
    auto& [carrierState, amState, fmState, pmState, voice2State] = state.of;
    float cycles[kPlain] = {pmState, fmState, amState, voice2State};
    float carrierCycle = carrierState;
    const int slices = (n_ + kSlice - 1) / kSlice;
    for (int s = 0; s <= slices; ++s) {
      // The plain oscillators' slice s beside the carrier's slice s - 1.
      const int plainFrom = s * kSlice, plainCount = Limit(plainFrom + kSlice) - plainFrom;
      const int carrierFrom = plainFrom - kSlice, carrierCount = s == 0 ? 0 : Limit(plainFrom) - carrierFrom;
      if (carrierCount > 0) CarrierFields(carrierFrom, carrierCount);
      float before[kPlain];
      for (int k = 0; k < kPlain; ++k) before[k] = cycles[k];
      carrierCycle = Recurrences(cycles, plainCount, carrierCycle, carrierCount);
      if (plainCount > 0) {
        PlainArguments(plainFrom, plainCount);
        FindHeld(plainFrom, plainCount, before);
        PlainSines(plainFrom, plainFrom + plainCount);
      }
      if (carrierCount > 0) {
        Arguments(carrierCycles_, carrierPhase_, &carrierArgument_[carrierFrom], carrierCount);
        SinesOf(&carrierArgument_[carrierFrom], &carrierAmplitude_[carrierFrom], &carrierValue_[carrierFrom],
                carrierCount);
      }
    }
    for (int from = 0; from < n_; from += kSlice) {
      const float* const slice = &value_[At(0, from)];
      const int count = Limit(from + kSlice) - from;
      for (int j = 0; j < count; ++j) {
        out[from + j] = {slice[kPm * kSlice + j], slice[kFm * kSlice + j], slice[kAm * kSlice + j],
                         carrierValue_[from + j], slice[kVoice2 * kSlice + j]};
      }
    }
    pmState = cycles[kPm];
    fmState = cycles[kFm];
    amState = cycles[kAm];
    voice2State = cycles[kVoice2];
    carrierState = carrierCycle;
  }

  // The global oscillators left as the batch's last period left them: Cycle
  // from `state` (as Run moved it on), Value and the actual fields.
  void Publish(const GraphCycles& state) const {
    Oscillator* const oscillators[kPlain] = {PmMod, FmMod, AmMod, Voice2};
    const auto& [carrierState, amState, fmState, pmState, voice2State] = state.of;
    const float cycles[kPlain] = {pmState, fmState, amState, voice2State};
    for (int k = 0; k < kPlain; ++k) {
      Oscillator& o = *oscillators[k];
      o.Cycle = cycles[k];
      o.Value = value_[At(k, n_ - 1)];
      SetShared(o.AFreq, fields_[k].Freq);
      SetShared(o.APhase, fields_[k].Phase);
      SetShared(o.AAmpl, fields_[k].Ampl);
    }
    const int last = n_ - 1;
    Carrier->Cycle = carrierState;
    Carrier->Value = carrierValue_[last];
    SetShared(Carrier->AFreq, carrierFreq_[last % kSlice]);
    SetShared(Carrier->APhase, carrierPhase_[last % kSlice]);
    SetShared(Carrier->AAmpl, carrierAmplitude_[last]);
  }

 private:
  int Limit(int i) const { return i < n_ ? i : n_; }

  // Where period i of plain oscillator k is kept: a slice's periods of the
  // four side by side, so that their sines are one run.
  static int At(int k, int i) {
    const auto u = static_cast<unsigned>(i);
    return static_cast<int>((u / kSlice) * kSlice * kPlain + static_cast<unsigned>(k) * kSlice + u % kSlice);
  }

  // The recurrences of a slice: `plain` periods of the four plain
  // oscillators, whose cycles go to lanes_, and `carrier` periods of the
  // carrier, whose cycles go to carrierCycles_. Gives the carrier's cycle
  // after them.
  float Recurrences(float* cycles, int plain, float carrierCycle, int carrier) {
    const int count = plain > carrier ? plain : carrier;
    // A cycle that stood still before the slice stays as it is, and nothing
    // reads its lane: with one plain cycle still moving at most (the second
    // voice while the modulators rest at 0 Hz), it goes alone beside the
    // carrier's.
    int moving = -1, movingCount = 0;
    for (int k = 0; k < kPlain; ++k) {
      if (distinct_[k] == n_) {
        moving = k;
        ++movingCount;
      }
    }
    if (movingCount <= 1) {
      const int only = movingCount == 1 ? plain : 0;
      const int k = moving < 0 ? 0 : moving;
      float c = cycles[k];
      for (int j = 0; j < count; ++j) {
        if (j < only) {
          c = NextCycle(c, step_[k], fields_[k].Freq);
          lanes_[k][j] = c;
        }
        if (j < carrier) {
          carrierCycle = NextCycle(carrierCycle, carrierStep_[j], carrierFreq_[j]);
          carrierCycles_[j] = carrierCycle;
        }
      }
      if (only > 0) cycles[k] = c;
      return carrierCycle;
    }
#if defined(__SSE2__)
    // NextCycle in two lanes of a vector: the step added in double, rounded
    // to a float, and one taken off above 1 (a float subtraction rounds as
    // the double one rounded to a float does). A cycle that ran away or isn't
    // a number marks the slice, which is then worked out again below, each
    // oscillator alone through the whole of NextCycle.
    const __m128d steps01 = _mm_set_pd(step_[1], step_[0]), steps23 = _mm_set_pd(step_[3], step_[2]);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 least = _mm_set1_ps(-std::numeric_limits<float>::max());
    __m128 c01 = _mm_setr_ps(cycles[0], cycles[1], 0.0f, 0.0f), c23 = _mm_setr_ps(cycles[2], cycles[3], 0.0f, 0.0f);
    __m128 rare = _mm_setzero_ps();
    for (int j = 0; j < count; ++j) {
      if (j < plain) {
        __m128 t01 = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(c01), steps01));
        __m128 t23 = _mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(c23), steps23));
        const __m128 over01 = _mm_cmpgt_ps(t01, one), over23 = _mm_cmpgt_ps(t23, one);
        if (_mm_movemask_ps(_mm_or_ps(over01, over23)) != 0) [[unlikely]] {
          const __m128 u01 = _mm_sub_ps(t01, one), u23 = _mm_sub_ps(t23, one);
          rare = _mm_or_ps(rare, _mm_or_ps(_mm_and_ps(over01, _mm_cmpgt_ps(u01, one)),
                                           _mm_and_ps(over23, _mm_cmpgt_ps(u23, one))));
          t01 = _mm_or_ps(_mm_and_ps(over01, u01), _mm_andnot_ps(over01, t01));
          t23 = _mm_or_ps(_mm_and_ps(over23, u23), _mm_andnot_ps(over23, t23));
        }
        // Ordered: a NaN fails it.
        rare = _mm_or_ps(rare, _mm_or_ps(_mm_cmpnge_ps(t01, least), _mm_cmpnge_ps(t23, least)));
        c01 = t01;
        c23 = t23;
        _mm_store_ss(&lanes_[0][j], t01);
        _mm_store_ss(&lanes_[1][j], _mm_shuffle_ps(t01, t01, 1));
        _mm_store_ss(&lanes_[2][j], t23);
        _mm_store_ss(&lanes_[3][j], _mm_shuffle_ps(t23, t23, 1));
      }
      if (j < carrier) {
        carrierCycle = NextCycle(carrierCycle, carrierStep_[j], carrierFreq_[j]);
        carrierCycles_[j] = carrierCycle;
      }
    }
    // Lanes 2 and 3 of each vector hold 0, which is never rare.
    if (_mm_movemask_ps(rare) == 0) {
      if (plain > 0) {
        for (int k = 0; k < kPlain; ++k) cycles[k] = lanes_[k][plain - 1];
      }
      return carrierCycle;
    }
    carrier = 0;  // the carrier's periods are done
#else
    (void)count;
#endif
    for (int k = 0; k < kPlain; ++k) {
      for (int j = 0; j < plain; ++j) {
        cycles[k] = NextCycle(cycles[k], step_[k], fields_[k].Freq);
        lanes_[k][j] = cycles[k];
      }
    }
    for (int j = 0; j < carrier; ++j) {
      carrierCycle = NextCycle(carrierCycle, carrierStep_[j], carrierFreq_[j]);
      carrierCycles_[j] = carrierCycle;
    }
    return carrierCycle;
  }

  void PlainArguments(int from, int count) {
    double* const arguments = &argument_[At(0, from)];
    for (int k = 0; k < kPlain; ++k) {
      if (distinct_[k] <= from) continue;  // stood still before: not needed
      float phases[kSlice];
      for (float& p : phases) p = fields_[k].Phase;
      Arguments(lanes_[k], phases, arguments + k * kSlice, count);
    }
  }

  // (cycle + phase) × 2π for `count` periods, at most a slice: a whole one
  // in vectors.
  static void Arguments(const float* cycles, const float* phases, double* arguments, int count) {
    if (count == kSlice) {
      for (int j = 0; j < kSlice; ++j) arguments[j] = SineArgument(cycles[j], phases[j]);
    } else {
      for (int j = 0; j < count; ++j) arguments[j] = SineArgument(cycles[j], phases[j]);
    }
  }

  // A cycle that stands still stays still: whether one stood still within
  // the slice shows at its end.
  void FindHeld(int from, int count, const float* before) {
    for (int k = 0; k < kPlain; ++k) {
      if (distinct_[k] != n_) continue;
      const auto at = [&](int j) { return std::bit_cast<std::uint32_t>(j < 0 ? before[k] : lanes_[k][j]); };
      if (from + count < 2 || at(count - 1) != at(count - 2)) continue;
      for (int j = 0; j < count; ++j) {
        if (from + j > 0 && at(j) == at(j - 1)) {
          distinct_[k] = from + j;
          break;
        }
      }
    }
  }

  // The sines of periods [from, to) of the plain oscillators, one slice: a
  // held oscillator's last value stands for its periods after it.
  void PlainSines(int from, int to) {
    const int slice = At(0, from);
    if (distinct_[0] >= to && distinct_[1] >= to && distinct_[2] >= to && distinct_[3] >= to && to - from == kSlice) {
      SinesOf(&argument_[slice], &amplitude_[slice], &value_[slice], kSlice * kPlain);
      return;
    }
    for (int k = 0; k < kPlain; ++k) {
      const int end = to < distinct_[k] ? to : distinct_[k];
      if (from < end) SinesOf(&argument_[At(k, from)], &amplitude_[At(k, from)], &value_[At(k, from)], end - from);
      const float held = value_[At(k, distinct_[k] - 1)];
      float* const values = &value_[At(k, from)];  // a slice's periods of one oscillator lie together
      for (int i = (from > end ? from : end) - from; i < to - from; ++i) values[i] = held;
    }
  }

  // The carrier's actual fields for `count` periods from `from`, modulated
  // by the modulators' values of the same periods; a whole slice in vectors.
  void CarrierFields(int from, int count) {
    const BaseFields::Of c = carrier_;
    if (count == kSlice) {
      Modulated<kSlice>(amOn_, &value_[At(kAm, from)], c.Ampl, &carrierAmplitude_[from]);
      if (fmOn_) Modulated<kSlice>(true, &value_[At(kFm, from)], c.Freq, carrierFreq_);
      if (pmOn_) Modulated<kSlice>(true, &value_[At(kPm, from)], c.Phase, carrierPhase_);
    } else {
      Modulated(amOn_, &value_[At(kAm, from)], c.Ampl, &carrierAmplitude_[from], count);
      if (fmOn_) Modulated(true, &value_[At(kFm, from)], c.Freq, carrierFreq_, count);
      if (pmOn_) Modulated(true, &value_[At(kPm, from)], c.Phase, carrierPhase_, count);
    }
    if (!fmOn_) return;  // the steps set once, in the constructor
    if (count == kSlice) {
      for (int j = 0; j < kSlice; ++j) carrierStep_[j] = CycleStep(carrierFreq_[j]);
    } else {
      for (int j = 0; j < count; ++j) carrierStep_[j] = CycleStep(carrierFreq_[j]);
    }
  }

  template <int kCount = 0>
  static void Modulated(bool on, const float* __restrict modulation, float target, float* __restrict out,
                        int count = kCount) {
    if (on) {
      for (int j = 0; j < count; ++j) out[j] = Modulate(modulation[j], target);
    } else {
      for (int j = 0; j < count; ++j) out[j] = target;
    }
  }

  const BaseFields::Of carrier_;
  const int n_;
  BaseFields::Of fields_[kPlain];
  double step_[kPlain];
  int distinct_[kPlain];  // periods before the cycle stood still
  bool amOn_, fmOn_, pmOn_;
  float lanes_[kPlain][kSlice];  // the plain cycles of a slice, oscillator by oscillator
  // Whole slices: At() reaches past n for a last slice cut short.
  static constexpr int kKept = (kGraphBatch + kSlice - 1) / kSlice * kSlice * kPlain;
  double argument_[kKept];
  float amplitude_[kKept];
  float value_[kKept];
  float carrierCycles_[kSlice];
  float carrierFreq_[kSlice];
  float carrierPhase_[kSlice];
  double carrierStep_[kSlice];
  double carrierArgument_[kGraphBatch];
  float carrierAmplitude_[kGraphBatch];
  float carrierValue_[kGraphBatch];
};

// A batch, published to the oscillators (the audio pass's) or not (a
// picture's): one instance each, out of line, the audio pass's without a
// test of whether to publish.
template <bool kPublish>
[[gnu::noinline]] void RunBatch(const BaseFields& fields, GraphCycles& cycles, GraphOut* out, int n) {
  Batch batch(fields, n);
  batch.Run(out, cycles);
  if constexpr (kPublish) batch.Publish(cycles);
}

}  // namespace

void GraphSteps(GraphOut* out, int n) {
  if (n <= 0 || n > kGraphBatch) return;
  // A copy: the fields stay in registers, as the outputs written can't be them.
  const BaseFields base = TakeUpBaseFields();
  GraphCycles cycles;
  const auto graph = VoiceGraph();
  for (std::size_t i = 0; i < graph.size(); ++i) cycles.of[i] = graph[i]->Cycle;
  RunBatch<true>(base, cycles, out, n);
}

void GraphSteps(const BaseFields& fields, GraphCycles& cycles, GraphOut* out, int n) {
  if (n <= 0 || n > kGraphBatch) return;
  RunBatch<false>(fields, cycles, out, n);
}

namespace {

// The periods worked out at a time below, in buffers on the stack.
constexpr int kRun = 256;

// cycles[j] for `count` periods from `cycle`, at steps[j] = CycleStep(freqs[j]),
// the recurrence of NextCycle; gives the last cycle.
//
// One period after another, each period waits on the one before through two
// conversions and an addition. Here a whole binade's periods are guessed
// first, through a float addition a period, and then checked: each guess
// against NextCycle's usual path (no cycle run away, none NaN or -inf) taken
// from the guess before it, every period apart from the others. The first is
// checked from the cycle known to be right, so every guess up to the first
// that fails is the cycle itself; the one that fails is worked out with
// NextCycle from the last one right. The cycles are NextCycle's however good
// the guesses are; good ones only make it quicker.
//
// The guess: within a binade of floats, adding a step and rounding moves a
// cycle on by whole ulps of the binade, the step rounded to them; such sums
// are exact in float. A guess fails where the rounding meets a tie, and the
// guesses stop before a cycle would leave its binade (or reach 1, and wrap).
float CycleRun(float cycle, const double* steps, const float* freqs, float* cycles, int count) {
  int j = 0;
  while (j < count) {
    // Guessed from a cycle of a usual size only, from 2^-63 up to below 1:
    // its ulp is a power of two, and a step in those ulps either fits far
    // within a double's integers or isn't guessed.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(cycle);
    if (bits < (64u << 23) || bits >= (127u << 23)) {  // negative ones too
      cycles[j] = cycle = NextCycle(cycle, steps[j], freqs[j]);
      ++j;
      continue;
    }
    const std::uint32_t exponent = bits & 0x7F800000u;
    const float ulp = std::bit_cast<float>(exponent - (23u << 23));
    const double perUlp = static_cast<double>(std::bit_cast<float>((254u << 23) - exponent + (23u << 23)));
    const float bottom = std::bit_cast<float>(exponent);
    const float top = 2.0f * bottom;
    constexpr double kToInteger = 0x1.8p52;  // added and taken off: rounded to an integer
    int end = j;
    float guess = cycle;
    for (int i = j; i < count; ++i) {
      const double n = steps[i] * perUlp;
      if (!(n > -0x1p40 && n < 0x1p40)) break;
      guess += static_cast<float>((n + kToInteger) - kToInteger) * ulp;
      if (!(guess > bottom && guess < top)) break;
      cycles[i] = guess;
      end = i + 1;
    }
    int sure = j;
    for (; sure < end; ++sure) {
      const float from = sure == j ? cycle : cycles[sure - 1];
      const float t = static_cast<float>(steps[sure] + static_cast<double>(from));
      // Inside the binade below 1 the guesses never wrap: one that equals
      // the cycle NextCycle gives didn't either.
      if (std::bit_cast<std::uint32_t>(t) != std::bit_cast<std::uint32_t>(cycles[sure]) || t > 1.0f) break;
    }
    if (sure > j) cycle = cycles[sure - 1];
    j = sure;
    if (j < count) {
      cycles[j] = cycle = NextCycle(cycle, steps[j], freqs[j]);
      ++j;
    }
  }
  return cycle;
}

// A run of kCount periods (count, when kCount is 0): the loops of a whole
// run have a count known when compiling, which the compiler turns into vector
// arithmetic.
template <int kCount>
void ModulatedCycles(const BaseFields::Of& carrier, float& cycle, const float* fm, float* cycles,
                     int count = kCount) {
  const int n = kCount > 0 ? kCount : count;
  float freqs[kRun];
  double steps[kRun];
  for (int j = 0; j < n; ++j) freqs[j] = Modulate(fm[j], carrier.Freq);
  for (int j = 0; j < n; ++j) steps[j] = CycleStep(freqs[j]);
  float c = cycle;
  cycle = CycleRun(c, steps, freqs, cycles, n);
}

template <int kCount>
void CarrierRun(const BaseFields& fields, const float* pm, const float* am, const float* cycles, float* out,
                int count = kCount) {
  const int n = kCount > 0 ? kCount : count;
  const auto& [carrier, amFields, fmFields, pmFields, voice2] = fields.of;
  float amplitudes[kRun], phases[kRun];
  double arguments[kRun];
  if (Active(amFields)) {
    for (int j = 0; j < n; ++j) amplitudes[j] = Modulate(am[j], carrier.Ampl);
  } else {
    for (int j = 0; j < n; ++j) amplitudes[j] = carrier.Ampl;
  }
  if (Active(pmFields)) {
    for (int j = 0; j < n; ++j) phases[j] = Modulate(pm[j], carrier.Phase);
  } else {
    for (int j = 0; j < n; ++j) phases[j] = carrier.Phase;
  }
  for (int j = 0; j < n; ++j) arguments[j] = SineArgument(cycles[j], phases[j]);
  SinesOf(arguments, amplitudes, out, n);
}

}  // namespace

void CyclesAt(float freq, float& cycle, float* cycles, int n) {
  if (n <= 0) return;
  const double step = CycleStep(freq);
  // A cycle that one period leaves as it is stays so (a function of the
  // cycle before and of the frequency): at 0 Hz, say, from the start.
  if (std::bit_cast<std::uint32_t>(NextCycle(cycle, step, freq)) == std::bit_cast<std::uint32_t>(cycle)) {
    for (int i = 0; i < n; ++i) cycles[i] = cycle;
    return;
  }
  double steps[kRun];
  float freqs[kRun];
  for (double& s : steps) s = step;
  for (float& f : freqs) f = freq;
  for (int from = 0; from < n; from += kRun) {
    cycle = CycleRun(cycle, steps, freqs, cycles + from, n - from < kRun ? n - from : kRun);
  }
}

void CarrierCycles(const BaseFields& fields, float& cycle, const float* fm, float* cycles, int n) {
  const auto& [carrier, amFields, fmFields, pmFields, voice2] = fields.of;
  if (!Active(fmFields)) {
    CyclesAt(carrier.Freq, cycle, cycles, n);
    return;
  }
  int from = 0;
  for (; from + kRun <= n; from += kRun) ModulatedCycles<kRun>(carrier, cycle, fm + from, cycles + from);
  if (from < n) ModulatedCycles<0>(carrier, cycle, fm + from, cycles + from, n - from);
}

void PlainValues(const BaseFields::Of& fields, const float* cycles, float* out, int n) {
  float amplitudes[kRun];
  for (float& a : amplitudes) a = fields.Ampl;
  for (int from = 0; from < n; from += kRun) {
    const int count = n - from < kRun ? n - from : kRun;
    // A cycle that stands still gives the value it gave (a function of the
    // cycle and the fields), and stands still from then on: the last value
    // computed stands for the rest.
    int held = count;
    for (int j = from == 0 ? 1 : 0; j < count; ++j) {
      if (std::bit_cast<std::uint32_t>(cycles[from + j]) == std::bit_cast<std::uint32_t>(cycles[from + j - 1])) {
        held = j;
        break;
      }
    }
    double arguments[kRun];
    for (int j = 0; j < held; ++j) arguments[j] = SineArgument(cycles[from + j], fields.Phase);
    SinesOf(arguments, amplitudes, out + from, held);
    if (held < count) {
      const float last = out[from + held - 1];
      for (int i = from + held; i < n; ++i) out[i] = last;
      break;
    }
  }
}

void CarrierValues(const BaseFields& fields, const float* pm, const float* am, const float* cycles, float* out,
                   int n) {
  int from = 0;
  for (; from + kRun <= n; from += kRun) CarrierRun<kRun>(fields, pm + from, am + from, cycles + from, out + from);
  if (from < n) CarrierRun<0>(fields, pm + from, am + from, cycles + from, out + from, n - from);
}

void PlainSteps(const BaseFields::Of& fields, float& cycle, float* out, int n) {
  float cycles[kRun];
  for (int from = 0; from < n; from += kRun) {
    const int count = n - from < kRun ? n - from : kRun;
    CyclesAt(fields.Freq, cycle, cycles, count);
    PlainValues(fields, cycles, out + from, count);
  }
}

void CarrierSteps(const BaseFields& fields, float& cycle, const float* pm, const float* fm, const float* am,
                  float* out, int n) {
  float cycles[kRun];
  for (int from = 0; from < n; from += kRun) {
    const int count = n - from < kRun ? n - from : kRun;
    CarrierCycles(fields, cycle, fm + from, cycles, count);
    CarrierValues(fields, pm + from, am + from, cycles, out + from, count);
  }
}

GraphOut GraphStep() {
  GraphOut out;
  GraphSteps(&out, 1);
  return out;
}
