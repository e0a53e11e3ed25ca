#include "app/main_picture.h"

#include "app/stream_callback.h"
#include "display/display.h"
#include "display/picture.h"

namespace {

// The time kPictureFrames play for, 40 ms.
constexpr std::chrono::microseconds kPictureInterval{kPictureFrames * 1'000'000LL /
                                                     static_cast<long long>(kStepRate)};

// A wait in whole milliseconds, rounded up so that the picture is due when it ends.
int CeilMs(MainPicture::Clock::duration wait) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

}  // namespace

int MainPicture::Update(FSOUND_STREAM* stream, Clock::time_point now) {
  if (Screen == nullptr || ScreenTurn.Gone()) return -1;
  if (!FSOUND_Stream_Pulled(stream)) {
    // The stream thread draws; should it stop, the picture is drawn afresh here.
    drawn_ = false;
    return -1;
  }
  const BaseFields fields = CurrentBaseFields();
  if (drawn_ && fields == fields_ && serial_ == ScreenTurn.Pictures()) return -1;
  if (last_ && now - *last_ < kPictureInterval) return CeilMs(*last_ + kPictureInterval - now);
  // Refused only while the stream thread finishes a picture of its own.
  if (!ScreenTurn.BeginDrawing()) return CeilMs(kPictureInterval);
  const bool drawn = DrawPicture(fields);
  const unsigned serial = ScreenTurn.EndDrawing();
  last_ = now;
  if (!drawn) return CeilMs(kPictureInterval);
  drawn_ = true;
  fields_ = fields;
  serial_ = serial;
  return -1;
}
