// The block callback (audio pass and drawing pass onto a 32-bit surface) and
// its parts, against the floor of the sin calls a block needs: glibc's sin
// one call at a time. The sines take the best path this machine has
// (synth/sines.h); GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F measures an
// AVX2 machine's, and -AVX512F,-AVX,-AVX2 one without AVX's.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <vector>

#include "app/key_handler.h"
#include "app/stream_callback.h"
#include "display/display.h"
#include "synth/audio_pass.h"
#include "synth/graph.h"
#include "synth/sines.h"

namespace {

constexpr int kBlockFrames = kBlockBytes / 4;

// The least of the repetitions, beside the mean and median: on a machine
// shared with other work, the run that others disturbed least.
double Least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The window and the graph, made once; gives the steps one drawing pass takes.
int SetUpWindow() {
  static const int drawSteps = [] {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    SDL_Init(SDL_INIT_VIDEO);
    Screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, 32, SDL_ANYFORMAT);
    CreateVoiceGraph();
    return DrawPass(CurrentBaseFields());
  }();
  return drawSteps;
}

// The modulators at work for the length of one benchmark: at the start values
// they run at 0 Hz, and sin(0) costs less than the floor's sine calls, so this
// is the block with every one of its sine calls a full one.
class ModulatorsMoving {
 public:
  ModulatorsMoving() {
    Set(*AmMod, 3.0f, 0.5f, 0.0f);
    Set(*FmMod, 5.0f, 0.01f, 0.0f);
    Set(*PmMod, 7.0f, 0.5f, 0.25f);
  }
  ~ModulatorsMoving() {
    for (Oscillator* m : {AmMod, FmMod, PmMod}) Set(*m, 0.0f, 1.0f, 0.0f);
  }
  ModulatorsMoving(const ModulatorsMoving&) = delete;
  ModulatorsMoving& operator=(const ModulatorsMoving&) = delete;

 private:
  static void Set(Oscillator& o, float freq, float ampl, float phase) {
    o.Freq = freq;
    o.Ampl = ampl;
    o.Phase = phase;
  }
};

// One block of the callback: the audio pass in slices and the picture.
//   keyed:  every modulator moving and a base field changed before each
//           block, so the whole audio pass and a new picture are computed;
//   steady: the start values, nothing changed since the last block, so the
//           picture in the window stands and is not drawn again.
void BM_StreamCallback(benchmark::State& state, bool keyed) {
  SetUpWindow();
  std::optional<ModulatorsMoving> moving;
  if (keyed) moving.emplace();
  std::vector<std::int16_t> block(kBlockBytes / 2);
  StreamCallback(nullptr, block.data(), kBlockBytes, nullptr);  // the picture of these values
  float phase = 0.0f;
  for (auto _ : state) {
    if (keyed) {
      phase = phase == 0.0f ? 0.1f : 0.0f;
      AmMod->Phase = phase;
    }
    StreamCallback(nullptr, block.data(), kBlockBytes, nullptr);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlockFrames / kStepRate, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_StreamCallback, keyed, true)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StreamCallback, steady, false)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);

// The parts of a block on their own, to see where its time goes.
void BM_AudioPass(benchmark::State& state) {
  SetUpWindow();
  std::optional<ModulatorsMoving> moving;
  if (state.range(0) != 0) moving.emplace();
  std::vector<std::int16_t> block(kBlockBytes / 2);
  for (auto _ : state) {
    AudioPass(block.data(), kBlockBytes);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_AudioPass)->ArgName("moving")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The points alone: the same fields every time, so the traces the picture
// before worked out are all kept and only drawn again.
void BM_DrawPass(benchmark::State& state) {
  SetUpWindow();
  ModulatorsMoving moving;
  const BaseFields fields = CurrentBaseFields();
  for (auto _ : state) benchmark::DoNotOptimize(DrawPass(fields));
}
BENCHMARK(BM_DrawPass)->Unit(benchmark::kMillisecond);

// One picture alone, as the block callback draws it: the surface locked,
// cleared, the six traces drawn with every modulator at work, unlocked.
//   note:  the carrier's note moved before each picture, through the eight
//          note keys' notes in turn, as a key moves it: the carrier's trace is
//          worked out again, the others are kept;
//   every: every field of every oscillator changed before each picture, so
//          that nothing the picture before worked out is of use.
void BM_Picture(benchmark::State& state, bool every) {
  SetUpWindow();
  ModulatorsMoving moving;
  const BaseFields start = CurrentBaseFields();
  constexpr int kNotes[] = {61, 63, 65, 66, 68, 70, 71, 72};
  std::size_t turn = 0;
  for (auto _ : state) {
    BaseFields fields = start;
    fields.of[0].Freq = NoteFrequency(kNotes[turn % std::size(kNotes)]);
    if (every) {
      // Every field of every oscillator moved, to one of two values in turn
      // (the carrier's frequency by its note): cycles and sines alike to be
      // worked out again.
      const bool odd = turn % 2 != 0;
      for (std::size_t i = 0; i < fields.of.size(); ++i) {
        BaseFields::Of& of = fields.of[i];
        if (i != 0) of.Freq += odd ? 0.5f : 0.25f;
        of.Ampl += odd ? 0.02f : 0.01f;
        of.Phase += odd ? 0.2f : 0.1f;
      }
    }
    ++turn;
    benchmark::DoNotOptimize(DrawPicture(fields));
  }
}
BENCHMARK_CAPTURE(BM_Picture, note, false)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Picture, every, true)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);

// One trace of a picture alone, worked out again as a key makes it: the
// carrier modulated by the three modulators at work (0), or a modulator run
// from its own fields (1).
void BM_Trace(benchmark::State& state) {
  const int steps = SetUpWindow();
  ModulatorsMoving moving;
  const BaseFields fields = CurrentBaseFields();
  std::vector<float> pm(static_cast<std::size_t>(steps)), fm(pm.size()), am(pm.size()), out(pm.size());
  float cycle = 0.0f;
  PlainSteps(fields.of[3], cycle, pm.data(), steps);
  cycle = 0.0f;
  PlainSteps(fields.of[2], cycle, fm.data(), steps);
  cycle = 0.0f;
  PlainSteps(fields.of[1], cycle, am.data(), steps);
  for (auto _ : state) {
    cycle = 0.0f;
    if (state.range(0) == 0) {
      CarrierSteps(fields, cycle, pm.data(), fm.data(), am.data(), out.data(), steps);
    } else {
      PlainSteps(fields.of[1], cycle, out.data(), steps);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Trace)->ArgName("plain")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The sines of one block (audio pass and picture) on each path this machine
// has, arguments moving as a cycle does: the floor's calls, taken 64 at a
// time as the graph takes them.
void BM_SinesOf(benchmark::State& state) {
  const auto path = static_cast<SinePath>(state.range(0));
  if (!UseSinePath(path)) {
    state.SkipWithError("path not available on this machine");
    return;
  }
  state.SetLabel(SinePathName(path));
  const int calls = (kBlockFrames + SetUpWindow()) * 5;
  double arguments[kGraphBatch];
  float amplitudes[kGraphBatch];
  float out[kGraphBatch];
  for (float& a : amplitudes) a = 1.0f;
  double phase = 0.0;
  for (auto _ : state) {
    for (int done = 0; done < calls; done += kGraphBatch) {
      for (double& x : arguments) {
        phase += 0.0099773;
        if (phase > 1.0) phase -= 1.0;
        x = phase * 6.2831853;
      }
      SinesOf(arguments, amplitudes, out, kGraphBatch);
      benchmark::DoNotOptimize(out);
    }
  }
  UseSinePath(BestSinePath());
}
BENCHMARK(BM_SinesOf)
    ->ArgName("path")
    ->DenseRange(static_cast<int>(SinePath::kScalar), static_cast<int>(SinePath::kAvx512))
    ->Unit(benchmark::kMillisecond);

void BM_ClearScreen(benchmark::State& state) {
  SetUpWindow();
  for (auto _ : state) ClearScreen(Screen);
}
BENCHMARK(BM_ClearScreen)->Unit(benchmark::kMillisecond);

// Showing a picture, on the main thread: sdl12-compat converts the surface
// into a texture and SDL's software renderer copies it to the window (here
// the dummy driver's).
void BM_Flip(benchmark::State& state) {
  SetUpWindow();
  for (auto _ : state) SDL_Flip(Screen);
}
BENCHMARK(BM_Flip)->Unit(benchmark::kMillisecond);

// The floor: five sin calls in double for every audio frame and every
// drawing step, with arguments that move as a cycle does.
void BM_SinFloor(benchmark::State& state) {
  const int calls = (kBlockFrames + SetUpWindow()) * 5;
  double phase = 0.0;
  for (auto _ : state) {
    double sum = 0.0;
    for (int i = 0; i < calls; ++i) {
      phase += 0.0099773;
      if (phase > 1.0) phase -= 1.0;
      sum += std::sin(phase * 6.2831853);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["sin_calls"] = calls;
}
BENCHMARK(BM_SinFloor)->ComputeStatistics("min", Least)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
