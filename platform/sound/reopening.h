// The reopening of a lost device, where the stream thread and the reopening
// thread meet. The stream thread asks for a try and takes the device back
// when one succeeded; the reopening thread waits for a try, makes it and says
// how it went; Stop, from any thread, ends it for good.
//
//   idle -> trying -> succeeded | failed -> idle;  anything -> stopping
//
// Every transition is one compare-and-swap from the state it leaves, so none
// overwrites another made meanwhile: stopping, once there, is final.
#pragma once

#include <atomic>

namespace fsound {

class Reopening {
 public:
  enum State : int { kIdle, kTrying, kSucceeded, kFailed, kStopping };

  // Stream thread. A try that failed is forgotten; then a try is asked for
  // if none is under way. False when one is under way, or stopping.
  bool Ask();
  // Stream thread. True, once, when a try succeeded: the device is back and
  // the stream's again.
  bool TakeBack();

  // Reopening thread. Waits until a try is asked for (true) or stopping
  // (false).
  bool WaitForTry();
  // Reopening thread. How the try went; nothing when it was stopped meanwhile.
  void Done(bool back);

  // Any thread, any number of times: wakes the reopening thread to end.
  void Stop();

  State Now() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

 private:
  bool Move(int from, int to);

  std::atomic<int> state_{kIdle};
};

}  // namespace fsound
