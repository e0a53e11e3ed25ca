// The sound layer's operations over the output backends and the stream (see
// stream.h for how the stream is paced).
#include "platform/sound/fsound.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sound/clock.h"
#include "platform/sound/graph_output.h"
#include "platform/sound/output.h"
#include "platform/sound/pipewire_sinks.h"
#include "platform/sound/pull_stream.h"
#include "platform/sound/stream.h"

struct FSOUND_STREAM {
  FSOUND_STREAMCALLBACK callback = nullptr;
  int length = 0;
  void* userData = nullptr;
  std::unique_ptr<fsound::Stream> stream;  // made when it is played, pushing to a device
  std::unique_ptr<fsound::PullStream> pulled;  // or pulled by a graph
};

namespace fsound {
namespace {

constexpr float kVersion = 3.74f;

// How long the driver menu waits for a PipeWire server to list its sinks: a
// server answers within milliseconds; one that hangs leaves ALSA's list alone.
constexpr int kPipeWireListingMs = 2000;

// The driver menu of the output type in force: for ALSA, the sinks of the
// PipeWire server the session speaks to (its default first), then ALSA's own
// devices, so that 1 then 1 plays to the desktop's default sink where there
// is one; for no sound, the output's drivers alone.
struct DriverList {
  std::vector<PipeWireSink> sinks;
  std::vector<std::string> names;  // the menu's texts: the sinks', then the output's drivers
};

// What a driver index of the menu names: the `index`th PipeWire sink, or the
// output's `index`th driver.
struct Driver {
  bool pipeWireSink;
  int index;
};

struct Layer {
  int outputType = FSOUND_OUTPUT_ALSA;
  int driver = 0;
  std::unique_ptr<Output> output;  // made when first needed for the type in force
  std::unique_ptr<GraphOutput> graph;  // opened in place of it for a PipeWire sink
  std::optional<DriverList> drivers;  // listed when first needed for the type in force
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
  if (!s.output) s.output = s.outputType == FSOUND_OUTPUT_ALSA ? MakeAlsaOutput() : MakeNoSoundOutput();
  return *s.output;
}

const DriverList& Drivers() {
  Layer& s = State();
  if (!s.drivers) {
    DriverList list;
    if (s.outputType == FSOUND_OUTPUT_ALSA) list.sinks = ListPipeWireSinks(kPipeWireListingMs);
    for (const PipeWireSink& sink : list.sinks) list.names.push_back(sink.description);
    const std::vector<std::string>& own = CurrentOutput().Drivers();
    list.names.insert(list.names.end(), own.begin(), own.end());
    s.drivers = std::move(list);
  }
  return *s.drivers;
}

Driver ResolveDriver(int driver) {
  const int sinks = static_cast<int>(Drivers().sinks.size());
  return driver < sinks ? Driver{true, driver} : Driver{false, driver - sinks};
}

bool Fail(int code) {
  State().lastError = code;
  return false;
}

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
  if (outputType != s.outputType) {
    s.outputType = outputType;
    s.output.reset();
    s.drivers.reset();
    s.driver = 0;
  }
  return true;
}

int FSOUND_GetOutput() { return State().outputType; }

int FSOUND_GetNumDrivers() { return static_cast<int>(fsound::Drivers().names.size()); }

const char* FSOUND_GetDriverName(int driver) {
  const auto& drivers = fsound::Drivers().names;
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

signed char FSOUND_Init(int mixRate, int, unsigned int) {
  auto& s = State();
  if (s.initialised) return Fail(FMOD_ERR_BUSY);
  if (mixRate <= 0) return Fail(FMOD_ERR_INVALID_PARAM);
  const fsound::Driver driver = fsound::ResolveDriver(s.driver);
  if (driver.pipeWireSink) {
    auto graph = fsound::MakePipeWireOutput();
    const auto& sink = fsound::Drivers().sinks[static_cast<std::size_t>(driver.index)];
    if (!graph->Open(sink.name, mixRate)) return Fail(FMOD_ERR_INIT);
    s.graph = std::move(graph);
  } else if (!fsound::CurrentOutput().Open(driver.index, mixRate, fsound::kStreamFrames)) {
    return Fail(FMOD_ERR_INIT);
  }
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
  if (s.graph) {
    stream->pulled = std::make_unique<fsound::PullStream>(*s.graph, stream->length, fsound::CallBlock, stream,
                                                          /*realtime=*/true);
    if (!stream->pulled->Start()) {
      stream->pulled.reset();
      Fail(FMOD_ERR_PLAY);
      return -1;
    }
  } else {
    if (!s.clock) s.clock = fsound::MakeMonotonicClock();
    stream->stream = std::make_unique<fsound::Stream>(fsound::CurrentOutput(), *s.clock, s.mixRate, stream->length,
                                                      fsound::CallBlock, stream, /*realtime=*/true);
    if (!stream->stream->Start()) {
      stream->stream.reset();
      Fail(FMOD_ERR_PLAY);
      return -1;
    }
  }
  s.playing = stream;
  return channel < 0 ? 0 : channel;
}

void FSOUND_Stream_Feed(FSOUND_STREAM* stream, const void* frames, int count) {
  if (stream == nullptr) return;
  if (stream->pulled) {
    stream->pulled->Hand(frames, count);
  } else if (stream->stream) {
    stream->stream->Hand(frames, count);
  }
}

int FSOUND_Stream_AwaitRoom(FSOUND_STREAM* stream) {
  if (stream == nullptr) return 0;
  if (stream->pulled) return stream->pulled->AwaitRoom();
  if (stream->stream) stream->stream->AwaitRoom();
  return 0;
}

bool FSOUND_Stream_Pulled(FSOUND_STREAM* stream) { return stream != nullptr && stream->pulled != nullptr; }

int FSOUND_Stream_GetNoticeFd(FSOUND_STREAM* stream) {
  if (stream == nullptr) return -1;
  if (stream->pulled) return stream->pulled->NoticeFd();
  return stream->stream ? stream->stream->NoticeFd() : -1;
}

FSOUND_StreamStats FSOUND_Stream_GetStats() {
  const FSOUND_STREAM* playing = State().playing;
  if (playing == nullptr) return {};
  if (playing->pulled) {
    // A cycle the graph played unfilled is the pulled stream's underrun.
    const fsound::StreamCounters c = playing->pulled->Counters();
    return {c.blocks, c.late, c.deviceLost, c.late, c.losses, c.recoveries, c.lead};
  }
  if (!playing->stream) return {};
  const fsound::StreamCounters c = playing->stream->Counters();
  const fsound::Output* output = State().output.get();
  return {c.blocks, output != nullptr ? output->Underruns() : 0, c.deviceLost, c.late,
          c.losses, c.recoveries, c.lead};
}
