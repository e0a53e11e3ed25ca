#include "platform/x11/x11_guard.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>

namespace {

Display* guarded = nullptr;
Window watched = 0;
std::atomic<bool> lost{false};

// Protocol errors: a window or drawable that no longer exists means the
// window was destroyed under us; anything else is ignored, quietly.
int OnError(Display*, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) lost.store(true);
  return 0;
}

// The connection broke. Returning from both handlers leaves the connection
// marked dead: every later call on it returns at once, and Xlib doesn't exit.
int OnIoError(Display*) {
  lost.store(true);
  return 0;
}
void OnIoErrorExit(Display*, void*) { lost.store(true); }

}  // namespace

int GuardSdlX11Window() {
  char driver[32] = {};
  if (SDL_VideoDriverName(driver, sizeof driver) == nullptr || std::strcmp(driver, "x11") != 0) return -1;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWMInfo(&info) <= 0 || info.info.x11.display == nullptr) return -1;
  guarded = info.info.x11.display;
  watched = info.info.x11.window;
  XSetErrorHandler(OnError);
  XSetIOErrorHandler(OnIoError);
  XSetIOErrorExitHandler(guarded, OnIoErrorExit, nullptr);
  return ConnectionNumber(guarded);
}

void CheckX11Window() {
  if (guarded == nullptr || lost.load()) return;
  XWindowAttributes attributes;
  XGetWindowAttributes(guarded, watched, &attributes);
}

bool X11WindowLost() { return lost.load(); }
