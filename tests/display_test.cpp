// The drawing pass into an offscreen 32-bit surface the size of the window,
// and the turns the two threads take with it.
#include <gtest/gtest.h>

#include <SDL.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "app/stream_callback.h"
#include "display/display.h"
#include "display/picture.h"
#include "synth/audio_pass.h"
#include "synth/graph.h"
#include "synth/sine_step.h"
#include "synth/sines.h"

namespace {

class Drawing : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateVoiceGraph();
    // One spare row below the window catches writes past row 799.
    surface_ = SDL_CreateRGBSurface(SDL_SWSURFACE, kScreenWidth, kScreenHeight + 1, 32, 0xFF0000, 0x00FF00,
                                    0x0000FF, 0);
    ASSERT_NE(surface_, nullptr);
    ASSERT_EQ(surface_->format->BytesPerPixel, 4);
    Screen = surface_;
  }
  void TearDown() override {
    Screen = nullptr;
    SDL_FreeSurface(surface_);
    for (Oscillator* o : {Carrier, AmMod, FmMod, PmMod, Voice2}) delete o;
  }

  std::uint32_t Pixel(int x, int y) const {
    return static_cast<const std::uint32_t*>(surface_->pixels)[y * surface_->pitch / 4 + x];
  }
  std::vector<std::uint32_t> Picture() const {
    std::vector<std::uint32_t> out;
    for (int y = 0; y <= kScreenHeight; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) out.push_back(Pixel(x, y));
    }
    return out;
  }
  // Rows holding each colour, lowest and highest, within [top, bottom).
  std::pair<int, int> RowsOf(std::uint32_t colour, int top, int bottom) const {
    int low = bottom, high = -1;
    for (int y = top; y < bottom; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) {
        if (Pixel(x, y) == colour) {
          low = std::min(low, y);
          high = std::max(high, y);
        }
      }
    }
    return {low, high};
  }
  void Redraw() {
    ClearScreen(surface_);
    DrawPass(CurrentBaseFields());
  }

  SDL_Surface* surface_ = nullptr;
};

TEST_F(Drawing, BandsAtStartValues) {
  Redraw();
  EXPECT_EQ(RowsOf(kWhite, 0, 250), std::make_pair(70, 170));   // carrier
  EXPECT_EQ(RowsOf(kWhite, 350, 801), std::make_pair(391, 508));  // sum
  EXPECT_EQ(RowsOf(kGrey, 0, 801), std::make_pair(266, 333));   // second voice, ±33 about 300
  // The modulators run at 0 Hz: every point of theirs is on row 120, where
  // the blue of the amplitude modulator is drawn over the two red ones.
  EXPECT_EQ(RowsOf(kBlue, 0, 801), std::make_pair(120, 120));
  EXPECT_EQ(RowsOf(kRed, 0, 801).second, -1);
  // Row 0 and the spare row are never drawn.
  EXPECT_EQ(RowsOf(kWhite, 0, 1).second, -1);
  EXPECT_EQ(RowsOf(0, 800, 801), std::make_pair(800, 800));
}

TEST_F(Drawing, ModulatorsShowInRed) {
  PmMod->Freq = 2.0f;
  PmMod->Ampl = 3.0f;
  Redraw();
  const auto [low, high] = RowsOf(kRed, 0, 801);
  EXPECT_EQ(low, 117);
  EXPECT_EQ(high, 123);
}

// Every redraw starts from Cycle 0 and puts the cycles back, so the picture
// stands still and the sound goes on as if nothing had been drawn.
TEST_F(Drawing, RedrawsAreIdenticalAndLeaveTheSoundAlone) {
  std::vector<std::int16_t> plain(2 * 16384 * 3);
  for (int b = 0; b < 3; ++b) AudioPass(&plain[2 * 16384 * b], 65536);

  TearDown();
  SetUp();
  std::vector<std::int16_t> drawn(plain.size());
  std::vector<std::uint32_t> first;
  for (int b = 0; b < 3; ++b) {
    StreamCallback(nullptr, &drawn[2 * 16384 * b], 65536, nullptr);
    if (b == 0) first = Picture();
    EXPECT_EQ(Picture(), first) << "block " << b;
  }
  EXPECT_EQ(drawn, plain);
}

// The picture and the block's sound are the same bits whichever way the
// sines are computed (sines.h): every path this machine has against glibc's
// one value at a time, with every modulator at work.
TEST_F(Drawing, EverySinePathDrawsAndSoundsTheSame) {
  std::vector<std::uint32_t> scalarPicture;
  std::vector<std::int16_t> scalarSound;
  for (SinePath path : {SinePath::kScalar, SinePath::kSse2, SinePath::kAvx, SinePath::kAvx512}) {
    if (!UseSinePath(path)) continue;
    TearDown();
    SetUp();
    AmMod->Freq = 3.0f;
    AmMod->Ampl = 0.5f;
    FmMod->Freq = 5.0f;
    FmMod->Ampl = 0.01f;
    PmMod->Freq = 7.0f;
    PmMod->Ampl = 0.5f;
    PmMod->Phase = 0.25f;
    Carrier->Phase = 0.1f;
    std::vector<std::int16_t> sound(2 * 16384);
    AudioPass(sound.data(), 65536);
    Redraw();
    if (path == SinePath::kScalar) {
      scalarPicture = Picture();
      scalarSound = sound;
    } else {
      EXPECT_TRUE(Picture() == scalarPicture) << SinePathName(path);
      EXPECT_TRUE(sound == scalarSound) << SinePathName(path);
    }
  }
  UseSinePath(BestSinePath());
}

// The picture as the drawing pass is defined, one period at a time with
// Oscillator::Step on five oscillators of the test's own from Cycle 0, each
// point through PlotPixel: a column x that grows by 0.01 in single
// precision, six rows computed in double and truncated.
void ReferencePicture(const BaseFields& fields, SDL_Surface* surface) {
  std::vector<Oscillator> graph;
  for (const BaseFields::Of& f : fields.of) {
    graph.emplace_back(f.Ampl, f.Freq);
    graph.back().Phase = f.Phase;
  }
  Oscillator& carrier = graph[0];
  Oscillator& am = graph[1];
  Oscillator& fm = graph[2];
  Oscillator& pm = graph[3];
  Oscillator& voice2 = graph[4];
  const auto copy = [](Oscillator& o) {
    o.AFreq = o.Freq;
    o.APhase = o.Phase;
    o.AAmpl = o.Ampl;
  };
  const auto on = [](const Oscillator& m) { return m.AAmpl != 0.0f && m.AFreq != 0.0f; };
  const auto modulate = [](float by, float target) {
    return static_cast<float>(static_cast<double>(by) * static_cast<double>(target) + static_cast<double>(target));
  };
  ClearScreen(surface);
  for (float x = 0.0f; x < 640.0f; x = static_cast<float>(static_cast<double>(x) + 0.01)) {
    for (Oscillator* m : {&pm, &fm, &am}) {
      copy(*m);
      m->Step();
    }
    copy(carrier);
    if (on(am)) carrier.AAmpl = modulate(am.Value, carrier.AAmpl);
    if (on(fm)) carrier.AFreq = modulate(fm.Value, carrier.AFreq);
    if (on(pm)) carrier.APhase = modulate(pm.Value, carrier.APhase);
    carrier.Step();
    copy(voice2);
    voice2.Step();
    const Scaled s = ScaleVoices({pm.Value, fm.Value, am.Value, carrier.Value, voice2.Value});
    const auto row = [](double r) {
      return r >= -2147483648.0 && r < 2147483648.0 ? static_cast<int>(r) : 0;  // 0 is never drawn
    };
    const int column = static_cast<int>(x);
    PlotPixel(surface, column, row(static_cast<double>(pm.Value) + 120.0), kRed);
    PlotPixel(surface, column, row(static_cast<double>(fm.Value) + 120.0), kRed);
    PlotPixel(surface, column, row(static_cast<double>(am.Value) + 120.0), kBlue);
    PlotPixel(surface, column, row(static_cast<double>(s.sc) / 200.0 + 120.0), kWhite);
    PlotPixel(surface, column, row(static_cast<double>(s.sv) / 300.0 + 300.0), kGrey);
    PlotPixel(surface, column, row(static_cast<double>(s.sum) / 300.0 + 450.0), kWhite);
  }
}

BaseFields Fields(std::initializer_list<BaseFields::Of> of) {
  BaseFields fields{};
  std::copy(of.begin(), of.end(), fields.of.begin());
  return fields;
}

// Base fields the picture must get right, in VoiceGraph's order: carrier,
// amplitude, frequency and phase modulators, second voice.
const BaseFields kStart = Fields({{440, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {880, 1, 0}});
const BaseFields kEveryModulator =
    Fields({{440, 1, 0.1f}, {3, 0.5f, 0}, {5, 0.01f, 0}, {7, 0.5f, 0.25f}, {880, 1, 0}});
const std::vector<std::pair<const char*, BaseFields>> kPictureFields = {
    {"start values", kStart},
    {"every modulator at work", kEveryModulator},
    // Deep frequency modulation: the carrier's frequency turns negative.
    {"frequency below zero", Fields({{659.26f, 2, 0}, {0, 1, 0}, {2.5f, 3, 0}, {0, 1, 0}, {880, 1, 0}})},
    // Above 44100 Hz a cycle outruns its wrap.
    {"run-away cycles", Fields({{50000, 1, 0.3f}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {90000, 0.5f, 0}})},
    // Points off the window, above and below.
    {"rows out of the window",
     Fields({{440, 40, 0.5f}, {0.7f, 1000, 0.25f}, {0, 1, 0}, {1.5f, 200, 0.75f}, {880, -7, 0.1f}})},
    // A sum beyond 16 bits, and phase modulation of a carrier with a phase.
    {"loud sum", Fields({{220, 3.5f, 0.4f}, {0, 1, 0}, {0, 1, 0}, {11, 2, 0.1f}, {330, 2, 0}})},
};

std::vector<std::uint32_t> Pixels(SDL_Surface* surface) {
  const auto* p = static_cast<const std::uint32_t*>(surface->pixels);
  return {p, p + static_cast<std::size_t>(surface->pitch / 4) * static_cast<std::size_t>(surface->h)};
}

// The picture is a function of the base fields alone: pixel for pixel the
// one its definition gives, however the oscillators' own cycles stand, and
// drawing it leaves them as they were.
TEST_F(Drawing, ThePictureOfGivenFieldsIsTheDefinedOneAndTouchesNoOscillator) {
  SDL_Surface* reference = SDL_CreateRGBSurface(SDL_SWSURFACE, kScreenWidth, kScreenHeight + 1, 32, 0xFF0000,
                                                0x00FF00, 0x0000FF, 0);
  ASSERT_NE(reference, nullptr);
  // The sound has played a while, from other fields.
  std::vector<std::int16_t> block(2 * 1000);
  AudioPass(block.data(), 4000);
  const auto state = [] {
    std::vector<float> fields;
    for (Oscillator* o : ::VoiceGraph()) {
      fields.insert(fields.end(), {o->Value, o->Cycle, o->Phase, o->Ampl, o->Freq, o->APhase, o->AAmpl, o->AFreq});
    }
    return fields;
  };
  const std::vector<float> before = state();
  for (const auto& [name, fields] : kPictureFields) {
    ReferencePicture(fields, reference);
    ASSERT_TRUE(DrawPicture(fields)) << name;
    EXPECT_TRUE(Pixels(surface_) == Pixels(reference)) << name;
    EXPECT_TRUE(std::memcmp(state().data(), before.data(), before.size() * sizeof(float)) == 0) << name;
  }
  SDL_FreeSurface(reference);
}

// A picture keeps the traces of the one before and works out again only
// what the changed fields change (cycles where a frequency changed, values
// where any field did): after every change of a sequence of keys, the
// picture is pixel for pixel the one drawn from nothing.
TEST_F(Drawing, EachPictureOfAKeySequenceIsTheOneDrawnAfresh) {
  SDL_Surface* reference = SDL_CreateRGBSurface(SDL_SWSURFACE, kScreenWidth, kScreenHeight + 1, 32, 0xFF0000,
                                                0x00FF00, 0x0000FF, 0);
  ASSERT_NE(reference, nullptr);
  enum { kCarrier, kAm, kFm, kPm, kVoice2 };
  using Change = void (*)(BaseFields&);
  const std::vector<std::pair<const char*, Change>> keys = {
      {"every modulator at work", [](BaseFields& f) { f = kEveryModulator; }},
      {"the same fields again", [](BaseFields&) {}},
      {"carrier's note", [](BaseFields& f) { f.of[kCarrier].Freq = 466.16376f; }},
      {"carrier's note and the second voice rewritten to its value",
       [](BaseFields& f) { f.of[kCarrier].Freq = 493.8833f, f.of[kVoice2].Freq = 880.0f; }},
      {"amplitude modulator's phase", [](BaseFields& f) { f.of[kAm].Phase = 0.05f; }},
      {"amplitude modulator's frequency", [](BaseFields& f) { f.of[kAm].Freq = 3.5f; }},
      {"frequency modulator's amplitude", [](BaseFields& f) { f.of[kFm].Ampl = 0.02f; }},
      {"phase modulator's phase", [](BaseFields& f) { f.of[kPm].Phase = 0.35f; }},
      {"carrier's amplitude", [](BaseFields& f) { f.of[kCarrier].Ampl = 1.01f; }},
      {"second voice's amplitude", [](BaseFields& f) { f.of[kVoice2].Ampl = 0.75f; }},
      {"second voice's note", [](BaseFields& f) { f.of[kVoice2].Freq = 932.3275f; }},
      {"phase modulator's frequency", [](BaseFields& f) { f.of[kPm].Freq = 7.25f; }},
      {"back to the carrier's earlier note", [](BaseFields& f) { f.of[kCarrier].Freq = 466.16376f; }},
      {"frequency modulator left out, amplitude 0", [](BaseFields& f) { f.of[kFm].Ampl = 0.0f; }},
      {"its amplitude a minus zero", [](BaseFields& f) { f.of[kFm].Ampl = -0.0f; }},
      {"two modulators at once",
       [](BaseFields& f) { f.of[kAm].Phase = 0.1f, f.of[kPm].Freq = 7.5f; }},
      {"every field at once",
       [](BaseFields& f) {
         for (BaseFields::Of& of : f.of) of = {of.Freq * 1.5f, of.Ampl + 0.25f, of.Phase + 0.1f};
       }},
      {"the second voice's amplitude after them", [](BaseFields& f) { f.of[kVoice2].Ampl = 0.5f; }},
      {"the frequency modulator's frequency alone", [](BaseFields& f) { f.of[kFm].Freq = 6.0f; }},
      {"back to the start values", [](BaseFields& f) { f = kStart; }},
      {"a modulator set going from the start values", [](BaseFields& f) { f.of[kAm].Freq = 0.5f; }},
      {"back to every modulator at work", [](BaseFields& f) { f = kEveryModulator; }},
  };
  BaseFields fields = kStart;
  ASSERT_TRUE(DrawPicture(fields));
  for (const auto& [name, change] : keys) {
    change(fields);
    ReferencePicture(fields, reference);
    ASSERT_TRUE(DrawPicture(fields)) << name;
    EXPECT_TRUE(Pixels(surface_) == Pixels(reference)) << name;
  }
  SDL_FreeSurface(reference);
}

// A picture drawn on another thread while the audio pass runs changes no
// sample of the sound, and is itself the picture of its fields; under
// ThreadSanitizer, any state the two share would be a reported race.
TEST_F(Drawing, DrawingBesideTheAudioPassChangesNoSample) {
  SetBaseFields(kEveryModulator);
  std::vector<std::int16_t> alone(2 * 16384 * 2);
  AudioPass(alone.data(), static_cast<int>(alone.size() * 2));
  ReferencePicture(kStart, surface_);
  const std::vector<std::uint32_t> picture = Pixels(surface_);

  TearDown();
  SetUp();
  SetBaseFields(kEveryModulator);
  std::atomic<bool> stop{false};
  std::atomic<int> pictures{0};
  int wrong = 0;
  std::thread drawer([&] {
    while (!stop.load()) {
      DrawPicture(kStart);
      if (Pixels(surface_) != picture) ++wrong;
      ++pictures;
    }
  });
  while (pictures.load() == 0) std::this_thread::yield();
  const int drawnBefore = pictures.load();
  std::vector<std::int16_t> beside(alone.size());
  AudioPass(beside.data(), static_cast<int>(beside.size() * 2));
  // At least one more picture begun and finished after the sound was done.
  const int drawnDuring = pictures.load();
  while (pictures.load() <= drawnDuring + 1) std::this_thread::yield();
  stop = true;
  drawer.join();
  EXPECT_TRUE(beside == alone);
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(drawnBefore, 1);
}

TEST_F(Drawing, StepsFollowTheSinglePrecisionColumn) {
  // x grows by 0.01 rounded to a float each step; the rounding makes the
  // pass 31 steps shorter than 640 / 0.01.
  EXPECT_EQ(DrawPass(CurrentBaseFields()), 63969);
}

TEST_F(Drawing, PlotPixelGuardsRows) {
  std::memset(surface_->pixels, 0, static_cast<std::size_t>(surface_->pitch) * static_cast<std::size_t>(surface_->h));
  for (int y : {-1, 0, 800, std::numeric_limits<int>::min()}) PlotPixel(surface_, 5, y, kWhite);
  EXPECT_EQ(RowsOf(kWhite, 0, 801).second, -1);
  PlotPixel(surface_, 5, 1, kWhite);
  PlotPixel(surface_, 639, 799, kWhite);
  EXPECT_EQ(Pixel(5, 1), kWhite);
  EXPECT_EQ(Pixel(639, 799), kWhite);
}

// Rows no integer can hold, NaN included, are skipped without undefined
// behaviour; the rest of the picture is drawn.
TEST_F(Drawing, UnrepresentableRowsAreNotDrawn) {
  for (float ampl : {std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f}) {
    AmMod->Ampl = ampl;
    AmMod->Freq = 1.0f;
    Carrier->Ampl = ampl;
    Redraw();
    EXPECT_EQ(RowsOf(kGrey, 0, 801), std::make_pair(266, 333)) << ampl;
    EXPECT_EQ(Pixel(0, 800), 0u);
  }
}

// A point is drawn from row 1 to row 799, its row truncated toward zero. The
// amplitude modulator at 0 Hz sits at a quarter or three quarters of a cycle,
// where its output is exactly plus or minus its amplitude, so its row is
// amplitude + 120 or 120 - amplitude for every point.
TEST_F(Drawing, PointsReachRowsOneTo799AndNoFurther) {
  struct Case {
    float phase, ampl;
    int row;  // -1: not drawn
  };
  for (const Case& c : {Case{0.25f, 679.0f, 799}, Case{0.25f, 679.99f, 799}, Case{0.25f, 680.0f, -1},
                        Case{0.75f, 119.0f, 1}, Case{0.75f, 118.5f, 1}, Case{0.75f, 119.5f, -1},
                        Case{0.75f, 1e9f, -1}}) {
    AmMod->Phase = c.phase;
    AmMod->Ampl = c.ampl;
    Redraw();
    const auto expected = c.row < 0 ? std::make_pair(801, -1) : std::make_pair(c.row, c.row);
    EXPECT_EQ(RowsOf(kBlue, 0, 801), expected) << "phase " << c.phase << " ampl " << c.ampl;
  }
}

TEST_F(Drawing, ClearBlackensEveryRow) {
  std::memset(surface_->pixels, 0xAB, static_cast<std::size_t>(surface_->pitch) * static_cast<std::size_t>(surface_->h));
  ClearScreen(surface_);
  const auto picture = Picture();
  EXPECT_TRUE(std::all_of(picture.begin(), picture.end(), [](std::uint32_t p) { return p == 0; }));
}

// Whether the turns' descriptor would wake the main thread now.
bool Readable(const ScreenTurns& turns) {
  pollfd fd{turns.ReadyFd(), POLLIN, 0};
  return poll(&fd, 1, 0) == 1;
}

TEST(ScreenTurns, ThePictureIsShownOnceDrawnAndNotDrawnWhileShown) {
  ScreenTurns turns;
  turns.Open();
  ASSERT_GE(turns.ReadyFd(), 0);
  EXPECT_EQ(turns.BeginShowing(), ScreenTurns::Turn::Same);
  EXPECT_FALSE(turns.BeginDrawing()) << "drawn while shown";
  turns.EndShowing();
  ASSERT_TRUE(turns.BeginDrawing());
  EXPECT_EQ(turns.BeginShowing(), ScreenTurns::Turn::None) << "shown while drawn";
  EXPECT_FALSE(Readable(turns));
  turns.EndDrawing();
  EXPECT_TRUE(Readable(turns));
  EXPECT_EQ(turns.BeginShowing(), ScreenTurns::Turn::Fresh);
  EXPECT_FALSE(Readable(turns));
  turns.EndShowing();
  EXPECT_EQ(turns.BeginShowing(), ScreenTurns::Turn::Same);
}

TEST(ScreenTurns, AWindowGoneWhileAPictureIsDrawnStaysGone) {
  ScreenTurns turns;
  turns.Open();
  ASSERT_GE(turns.ReadyFd(), 0);
  ASSERT_TRUE(turns.BeginDrawing());
  turns.Close();
  turns.EndDrawing();
  EXPECT_FALSE(Readable(turns));
  EXPECT_EQ(turns.BeginShowing(), ScreenTurns::Turn::None);
  EXPECT_FALSE(turns.BeginDrawing());
}

}  // namespace
