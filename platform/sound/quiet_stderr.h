// Keeps what libraries print by themselves off the console: while a
// QuietStderr lives, standard error (descriptor 2) goes to /dev/null. Meant
// for the short calls that open a device, where plugins and the libraries
// under them (libjack, say) write their own diagnostics.
//
// Any thread may make one. Those that overlap, on any threads, share one
// redirection: the first made points descriptor 2 at /dev/null, the last gone
// puts the saved one back. Whatever any thread writes to standard error in
// between is lost, a sanitizer's report included. Takes a lock and makes
// system calls: not for the audio path.
#pragma once

namespace fsound {

class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

}  // namespace fsound
