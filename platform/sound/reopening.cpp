#include "platform/sound/reopening.h"

namespace fsound {

bool Reopening::Move(int from, int to) {
  return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool Reopening::Ask() {
  Move(kFailed, kIdle);
  if (!Move(kIdle, kTrying)) return false;
  state_.notify_one();
  return true;
}

bool Reopening::TakeBack() { return Move(kSucceeded, kIdle); }

bool Reopening::WaitForTry() {
  for (;;) {
    const int state = state_.load(std::memory_order_acquire);
    if (state == kTrying) return true;
    if (state == kStopping) return false;
    state_.wait(state, std::memory_order_acquire);
  }
}

void Reopening::Done(bool back) { Move(kTrying, back ? kSucceeded : kFailed); }

void Reopening::Stop() {
  state_.store(kStopping, std::memory_order_release);
  state_.notify_all();
}

}  // namespace fsound
