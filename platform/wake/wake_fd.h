// A descriptor that one thread makes readable to wake another thread's poll:
// an eventfd, non-blocking and closed on exec. Signalling never waits and
// never fails in a way the signaller must handle; draining makes it
// unreadable again until the next signal. Several signals before a drain wake
// the poll once.
#pragma once

// Makes `fd` readable. For any thread, a signal handler included.
void SignalWakeFd(int fd);
// Makes `fd` unreadable again. For the thread that polls it. Does nothing
// for a negative descriptor.
void DrainWakeFd(int fd);

class WakeFd {
 public:
  WakeFd() = default;
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Makes the descriptor, once; false when it can't be had. Not at
  // construction: a global's constructor runs before main has opened the
  // closed standard descriptors, and would take one of them.
  bool Open();
  // The descriptor to poll, -1 before Open or when it failed.
  int Fd() const { return fd_; }
  void Signal() const { SignalWakeFd(fd_); }
  void Drain() const { DrainWakeFd(fd_); }

 private:
  int fd_ = -1;
};
