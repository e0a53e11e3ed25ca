#include "app/stream_callback.h"

#include "display/display.h"
#include "display/picture.h"
#include "synth/audio_pass.h"
#include "synth/graph.h"

namespace {

// The picture is a function of the base fields alone. Compared as values:
// the floor makes every zero a plus zero, and a NaN can't be keyed in.
// What the block callback keeps between slices and blocks, on the stream
// thread alone: the picture now in Screen, and how long nothing changed.
struct Picture {
  bool drawn = false;
  BaseFields fields{};
  int framesSince = kPictureFrames;  // frames fed since it was drawn
  unsigned serial = 0;               // ScreenTurn.Pictures() as it left it
};
Picture picture;

struct Activity {
  BaseFields fields{};
  int quietFrames = 0;  // frames fed since the base fields last changed
};
Activity activity;

// Clearing and drawing again with the same base fields gives the same
// pixels, so a picture is drawn only when they changed, or when the main
// thread drew one since. They are taken up before the drawing pass: a key
// during the pass leads to one more picture.
void DrawIfChanged() {
  if (Screen == nullptr) return;
  const BaseFields fields = TakeUpBaseFields();
  if (picture.drawn && fields == picture.fields && picture.serial == ScreenTurn.Pictures()) return;
  if (!ScreenTurn.BeginDrawing()) return;  // being shown: drawn at the next chance
  const bool drawn = DrawPicture(fields);
  const unsigned serial = ScreenTurn.EndDrawing();
  if (drawn) picture = {true, fields, 0, serial};
}

// Hands each slice to the device as soon as it is computed, and lets the
// window follow a key within the block. The wait for the device comes just
// before a slice is computed, so that a key made meanwhile is in it; a
// picture is drawn just after a slice was handed over, while the device plays
// what it holds, never between the wait and the slice.
class DeviceSink final : public SliceSink {
 public:
  DeviceSink(FSOUND_STREAM* stream, bool draws) : stream_(stream), draws_(draws) {}

  int NextSlice() override {
    const int wanted = FSOUND_Stream_AwaitRoom(stream_);
    const BaseFields& fields = TakeUpBaseFields();
    if (fields != activity.fields) {
      activity = {fields, 0};
    }
    // A graph that pulls asks for a cycle's worth at a time.
    if (wanted > 0) return wanted;
    return activity.quietFrames < kIdleAfterFrames ? kSliceFrames : kIdleSliceFrames;
  }

  void Take(const void* frames, int count) override {
    FSOUND_Stream_Feed(stream_, frames, count);
    if (activity.quietFrames < kIdleAfterFrames) activity.quietFrames += count;
    if (picture.framesSince < kPictureFrames) picture.framesSince += count;
    if (draws_ && picture.framesSince >= kPictureFrames) DrawIfChanged();
  }

 private:
  FSOUND_STREAM* stream_;
  bool draws_;
};

}  // namespace

signed char StreamCallback(FSOUND_STREAM* stream, void* block, int length, void*) {
  // Pulled by a sound server's graph, on its real-time thread: sound alone,
  // and the main thread draws (main_picture.h).
  const bool draws = !FSOUND_Stream_Pulled(stream);
  DeviceSink sink(stream, draws);
  AudioPass(block, length, sink);
  if (draws) DrawIfChanged();
  return 1;
}
