// The block callback's order of work on the stream thread: a slice is
// computed right after the wait for the device, so that a key typed during
// the wait is in it, and a picture is drawn after a slice was handed over,
// while the device plays what it holds; never between the wait and the slice,
// where its drawing time would hold the key back and eat into the queue.
// And without a display, no picture at all.
#include "app/stream_callback.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/key_handler.h"
#include "app/main_picture.h"
#include "display/display.h"
#include "display/picture.h"
#include "display/window.h"
#include "synth/graph.h"
#include "tests/fakes.h"

namespace {

TEST(StreamCallbackOrder, APictureComesAfterASliceNeverBetweenTheWaitAndIt) {
  ResetFakeSound();
  CreateVoiceGraph();
  SDL_Surface *surface =
      SDL_CreateRGBSurface(SDL_SWSURFACE, kScreenWidth, kScreenHeight, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0);
  ASSERT_NE(surface, nullptr);
  Screen = surface;
  const auto bytes = static_cast<std::size_t>(surface->pitch) * static_cast<std::size_t>(surface->h);
  const auto *pixels = static_cast<const std::uint8_t *>(surface->pixels);
  std::vector<std::uint8_t> seen(pixels, pixels + bytes);
  // The picture changed since it was last looked at.
  auto redrawn = [&] {
    const bool changed = std::memcmp(seen.data(), pixels, bytes) != 0;
    seen.assign(pixels, pixels + bytes);
    return changed;
  };

  int waits = 0;
  int between = 0;  // pictures drawn between a wait and the slice after it
  int after = 0;    // pictures drawn after a slice, before the next wait
  bool waited = false;
  int note = 58, note2 = 58;
  Fsound().onAwaitRoom = [&] {
    if (redrawn()) ++after;
    waited = true;
    // Now and then a key, typed while the stream waits; 'e' and 'd' raise and
    // lower the amplitude modulator's frequency, which the picture shows.
    if (++waits % 16 == 0) HandleKey(waits % 32 == 0 ? 'd' : 'e', note, note2);
  };
  Fsound().onFeed = [&](int) {
    if (redrawn() && waited) ++between;
    waited = false;
  };
  std::vector<std::int16_t> block(2 * 16384);
  for (int b = 0; b < 3; ++b) StreamCallback(nullptr, block.data(), kBlockBytes, nullptr);

  EXPECT_EQ(between, 0);
  EXPECT_GE(after, 4);  // the keys were drawn
  Screen = nullptr;
  SDL_FreeSurface(surface);
  for (Oscillator *o : {Carrier, AmMod, FmMod, PmMod, Voice2}) delete o;
  ResetFakeSound();
}

// Where a sound server's graph pulls the frames, the block callback draws
// nothing, while keys change the traces block after block; the main thread
// draws instead, the picture the stream thread would have drawn, at most one
// every 40 ms, and only when the base fields changed.
class PulledStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFakeSound();
    CreateVoiceGraph();
    surface_ = SDL_CreateRGBSurface(SDL_SWSURFACE, kScreenWidth, kScreenHeight, 32, 0xFF0000, 0x00FF00, 0x0000FF, 0);
    ASSERT_NE(surface_, nullptr);
    Screen = surface_;
    bytes_ = static_cast<std::size_t>(surface_->pitch) * static_cast<std::size_t>(surface_->h);
  }
  void TearDown() override {
    Screen = nullptr;
    SDL_FreeSurface(surface_);
    for (Oscillator *o : {Carrier, AmMod, FmMod, PmMod, Voice2}) delete o;
    ResetFakeSound();
  }
  std::vector<std::uint8_t> Pixels() const {
    const auto *p = static_cast<const std::uint8_t *>(surface_->pixels);
    return {p, p + bytes_};
  }
  void Fill(std::uint8_t byte) { std::memset(surface_->pixels, byte, bytes_); }
  // Three blocks, a key now and then while the stream waits for the device.
  void PlayWithKeys() {
    int waits = 0;
    Fsound().onAwaitRoom = [&] {
      if (++waits % 16 == 0) HandleKey(waits % 32 == 0 ? 'd' : 'e', note_, note2_);
    };
    std::vector<std::int16_t> block(2 * 16384);
    for (int b = 0; b < 3; ++b) StreamCallback(nullptr, block.data(), kBlockBytes, nullptr);
    Fsound().onAwaitRoom = nullptr;
    ASSERT_GE(waits, 32);
  }
  // The picture the stream thread draws for the base fields as they stand:
  // after one of other fields, so that it is drawn whatever it drew before.
  std::vector<std::uint8_t> StreamThreadPicture() {
    Fsound().pulled = false;
    const BaseFields now = CurrentBaseFields();
    BaseFields other = now;
    other.of[4].Freq += 1.0f;
    std::int16_t frame[2];
    SetBaseFields(other);
    StreamCallback(nullptr, frame, 4, nullptr);
    SetBaseFields(now);
    Fill(0x5A);
    StreamCallback(nullptr, frame, 4, nullptr);
    Fsound().pulled = true;
    return Pixels();
  }

  SDL_Surface *surface_ = nullptr;
  std::size_t bytes_ = 0;
  int note_ = 58, note2_ = 64;
};

TEST_F(PulledStream, TheCallbackDrawsNothingAndTheMainThreadDrawsTheSamePicture) {
  Fsound().pulled = true;
  Fill(0x5A);
  PlayWithKeys();
  EXPECT_TRUE(Pixels() == std::vector<std::uint8_t>(bytes_, 0x5A)) << "drawn by the block callback";

  MainPicture picture;
  const auto t0 = MainPicture::Clock::now();
  const unsigned pictures = ScreenTurn.Pictures();
  EXPECT_EQ(picture.Update(nullptr, t0), -1);
  EXPECT_EQ(ScreenTurn.Pictures(), pictures + 1);
  const std::vector<std::uint8_t> mainThread = Pixels();
  EXPECT_TRUE(mainThread == StreamThreadPicture());
  EXPECT_FALSE(mainThread == std::vector<std::uint8_t>(bytes_, 0x5A));
}

TEST_F(PulledStream, TheMainThreadDrawsWhenTheFieldsChangedAtMostEvery40Ms) {
  using std::chrono::milliseconds;
  Fsound().pulled = true;
  MainPicture picture;
  const auto t0 = MainPicture::Clock::now();
  EXPECT_EQ(picture.Update(nullptr, t0), -1);  // the first picture, at once
  const unsigned first = ScreenTurn.Pictures();
  // Nothing changed: no picture, however long after.
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(10)), -1);
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(100)), -1);
  EXPECT_EQ(ScreenTurn.Pictures(), first);
  // A key 10 ms after the picture: held back for the 30 ms left.
  HandleKey('e', note_, note2_);
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(10)), 30);
  EXPECT_EQ(picture.Update(nullptr, t0 + std::chrono::microseconds(39500)), 1);
  EXPECT_EQ(ScreenTurn.Pictures(), first);
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(40)), -1);
  EXPECT_EQ(ScreenTurn.Pictures(), first + 1);
  const std::vector<std::uint8_t> drawn = Pixels();
  EXPECT_TRUE(drawn == StreamThreadPicture());
  // The stream thread drew one meanwhile (StreamThreadPicture): the main
  // thread's is drawn again, though the fields are as it drew them.
  Fill(0x5A);
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(200)), -1);
  EXPECT_TRUE(Pixels() == drawn);
  // Not pulled: the stream thread's to draw.
  Fsound().pulled = false;
  HandleKey('e', note_, note2_);
  const unsigned before = ScreenTurn.Pictures();
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(300)), -1);
  EXPECT_EQ(ScreenTurn.Pictures(), before);
  // No window: nothing.
  Fsound().pulled = true;
  Screen = nullptr;
  EXPECT_EQ(picture.Update(nullptr, t0 + milliseconds(400)), -1);
  EXPECT_EQ(ScreenTurn.Pictures(), before);
}

// Without a display SDL's driver shows nothing (dummy, what the program asks
// for then, or offscreen, where a display can't be reached): the window's
// surface exists, but no picture is drawn into it, on the stream thread or
// anywhere, while keys change the traces block after block. A picture would
// clear the surface first.
//
// Opens the window with `driver`, plays three blocks, and ends the process:
// status 0 when the surface was left as it was.
[[noreturn]] void PlayWithoutADisplay(const char *driver) {
  setenv("SDL_VIDEODRIVER", driver, 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  ResetFakeSound();
  CreateVoiceGraph();
  OpenWindow();
  SDL_Surface *const surface = SDL_GetVideoSurface();
  if (surface == nullptr) {
    std::fprintf(stderr, "no surface: %s\n", SDL_GetError());
    std::_Exit(2);
  }
  const auto bytes = static_cast<std::size_t>(surface->pitch) * static_cast<std::size_t>(surface->h);
  auto *pixels = static_cast<std::uint8_t *>(surface->pixels);
  std::memset(pixels, 0x5A, bytes);

  int waits = 0;
  int note = 58, note2 = 64;
  Fsound().onAwaitRoom = [&] {
    if (++waits % 16 == 0) HandleKey(waits % 32 == 0 ? 'd' : 'e', note, note2);
  };
  std::vector<std::int16_t> block(2 * 16384);
  for (int b = 0; b < 3; ++b) StreamCallback(nullptr, block.data(), kBlockBytes, nullptr);

  std::size_t touched = 0;
  for (std::size_t i = 0; i < bytes; ++i) touched += pixels[i] != 0x5A ? 1 : 0;
  std::fprintf(stderr, "%d keys typed, %zu bytes of the surface drawn\n", waits / 16, touched);
  std::_Exit(waits >= 32 && touched == 0 ? 0 : 1);
}

// Each driver in a process of its own, as the program has it: quitting SDL's
// video before the process ends leaks sdl12-compat's surface (1.2.60), which
// the AddressSanitizer build would report.
TEST(StreamCallbackWithoutADisplay, DrawsNoPicture) {
  for (const char *driver : {"dummy", "offscreen"}) {
    EXPECT_EXIT(PlayWithoutADisplay(driver), testing::ExitedWithCode(0), "") << driver;
  }
}

}  // namespace
