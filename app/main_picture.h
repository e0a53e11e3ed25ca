// The picture drawn on the main thread, where the stream's block callback
// must do nothing but sound (FSOUND_Stream_Pulled): after the keys, whenever
// the base fields the main thread itself wrote differ from the picture's, at
// most one picture every kPictureFrames' worth of time. It is drawn with the
// drawing turn (picture.h), as the stream thread draws one, and shown at the
// main thread's next look at the window (ServiceWindow).
#pragma once

#include <chrono>
#include <optional>

#include "platform/sound/fsound.h"
#include "synth/graph.h"

class MainPicture {
 public:
  using Clock = std::chrono::steady_clock;

  // Draws the picture of the base fields into Screen when the stream is
  // pulled and a picture is due. Gives how long the main thread may wait
  // before it calls again, in milliseconds: -1, for as long as it likes,
  // unless a picture is held back. Does nothing without a window.
  int Update(FSOUND_STREAM* stream, Clock::time_point now);

 private:
  bool drawn_ = false;  // the surface holds the picture of fields_
  BaseFields fields_{};
  unsigned serial_ = 0;  // ScreenTurn.Pictures() as it left it
  std::optional<Clock::time_point> last_;  // when the last picture was drawn
};
