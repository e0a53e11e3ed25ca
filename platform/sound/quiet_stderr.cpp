#include "platform/sound/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace fsound {
namespace {

struct Redirection {
  std::mutex lock;
  int users = 0;
  int saved = -1;  // the real standard error while redirected; -1 when it couldn't be
};

Redirection& State() {
  static Redirection redirection;
  return redirection;
}

}  // namespace

QuietStderr::QuietStderr() {
  Redirection& r = State();
  const std::lock_guard<std::mutex> hold(r.lock);
  if (r.users++ > 0) return;
  std::fflush(stderr);
  r.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (r.saved < 0) return;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
    close(r.saved);
    r.saved = -1;
  }
  if (null >= 0) close(null);
}

QuietStderr::~QuietStderr() {
  Redirection& r = State();
  const std::lock_guard<std::mutex> hold(r.lock);
  if (--r.users > 0 || r.saved < 0) return;
  std::fflush(stderr);
  dup2(r.saved, STDERR_FILENO);
  close(r.saved);
  r.saved = -1;
}

}  // namespace fsound
