#include "display/window.h"

#include <SDL.h>

#include <cstring>

#include "display/display.h"
#include "display/picture.h"
#include "platform/x11/x11_guard.h"

namespace {

int eventsFd = -1;
bool lost = false;

// SDL's video drivers that show nothing: dummy, which the program asks for
// without a display, and offscreen.
bool ShowsNothing(const char* driver) {
  return std::strcmp(driver, "dummy") == 0 || std::strcmp(driver, "offscreen") == 0;
}

}  // namespace

void OpenWindow() {
  SDL_Init(SDL_INIT_VIDEO);
  Screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, 0, SDL_ANYFORMAT);
  // The drawing needs four bytes a pixel: a shallower surface is opened
  // again at 32 bits.
  if (Screen != nullptr && Screen->format->BytesPerPixel != 4) {
    Screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, 32, SDL_ANYFORMAT);
  }
  if (Screen != nullptr && Screen->format->BytesPerPixel != 4) Screen = nullptr;
  // A picture no one sees would cost the stream thread a drawing pass for
  // every change.
  char driver[32] = {};
  if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || ShowsNothing(driver)) Screen = nullptr;
  if (Screen == nullptr) return;
  PreparePictureMemory();
  ScreenTurn.Open();
  SDL_WM_SetCaption("fivesine", "fivesine");
  eventsFd = GuardSdlX11Window();
}

int WindowReadyFd() { return Screen != nullptr && !lost ? ScreenTurn.ReadyFd() : -1; }

int WindowEventsFd() { return !lost ? eventsFd : -1; }

int WindowServiceIntervalMs() {
  if (Screen == nullptr || lost) return -1;
  // Showing a picture and checking the window wait for the X server, and
  // Xlib reads whatever events come meanwhile into its own queue.
  if (eventsFd >= 0) return X11EventsWaiting() ? 0 : -1;
  return 250;
}

WindowNews ServiceWindow() {
  if (Screen == nullptr || lost) return WindowNews::None;
  // While a picture is being drawn the surface is the stream thread's: the
  // window's events are taken in all the same, and the picture is shown once
  // ReadyFd says it is done. Left unread, they would keep the main thread's
  // poll returning at once for as long as the drawing takes. Taking them in
  // touches neither the surface's pixels nor anything the drawing uses:
  // sdl12-compat's event pump presents the surface only after updates of
  // part of it or from another thread, which this program never makes.
  const ScreenTurns::Turn turn = ScreenTurn.BeginShowing();
  const bool showing = turn != ScreenTurns::Turn::None;
  if (turn == ScreenTurns::Turn::Fresh) SDL_Flip(Screen);
  bool events = false;
  bool exposed = false;
  SDL_Event event;
  while (!X11WindowLost() && SDL_PollEvent(&event) != 0) {
    events = true;
    if (event.type == SDL_VIDEOEXPOSE) exposed = true;
  }
  // Uncovered: the picture is shown again (one being drawn is shown when done).
  if (showing && exposed && !X11WindowLost()) SDL_Flip(Screen);
  // Another client may have destroyed the window: nothing says so but an
  // error on the next call about it.
  if (events) CheckX11Window();
  if (X11WindowLost()) {
    lost = true;
    ScreenTurn.Close();
    return WindowNews::Lost;
  }
  if (showing) ScreenTurn.EndShowing();
  return WindowNews::None;
}
