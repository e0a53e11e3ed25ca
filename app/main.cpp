// fivesine: five sine oscillators played from the console, drawn in a window.
//
// Start-up: sound set-up and menus, window, console, oscillators, stream;
// then the main thread's endless key loop. The stream thread does the rest.
#include <SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/key_handler.h"
#include "app/stream_callback.h"
#include "display/window.h"
#include "platform/console/console.h"
#include "platform/sound/fsound.h"
#include "platform/wake/wake_fd.h"
#include "sound/sound_setup.h"
#include "synth/graph.h"

namespace {

// SDL is told how to behave here before it starts: the terminal's own signal
// handlers must stay in charge (SDL's would swallow SIGINT and SIGTERM into
// an event nobody reads), the window is presented by the software renderer,
// and without a display SDL keeps quiet instead of probing for one.
void PrepareSdl() {
  setenv("SDL_NO_SIGNAL_HANDLERS", "1", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
  }
}

[[noreturn]] void FailSound() {
  PrintSoundError();
  std::exit(1);
}

// Says on the console what became of the sound device, each change once, in
// the order they came: lost, back, lost again...
class DeviceNews {
 public:
  void Report() {
    const FSOUND_StreamStats stats = FSOUND_Stream_GetStats();
    while (losses_ < stats.losses || recoveries_ < stats.recoveries) {
      if (losses_ == recoveries_) {
        std::printf("The sound device was lost; playing on without it.\n");
        ++losses_;
      } else {
        std::printf("The sound device is back.\n");
        ++recoveries_;
      }
    }
  }

 private:
  std::uint64_t losses_ = 0;
  std::uint64_t recoveries_ = 0;
};

// Waits for a key and applies it, for ever. Meanwhile shows the pictures the
// stream thread draws, answers the window, and reports what became of the
// sound device and the window.
[[noreturn]] void KeyLoop(FSOUND_STREAM* stream) {
  int Note = 58;
  int Note2 = 64;
  DeviceNews device;
  const int notice = FSOUND_Stream_GetNoticeFd(stream);
  for (;;) {
    const int others[] = {WindowReadyFd(), WindowEventsFd(), notice};
    if (ConsoleWaitKeyOr(others, WindowServiceIntervalMs())) {
      const int code = ConsoleReadKey();
      if (code != kConsoleEof) HandleKey(static_cast<signed char>(code), Note, Note2);
      continue;
    }
    if (ServiceWindow() == WindowNews::Lost) std::printf("The window was lost; playing on without it.\n");
    DrainWakeFd(notice);
    device.Report();
  }
}

}  // namespace

int main(int, char**) {
  OpenClosedStandardDescriptors();
  // Output goes out a whole block at a time: the console layer flushes it
  // before every wait for a key, and exit flushes the rest.
  static char outBuffer[1 << 14];
  std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

  ConsoleInit();
  PrepareSdl();
  if (SDL_Init(SDL_INIT_NOPARACHUTE) < 0) {
    std::fprintf(stderr, "%s: %s\n", "WinMain() error", SDL_GetError());
    std::exit(0);
  }
  std::atexit(SDL_Quit);

  if (!SoundSetup()) std::exit(1);
  OpenWindow();

  std::fflush(stdout);
  // Without TERM, clear complains on stderr; only the program's own texts
  // belong on the console.
  [[maybe_unused]] const int cleared = std::system("clear 2>/dev/null");
  std::printf("aqzs edrftg yhujik our modifier les trucs \n");
  std::printf("wxcvbn,; pour les notes (foireuxmaismarche)\n");

  CreateVoiceGraph();
  FSOUND_STREAM* const stream =
      FSOUND_Stream_Create(StreamCallback, kBlockBytes, FSOUND_STREAM_16BIT_STEREO, kMixRate, Carrier);
  if (stream == nullptr) FailSound();
  if (FSOUND_Stream_Play(0, stream) == -1) FailSound();
  KeyLoop(stream);
}
