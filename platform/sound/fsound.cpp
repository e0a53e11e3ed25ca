// The sound layer's operations over the output backends and the stream (see
// stream.h for how the stream is paced).
#include "platform/sound/fsound.h"

#include <memory>

#include "platform/sound/clock.h"
#include "platform/sound/output.h"
#include "platform/sound/stream.h"

// The handle Create returns and the callback receives: Create fills the first three fields, Play
// makes the Stream, and an empty `stream` is what Feed, AwaitRoom, GetNoticeFd and Pulled take for
// a stream not playing.
struct FSOUND_STREAM {
  FSOUND_STREAMCALLBACK callback = nullptr;
  int length = 0;
  void* userData = nullptr;
  std::unique_ptr<fsound::Stream> stream;  // made when it is played
};

namespace fsound {
namespace {

constexpr float kVersion = 3.74f;

// All the layer's state, one per process: the driver index counts into the list of the output type
// in force, so changing the type resets it to 0, and `playing` is the one stream Play allows at a
// time.
struct Layer {
  int outputType = FSOUND_OUTPUT_ALSA;
  int driver = 0;
  std::unique_ptr<Output> output;  // made when first needed for the type in force
  std::unique_ptr<Clock> clock;
  bool initialised = false;
  int mixRate = 0;
  int lastError = FMOD_ERR_NONE;
  FSOUND_STREAM* playing = nullptr;
};

Layer& State() {
  static Layer layer;
  return layer;
}

Output& CurrentOutput() {
  Layer& s = State();
  // Any type but ALSA gets the no-sound backend; SetOutput lets only those two through.
  if (!s.output) s.output = s.outputType == FSOUND_OUTPUT_ALSA ? MakeAlsaOutput() : MakeNoSoundOutput();
  return *s.output;
}

// Records the code for FSOUND_GetError and returns false, so a signed char operation can return it
// as its 0.
bool Fail(int code) {
  State().lastError = code;
  return false;
}

// The block function handed to each Stream: `context` is the FSOUND_STREAM passed in Play, and a
// non-zero callback result keeps the stream going.
bool CallBlock(void* context, void* block, int length) {
  auto* stream = static_cast<FSOUND_STREAM*>(context);
  return stream->callback(stream, block, length, stream->userData) != 0;
}

}  // namespace
}  // namespace fsound

using fsound::Fail;
using fsound::State;

float FSOUND_GetVersion() { return fsound::kVersion; }

signed char FSOUND_SetOutput(int outputType) {
  auto& s = State();
  if (s.initialised) return Fail(FMOD_ERR_BUSY);
  if (outputType != FSOUND_OUTPUT_NOSOUND && outputType != FSOUND_OUTPUT_ALSA) {
    return Fail(FMOD_ERR_INVALID_PARAM);
  }
  // Dropping the backend makes CurrentOutput build the new type's, with its own driver list;
  // choosing the same type keeps the driver already chosen.
  if (outputType != s.outputType) {
    s.outputType = outputType;
    s.output.reset();
    s.driver = 0;
  }
  return true;
}

int FSOUND_GetOutput() { return State().outputType; }

int FSOUND_GetNumDrivers() { return static_cast<int>(fsound::CurrentOutput().Drivers().size()); }

const char* FSOUND_GetDriverName(int driver) {
  const auto& drivers = fsound::CurrentOutput().Drivers();
  if (driver < 0 || driver >= static_cast<int>(drivers.size())) {
    Fail(FMOD_ERR_INVALID_PARAM);
    return nullptr;
  }
  return drivers[static_cast<std::size_t>(driver)].c_str();
}

signed char FSOUND_SetDriver(int driver) {
  auto& s = State();
  if (s.initialised) return Fail(FMOD_ERR_BUSY);
  if (driver < 0 || driver >= FSOUND_GetNumDrivers()) return Fail(FMOD_ERR_INVALID_PARAM);
  s.driver = driver;
  return true;
}

// The channel count and flags are not used; a success leaves lastError as it was.
signed char FSOUND_Init(int mixRate, int, unsigned int) {
  auto& s = State();
  if (s.initialised) return Fail(FMOD_ERR_BUSY);
  if (mixRate <= 0) return Fail(FMOD_ERR_INVALID_PARAM);
  if (!fsound::CurrentOutput().Open(s.driver, mixRate, fsound::kStreamFrames)) return Fail(FMOD_ERR_INIT);
  s.initialised = true;
  s.mixRate = mixRate;
  return true;
}

int FSOUND_GetError() { return State().lastError; }

FSOUND_STREAM* FSOUND_Stream_Create(FSOUND_STREAMCALLBACK callback, int length, unsigned int mode,
                                    int sampleRate, void* userData) {
  auto& s = State();
  if (!s.initialised) {
    Fail(FMOD_ERR_UNINITIALIZED);
    return nullptr;
  }
  // 4 bytes is one frame of 16-bit stereo; the rate must match the rate the device was opened at.
  if (callback == nullptr || length < 4 || mode != FSOUND_STREAM_16BIT_STEREO || sampleRate != s.mixRate) {
    Fail(FMOD_ERR_INVALID_PARAM);
    return nullptr;
  }
  // Streams live until the process ends; there is no operation to free one.
  auto* stream = new FSOUND_STREAM;
  stream->callback = callback;
  stream->length = length;
  stream->userData = userData;
  return stream;
}

int FSOUND_Stream_Play(int channel, FSOUND_STREAM* stream) {
  auto& s = State();
  if (stream == nullptr) {
    Fail(FMOD_ERR_INVALID_PARAM);
    return -1;
  }
  if (s.playing != nullptr) {
    Fail(FMOD_ERR_CHANNEL_ALLOC);
    return -1;
  }
  // One clock, made at the first Play and kept for every stream after.
  if (!s.clock) s.clock = fsound::MakeMonotonicClock();
  stream->stream = std::make_unique<fsound::Stream>(fsound::CurrentOutput(), *s.clock, s.mixRate, stream->length,
                                                    fsound::CallBlock, stream, /*realtime=*/true);
  // A stream that fails to start is dropped, so Feed and AwaitRoom then do nothing with it.
  if (!stream->stream->Start()) {
    stream->stream.reset();
    Fail(FMOD_ERR_PLAY);
    return -1;
  }
  s.playing = stream;
  // -1 or any other negative channel returns 0.
  return channel < 0 ? 0 : channel;
}

void FSOUND_Stream_Feed(FSOUND_STREAM* stream, const void* frames, int count) {
  if (stream != nullptr && stream->stream) stream->stream->Hand(frames, count);
}

void FSOUND_Stream_AwaitRoom(FSOUND_STREAM* stream) {
  if (stream != nullptr && stream->stream) stream->stream->AwaitRoom();
}

bool FSOUND_Stream_Pulled(FSOUND_STREAM* stream) {
  // Every output pushes from the stream's own thread so far.
  return stream != nullptr && stream->stream && false;
}

int FSOUND_Stream_GetNoticeFd(FSOUND_STREAM* stream) {
  return stream != nullptr && stream->stream ? stream->stream->NoticeFd() : -1;
}

// Blocks and the device-loss counts come from the stream, underruns from the output; all zero when
// nothing plays.
FSOUND_StreamStats FSOUND_Stream_GetStats() {
  const FSOUND_STREAM* playing = State().playing;
  if (playing == nullptr || !playing->stream) return {};
  const fsound::StreamCounters c = playing->stream->Counters();
  const fsound::Output* output = State().output.get();
  return {c.blocks, output != nullptr ? output->Underruns() : 0, c.deviceLost, c.late,
          c.losses, c.recoveries, c.lead};
}
