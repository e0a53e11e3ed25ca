// The guard of SDL's X connection against an X server of the test's own
// (Xvfb): a protocol error about some other resource leaves the window alone;
// the window destroyed by another client is lost.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/x11_guard.h"

extern char** environ;

namespace {

// An Xvfb on a display number it picks itself (-displayfd), ended with the
// object.
class Xvfb {
 public:
  Xvfb() {
    int announce[2];
    if (pipe(announce) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, announce[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string fd = std::to_string(announce[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd, "-screen", "0", "640x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(announce[1]);
    // The display number and a newline, once it accepts connections.
    std::string number;
    pollfd ready{announce[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&ready, 1, 30000) > 0 && read(announce[0], &c, 1) == 1 && c != '\n') number += c;
    close(announce[0]);
    if (c == '\n') display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Empty when it didn't start.
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(X11Guard, OnlyTheWindowsOwnErrorsLoseIt) {
  // Ended at exit too: Xlib's handler of an error it was left with exits.
  static Xvfb server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", server.Display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << SDL_GetError();
  ASSERT_NE(SDL_SetVideoMode(64, 64, 32, SDL_ANYFORMAT), nullptr) << SDL_GetError();
  ASSERT_GE(GuardSdlX11Window(), 0);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_GT(SDL_GetWMInfo(&info), 0);
  Display* const connection = info.info.x11.display;
  const Window window = info.info.x11.window;

  // Requests on the guarded connection about resources that don't exist:
  // an id of the connection's own that names nothing yet.
  const std::vector<std::pair<const char*, std::function<void(XID)>>> requests{
      {"BadWindow", [&](XID none) { XMapWindow(connection, none); }},
      {"BadWindow, asked with a reply", [&](XID none) {
         XWindowAttributes attributes;
         XGetWindowAttributes(connection, none, &attributes);
       }},
      {"BadDrawable", [&](XID none) {
         Window root;
         int x, y;
         unsigned width, height, border, depth;
         XGetGeometry(connection, none, &root, &x, &y, &width, &height, &border, &depth);
       }},
  };
  for (const auto& [error, request] : requests) {
    request(XAllocID(connection));
    XSync(connection, False);
    EXPECT_FALSE(X11WindowLost()) << error;
  }
  CheckX11Window();
  EXPECT_FALSE(X11WindowLost()) << "the window is still there";

  Display* const other = XOpenDisplay(server.Display().c_str());
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, window);
  XSync(other, False);
  XCloseDisplay(other);
  CheckX11Window();
  EXPECT_TRUE(X11WindowLost());
  // No SDL_Quit: SDL would destroy the window again, and Xlib's handler for
  // that error ends the process.
}

}  // namespace
