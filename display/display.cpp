#include "display/display.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "synth/graph.h"
#include "synth/sines.h"

SDL_Surface* Screen = nullptr;

namespace {

// The row a point is drawn on, truncated toward zero, or 0 (a row never
// drawn) for a value outside rows 1 to 799, NaN included: one range check
// before the conversion, which is then always defined.
inline int DrawnRow(double row) {
  const bool inside = (row >= 1.0) & (row < static_cast<double>(kScreenHeight));
  return static_cast<int>(inside ? row : 0.0);
}

// The column x advances through in single precision: x starts at 0 and grows
// by 0.01, rounded to a float, while it is below 640. The sequence never
// changes, so how many steps fall in each column is worked out once, at
// compile time, and the pass doesn't wait on the float recurrence.
struct ColumnSteps {
  std::array<int, kScreenWidth> count{};
  int total = 0;
};

constexpr ColumnSteps CountColumnSteps() {
  ColumnSteps steps;
  for (float x = 0.0f; x < static_cast<float>(kScreenWidth); x = static_cast<float>(static_cast<double>(x) + 0.01)) {
    ++steps.count[static_cast<std::size_t>(static_cast<int>(x))];
    ++steps.total;
  }
  return steps;
}

constexpr ColumnSteps kColumnSteps = CountColumnSteps();

// The six traces in the order they are drawn: the three modulators, the
// carrier, the second voice, their sum.
constexpr int kTraces = 6;
constexpr std::uint32_t kTraceColours[kTraces] = {kRed, kRed, kBlue, kWhite, kGrey, kWhite};

// The six rows of up to kCount steps, from the five oscillators' values.
template <int kCount>
void Rows(const float* pm, const float* fm, const float* am, const float* c, const float* v,
          std::int16_t (*rows)[kCount]) {
  constexpr int count = kCount;
  float values[3][kCount];
  for (int i = 0; i < count; ++i) {
    const Scaled s = ScaleVoices({pm[i], fm[i], am[i], c[i], v[i]});
    values[0][i] = s.sc;
    values[1][i] = s.sv;
    values[2][i] = s.sum;
  }
  for (int i = 0; i < count; ++i) rows[0][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(pm[i]) + 120.0));
  for (int i = 0; i < count; ++i) rows[1][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(fm[i]) + 120.0));
  for (int i = 0; i < count; ++i) rows[2][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(am[i]) + 120.0));
  for (int i = 0; i < count; ++i) rows[3][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(values[0][i]) / 200.0 + 120.0));
  for (int i = 0; i < count; ++i) rows[4][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(values[1][i]) / 300.0 + 300.0));
  for (int i = 0; i < count; ++i) rows[5][i] = static_cast<std::int16_t>(DrawnRow(static_cast<double>(values[2][i]) / 300.0 + 450.0));
}

}  // namespace

void ClearScreen(SDL_Surface* surface) {
  const Uint32 black = SDL_MapRGB(surface->format, 0, 0, 0);
  const auto fill = static_cast<unsigned char>(black & 0xFFu);
  const std::size_t rowBytes = static_cast<std::size_t>(surface->format->BytesPerPixel) * static_cast<std::size_t>(surface->w);
  auto* row = static_cast<unsigned char*>(surface->pixels);
  for (int y = 0; y < surface->h; ++y) {
    std::memset(row, fill, rowBytes);
    row += surface->pitch;
  }
}

namespace {

constexpr int kSteps = kColumnSteps.total;
// Rows are worked out in whole chunks of this many steps, which the compiler
// turns into vector arithmetic; a trace is kept with a chunk's room past its
// end, which such a chunk may read (and whose rows are never drawn).
constexpr int kChunk = 64;
constexpr int kKept = kSteps + kChunk;

// The traces of the last picture drawn, with what they came from. A trace
// is worked out in two parts (graph.h): its cycles, which depend on its
// frequency alone (the carrier's on its own and the frequency modulator's),
// one period after another; and its values, the sines of those cycles. An
// oscillator run from its own base fields (the modulators and the second
// voice) has its values worked out again only when its fields changed, and
// its cycles only when its frequency did; the carrier's values when its own
// or a modulator's fields changed, its cycles when its frequency or the
// frequency modulator's fields did. Fields are compared bit for bit, so a
// part is reused only for the very inputs it is a function of; and nothing
// is when the sines' path changed, so that every path keeps being exercised.
//
// Threads: one picture is drawn at a time (DrawPass's contract: the stream
// thread and the main thread take turns through ScreenTurn, whose turns
// order one drawing after the other), and only DrawPass touches this. The
// memory is static, some 2.6 MB, allocated once with the program, and
// written through by PreparePictureMemory before the stream starts.
class Traces {
 public:
  static constexpr int kCarrier = 0, kAm = 1, kFm = 2, kPm = 3, kVoice2 = 4;

  // The traces of `fields`, worked out where they changed.
  void Update(const BaseFields& fields) {
    const SinePath path = CurrentSinePath();
    if (path != path_) {
      for (Kept& k : kept_) k.valuesValid = k.cyclesValid = false;
      path_ = path;
    }
    int chains = 0;  // cycle recurrences to run again
    for (int i = kAm; i <= kVoice2; ++i) chains += PlainValuesKept(i, fields) || PlainCyclesKept(i, fields) ? 0 : 1;
    if (chains > 1) {
      AllFive(fields);
      return;
    }
    for (int i = kAm; i <= kVoice2; ++i) {
      Kept& k = kept_[static_cast<std::size_t>(i)];
      const BaseFields::Of& of = fields.of[static_cast<std::size_t>(i)];
      if (PlainValuesKept(i, fields)) continue;
      if (!PlainCyclesKept(i, fields)) {
        float cycle = 0.0f;  // every trace from Cycle 0
        CyclesAt(of.Freq, cycle, k.cycles.data(), kSteps);
        k.cyclesFields = fields;
        k.cyclesValid = true;
      }
      PlainValues(of, k.cycles.data(), k.values.data(), kSteps);
      k.fields = fields;
      k.valuesValid = true;
    }
    Kept& c = kept_[kCarrier];
    bool same = c.valuesValid;
    for (std::size_t i = kCarrier; i <= kPm && same; ++i) same = Same(c.fields.of[i], fields.of[i]);
    if (same) return;
    if (!CarrierCyclesKept(fields)) {
      float cycle = 0.0f;
      CarrierCycles(fields, cycle, Of(kFm), c.cycles.data(), kSteps);
      c.cyclesFields = fields;
      c.cyclesValid = true;
    }
    CarrierValues(fields, Of(kPm), Of(kAm), c.cycles.data(), c.values.data(), kSteps);
    c.fields = fields;
    c.valuesValid = true;
  }

  // In VoiceGraph's order: 0 the carrier, 1 to 3 the amplitude, frequency
  // and phase modulators, 4 the second voice.
  const float* Of(int oscillator) const { return kept_[static_cast<std::size_t>(oscillator)].values.data(); }

  // Every page written, nothing kept.
  void Touch() {
    for (Kept& k : kept_) {
      k.valuesValid = k.cyclesValid = false;
      std::fill(k.cycles.begin(), k.cycles.end(), 0.0f);
      std::fill(k.values.begin(), k.values.end(), 0.0f);
    }
  }

 private:
  struct Kept {
    bool valuesValid = false, cyclesValid = false;
    BaseFields fields{}, cyclesFields{};  // what the values and the cycles came from
    std::array<float, kKept> cycles{}, values{};
  };

  static bool Same(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
  static bool Same(const BaseFields::Of& a, const BaseFields::Of& b) {
    return Same(a.Freq, b.Freq) && Same(a.Ampl, b.Ampl) && Same(a.Phase, b.Phase);
  }
  bool PlainValuesKept(int i, const BaseFields& fields) const {
    const Kept& k = kept_[static_cast<std::size_t>(i)];
    return k.valuesValid && Same(k.fields.of[static_cast<std::size_t>(i)], fields.of[static_cast<std::size_t>(i)]);
  }
  bool PlainCyclesKept(int i, const BaseFields& fields) const {
    const Kept& k = kept_[static_cast<std::size_t>(i)];
    return k.cyclesValid && Same(k.cyclesFields.of[static_cast<std::size_t>(i)].Freq,
                                 fields.of[static_cast<std::size_t>(i)].Freq);
  }
  // The carrier's cycles follow its frequency, and the frequency modulator's
  // values where it is at work.
  bool CarrierCyclesKept(const BaseFields& fields) const {
    const Kept& c = kept_[kCarrier];
    if (!c.cyclesValid || !Same(c.cyclesFields.of[kCarrier].Freq, fields.of[kCarrier].Freq)) return false;
    const BaseFields::Of &was = c.cyclesFields.of[kFm], &is = fields.of[kFm];
    const bool on = is.Ampl != 0.0f && is.Freq != 0.0f;
    const bool wasOn = was.Ampl != 0.0f && was.Freq != 0.0f;
    return on == wasOn && (!on || Same(was, is));
  }

  // Every trace worked out again, through the graph's batches, which run the
  // five side by side: quicker than one after the other where more than one
  // cycle recurrence is to be run again. The cycles are not kept.
  void AllFive(const BaseFields& fields) {
    GraphCycles cycles;  // every trace from Cycle 0
    GraphOut out[kGraphBatch];
    for (int from = 0; from < kSteps; from += kGraphBatch) {
      const int n = kSteps - from < kGraphBatch ? kSteps - from : kGraphBatch;
      GraphSteps(fields, cycles, out, n);
      for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(from + i);
        kept_[kCarrier].values[at] = out[i].c;
        kept_[kAm].values[at] = out[i].am;
        kept_[kFm].values[at] = out[i].fm;
        kept_[kPm].values[at] = out[i].pm;
        kept_[kVoice2].values[at] = out[i].v;
      }
    }
    for (Kept& k : kept_) {
      k.fields = fields;
      k.valuesValid = true;
      k.cyclesValid = false;
    }
  }

  SinePath path_ = SinePath::kScalar;
  std::array<Kept, 5> kept_{};
};

Traces traces;

}  // namespace

namespace {

// The points are drawn a band of columns at a time into a tile of the band's
// rows, which stays in the processor's cache, and then copied into the
// surface: the rows the band's points reach, one cache line of each. Every
// point is written in the order the pass defines, so the pixels are the same
// as plotting each straight into the surface.
constexpr int kBand = 32;  // columns: two 64-byte lines of a row
static_assert(kScreenWidth % kBand == 0);

struct Bands {
  std::array<int, kScreenWidth / kBand + 1> first{};  // the first step of each band
  int most = 0;                                       // the most steps in a band
};
constexpr Bands CountBands() {
  Bands b;
  int step = 0;
  for (int x = 0; x < kScreenWidth; ++x) {
    if (x % kBand == 0) b.first[static_cast<std::size_t>(x / kBand)] = step;
    step += kColumnSteps.count[static_cast<std::size_t>(x)];
  }
  b.first[kScreenWidth / kBand] = step;
  for (int i = 0; i < kScreenWidth / kBand; ++i) {
    const int n = b.first[static_cast<std::size_t>(i + 1)] - b.first[static_cast<std::size_t>(i)];
    b.most = n > b.most ? n : b.most;
  }
  return b;
}
constexpr Bands kBands = CountBands();

// A band's rows and its tile; row 0, never drawn, is a row of the tile like
// the others and never copied. Static, as the traces are, for one drawer at
// a time.
struct BandMemory {
  std::int16_t rows[kTraces][(kBands.most + kChunk - 1) / kChunk * kChunk];
  std::uint32_t tile[kScreenHeight][kBand];
};
BandMemory band;

}  // namespace

namespace {

// The six traces of `fields` into Screen: over what it holds, or, given
// `black`, into a surface blackened first, as ClearScreen blackens it, every
// row written once.
void DrawTraces(const BaseFields& fields, const std::uint32_t* black) {
  traces.Update(fields);
  const float* const pm = traces.Of(Traces::kPm);
  const float* const fm = traces.Of(Traces::kFm);
  const float* const am = traces.Of(Traces::kAm);
  const float* const carrier = traces.Of(Traces::kCarrier);
  const float* const voice2 = traces.Of(Traces::kVoice2);
  // On a four-byte surface the pitch is whole pixels, so a row's first pixel
  // is row × (pitch / 4) pixels in.
  auto* const pixels = static_cast<std::uint32_t*>(Screen->pixels);
  const std::size_t stride = Screen->pitch / 4;
  for (int b = 0; b < kScreenWidth / kBand; ++b) {
    const int from = kBands.first[static_cast<std::size_t>(b)];
    const int count = kBands.first[static_cast<std::size_t>(b + 1)] - from;
    // The rows drawn, 0 aside, and maybe some of the steps after the band's,
    // whose rows are then copied though unchanged.
    int top = kScreenHeight, bottom = 0;
    for (int c = 0; c < count; c += kChunk) {
      const int at = from + c;
      std::int16_t rows[kTraces][kChunk];
      Rows<kChunk>(pm + at, fm + at, am + at, carrier + at, voice2 + at, rows);
      for (int t = 0; t < kTraces; ++t) {
        std::int16_t least = kScreenHeight, most = 0;
        for (int i = 0; i < kChunk; ++i) {
          least = std::min<std::int16_t>(least, rows[t][i] == 0 ? std::int16_t{kScreenHeight} : rows[t][i]);
          most = std::max(most, rows[t][i]);
        }
        top = std::min<int>(top, least);
        bottom = std::max<int>(bottom, most);
        std::memcpy(&band.rows[t][c], rows[t], sizeof rows[t]);
      }
    }
    const std::size_t x0 = static_cast<std::size_t>(b) * kBand;
    if (black != nullptr) {
      // Rows outside the band's points, row 0 and any below the window's
      // 800 black; the tile black where the points fall.
      std::uint32_t blackRow[kBand];
      std::fill(std::begin(blackRow), std::end(blackRow), *black);
      for (int y = 0; y < Screen->h; ++y) {
        if (y < top || y > bottom) std::memcpy(pixels + static_cast<std::size_t>(y) * stride + x0, blackRow, sizeof blackRow);
      }
      for (int y = top; y <= bottom; ++y) std::memcpy(band.tile[y], blackRow, sizeof blackRow);
    } else {
      for (int y = top; y <= bottom; ++y) {
        std::memcpy(band.tile[y], pixels + static_cast<std::size_t>(y) * stride + x0, sizeof band.tile[y]);
      }
    }
    if (bottom == 0) continue;  // nothing of the band is drawn
    int i = 0;
    for (int x = 0; x < kBand; ++x) {
      const int end = i + kColumnSteps.count[x0 + static_cast<std::size_t>(x)];
      for (; i < end; ++i) {
        for (int t = 0; t < kTraces; ++t) band.tile[band.rows[t][i]][x] = kTraceColours[t];
      }
    }
    for (int y = top; y <= bottom; ++y) {
      std::memcpy(pixels + static_cast<std::size_t>(y) * stride + x0, band.tile[y], sizeof band.tile[y]);
    }
  }
}

}  // namespace

void PreparePictureMemory() {
  traces.Touch();
  std::memset(&band, 0, sizeof band);
}

int DrawPass(const BaseFields& fields) {
  DrawTraces(fields, nullptr);
  return kSteps;
}

bool DrawPicture(const BaseFields& fields) {
  if (SDL_LockSurface(Screen) != 0) return false;
  if (Screen->w == kScreenWidth) {
    // ClearScreen fills each row's bytes with the low byte of black.
    const auto byte = static_cast<std::uint32_t>(SDL_MapRGB(Screen->format, 0, 0, 0) & 0xFFu);
    const std::uint32_t black = byte * 0x01010101u;
    DrawTraces(fields, &black);
  } else {
    ClearScreen(Screen);
    DrawTraces(fields, nullptr);
  }
  SDL_UnlockSurface(Screen);
  return true;
}
