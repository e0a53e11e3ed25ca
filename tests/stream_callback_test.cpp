// The block callback's order of work on the stream thread: a slice is
// computed right after the wait for the device, so that a key typed during
// the wait is in it, and a picture is drawn after a slice was handed over,
// while the device plays what it holds; never between the wait and the slice,
// where its drawing time would hold the key back and eat into the queue.
// And without a display, no picture at all.
#include "app/stream_callback.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/key_handler.h"
#include "display/display.h"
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
