#include "display/display.h"

#include <array>
#include <cstring>

#include "synth/graph.h"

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

int DrawPass(const BaseFields& fields) {
  GraphCycles cycles;  // every trace from Cycle 0
  // PlotPixel, with the surface's fields read once: on a four-byte surface
  // the pitch is whole pixels, so a row's first pixel is row × (pitch / 4)
  // pixels in.
  auto* const pixels = static_cast<std::uint32_t*>(Screen->pixels);
  const std::size_t stride = Screen->pitch / 4;
  // Where each row starts; row 0, never drawn, into a row of its own outside
  // the surface, so that the points need no test.
  std::uint32_t notDrawn[kScreenWidth];
  std::array<std::uint32_t*, kScreenHeight> rowStart;
  rowStart[0] = notDrawn;
  for (std::size_t y = 1; y < rowStart.size(); ++y) rowStart[y] = pixels + y * stride;
  int steps = 0;
  // Whole batches throughout: the rows of a last batch cut short are worked
  // out from what the batch before left, and not drawn.
  GraphOut out[kGraphBatch] = {};
  int columns[kGraphBatch];
  int rows[kTraces][kGraphBatch];
  int column = 0;
  int leftInColumn = kColumnSteps.count[0];
  while (steps < kColumnSteps.total) {
    int n = 0;
    for (; n < kGraphBatch && steps + n < kColumnSteps.total; ++n) {
      while (leftInColumn == 0) leftInColumn = kColumnSteps.count[static_cast<std::size_t>(++column)];
      columns[n] = column;
      --leftInColumn;
    }
    GraphSteps(fields, cycles, out, n);
    // The rows of a batch first, a trace at a time, in loops the compiler
    // turns into vector arithmetic; then the points.
    float values[kTraces][kGraphBatch];
    for (int i = 0; i < kGraphBatch; ++i) {
      const GraphOut& g = out[i];
      const Scaled s = ScaleVoices(g);
      values[0][i] = g.pm;
      values[1][i] = g.fm;
      values[2][i] = g.am;
      values[3][i] = s.sc;
      values[4][i] = s.sv;
      values[5][i] = s.sum;
    }
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < kGraphBatch; ++i) rows[t][i] = DrawnRow(static_cast<double>(values[t][i]) + 120.0);
    }
    for (int i = 0; i < kGraphBatch; ++i) rows[3][i] = DrawnRow(static_cast<double>(values[3][i]) / 200.0 + 120.0);
    for (int i = 0; i < kGraphBatch; ++i) rows[4][i] = DrawnRow(static_cast<double>(values[4][i]) / 300.0 + 300.0);
    for (int i = 0; i < kGraphBatch; ++i) rows[5][i] = DrawnRow(static_cast<double>(values[5][i]) / 300.0 + 450.0);
    for (int i = 0; i < n; ++i) {
      const int x = columns[i];
      for (int t = 0; t < kTraces; ++t) rowStart[rows[t][i]][x] = kTraceColours[t];
    }
    steps += n;
  }
  return steps;
}

bool DrawPicture(const BaseFields& fields) {
  if (SDL_LockSurface(Screen) != 0) return false;
  ClearScreen(Screen);
  DrawPass(fields);
  SDL_UnlockSurface(Screen);
  return true;
}
