#include "platform/wake/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

void SignalWakeFd(int fd) {
  if (fd < 0) return;
  const std::uint64_t one = 1;
  // Only a counter at its limit refuses, and it is readable then anyway.
  [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
}

void DrainWakeFd(int fd) {
  if (fd < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd, &count, sizeof count);
}

WakeFd::~WakeFd() {
  if (fd_ >= 0) close(fd_);
}

bool WakeFd::Open() {
  if (fd_ < 0) fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd_ >= 0;
}
