#include "display/picture.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

ScreenTurns ScreenTurn;

void ScreenTurns::Open() {
  if (ready_ < 0) ready_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ScreenTurns::~ScreenTurns() {
  if (ready_ >= 0) close(ready_);
}

bool ScreenTurns::BeginDrawing() {
  int state = state_.load(std::memory_order_relaxed);
  while (state == kFree || state == kReady) {
    if (state_.compare_exchange_weak(state, kDrawing, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

void ScreenTurns::EndDrawing() {
  state_.store(kReady, std::memory_order_release);
  if (ready_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(ready_, &one, sizeof one);
  }
}

ScreenTurns::Turn ScreenTurns::BeginShowing() {
  if (ready_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(ready_, &count, sizeof count);
  }
  int state = state_.load(std::memory_order_relaxed);
  while (state == kFree || state == kReady) {
    if (state_.compare_exchange_weak(state, kShowing, std::memory_order_acquire, std::memory_order_relaxed)) {
      return state == kReady ? Turn::Fresh : Turn::Same;
    }
  }
  return Turn::None;
}

void ScreenTurns::EndShowing() {
  int showing = kShowing;
  state_.compare_exchange_strong(showing, kFree, std::memory_order_release, std::memory_order_relaxed);
}

void ScreenTurns::Close() { state_.store(kGone, std::memory_order_release); }
