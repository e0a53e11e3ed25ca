// Screen is drawn on the stream thread, or on the main thread where the
// stream's block callback must do nothing but sound, and shown on the main
// thread, which makes every other SDL video call once the window is open (a
// picture only locks the surface and maps a colour, which touch nothing but
// the surface). The turns are taken without a lock, and no thread ever waits
// for another: the stream thread leaves a picture out while the main thread
// is showing the last one (and draws it at its next chance), and the main
// thread leaves the surface alone while a picture is being drawn (it answers
// the window's events meanwhile, and is woken when the picture is done). A
// picture not yet shown is simply drawn over by the next. The main thread
// that draws takes the drawing turn as the stream thread does, and shows
// the picture at its next look at the window.
#pragma once

#include <atomic>

#include "platform/wake/wake_fd.h"

class ScreenTurns {
 public:
  ScreenTurns() = default;
  ScreenTurns(const ScreenTurns&) = delete;
  ScreenTurns& operator=(const ScreenTurns&) = delete;

  // The thread that draws. False when the main thread is showing a picture
  // now, another picture is being drawn, or the window is gone: leave the
  // picture out.
  bool BeginDrawing();
  // The picture is complete: it is to be shown, and the main thread is woken;
  // unless the window went meanwhile. Gives Pictures() as this one left it.
  unsigned EndDrawing();
  // Pictures completed so far: a thread that finds the count where its own
  // last EndDrawing left it knows that the surface still holds its picture.
  unsigned Pictures() const { return pictures_.load(std::memory_order_relaxed); }
  // The window is gone (Close): no picture is drawn any more.
  bool Gone() const { return state_.load(std::memory_order_relaxed) == kGone; }

  // Main thread, once, before the stream thread draws: makes the descriptor
  // ReadyFd gives. Not at construction: the standard descriptors may not be
  // open yet then.
  void Open();
  // Readable when a picture was completed; BeginShowing clears it.
  int ReadyFd() const { return ready_.Fd(); }
  enum class Turn {
    Fresh,  // a new picture is in the surface, not yet shown
    Same,   // the surface holds the picture shown last
    None,   // a picture is being drawn, or the window is gone: not now
  };
  Turn BeginShowing();
  void EndShowing();
  // The window is gone: no picture is drawn any more, nor one being drawn
  // shown. At any turn, a picture being drawn included.
  void Close();

 private:
  enum State : int { kFree, kDrawing, kReady, kShowing, kGone };
  std::atomic<int> state_{kFree};
  std::atomic<unsigned> pictures_{0};
  WakeFd ready_;
};

// The turns for Screen.
extern ScreenTurns ScreenTurn;
