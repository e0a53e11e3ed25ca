#include "app/key_loop.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "app/key_handler.h"
#include "app/main_picture.h"
#include "display/window.h"
#include "platform/console/keys.h"
#include "platform/wake/wake_fd.h"

namespace {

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

// The sooner of two poll timeouts in milliseconds, -1 being none.
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace

void KeyLoop(FSOUND_STREAM* stream) {
  int Note = 58;
  int Note2 = 64;
  DeviceNews device;
  const int notice = FSOUND_Stream_GetNoticeFd(stream);
  // Drawn here only where the stream's block callback must not draw.
  MainPicture picture;
  int pictureMs = picture.Update(stream, MainPicture::Clock::now());  // the first one
  for (;;) {
    // Output goes out a whole block at a time, before every wait.
    std::fflush(stdout);
    const ConsoleKeyPoll keys = ConsoleKeyWait();
    // poll leaves out negative descriptors; with none at all and no timeout
    // it waits for a signal.
    std::array<pollfd, 4> fds{{{keys.fd, POLLIN, 0},
                               {WindowReadyFd(), POLLIN, 0},
                               {WindowEventsFd(), POLLIN, 0},
                               {notice, POLLIN, 0}}};
    const int timeoutMs = Sooner(Sooner(keys.timeoutMs, pictureMs), WindowServiceIntervalMs());
    const int ready = poll(fds.data(), fds.size(), timeoutMs);
    // A signal (EINTR) only leads to another look at everything.
    const bool readable = ready > 0 && fds[0].revents != 0;
    for (int code = ConsoleTakeKey(readable); code >= 0; code = ConsoleTakeKey(false)) {
      HandleKey(static_cast<signed char>(code), Note, Note2);
    }
    pictureMs = picture.Update(stream, MainPicture::Clock::now());
    if (ServiceWindow() == WindowNews::Lost) std::printf("The window was lost; playing on without it.\n");
    DrainWakeFd(notice);
    device.Report();
  }
}
