/*
 * Lets the drawing thread and the showing thread take turns with Screen through one atomic state:
 * Free or Ready may become Drawing or Showing, Drawing ends as Ready, Showing as Free, and Gone is
 * final; each completed picture bumps a count and signals the wake descriptor.
 */
#include "display/picture.h"

ScreenTurns ScreenTurn;

void ScreenTurns::Open() { ready_.Open(); }

bool ScreenTurns::BeginDrawing() {
  int state = state_.load(std::memory_order_relaxed);
  // A failed weak exchange reloads state, so the loop ends once another turn or Gone holds it.
  while (state == kFree || state == kReady) {
    if (state_.compare_exchange_weak(state, kDrawing, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

unsigned ScreenTurns::EndDrawing() {
  const unsigned pictures = pictures_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The window may have gone meanwhile (Close): it stays gone.
  int drawing = kDrawing;
  // Only Drawing becomes Ready, so Close's Gone is never overwritten.
  if (state_.compare_exchange_strong(drawing, kReady, std::memory_order_release, std::memory_order_relaxed)) {
    ready_.Signal();
  }
  return pictures;
}

ScreenTurns::Turn ScreenTurns::BeginShowing() {
  ready_.Drain();
  int state = state_.load(std::memory_order_relaxed);
  while (state == kFree || state == kReady) {
    if (state_.compare_exchange_weak(state, kShowing, std::memory_order_acquire, std::memory_order_relaxed)) {
      // On success state still holds the value replaced.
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
