// An output that keeps time itself and pulls: a sound server's graph, which
// once a cycle, on a real-time thread of its own, asks for exactly the frames
// it plays next. One backend a file behind this interface, as with Output
// (output.h) for the devices the stream pushes to.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fsound {

// Where a pulling output takes its frames from.
class FrameSource {
 public:
  // On the output's real-time thread, once a cycle: fills `frames` frames of
  // interleaved signed 16-bit stereo, computed now. Returns without waiting
  // on anything.
  virtual void Render(std::int16_t* interleaved, long frames) = 0;

 protected:
  ~FrameSource() = default;
};

// What a pulling output has met so far; readable from any thread.
struct GraphCounters {
  std::uint64_t missed = 0;      // cycles not filled in time
  std::uint64_t losses = 0;      // times the server was lost
  std::uint64_t recoveries = 0;  // times the stream connected again
  bool lost = false;
  long cycle = 0;                // frames the last cycle asked for
};

class GraphOutput {
 public:
  virtual ~GraphOutput() = default;
  // Connects a playback stream of interleaved signed 16-bit stereo at `rate`
  // frames per second to the sink named `target` ("" for the default, and
  // wherever the default moves), not yet playing. False when no server
  // answers or the stream can't be made.
  virtual bool Open(const std::string& target, int rate) = 0;
  // From now on `source` is asked for every cycle's frames. After a lost
  // server comes back, the stream connects again by itself and goes on.
  virtual bool Start(FrameSource& source) = 0;
  // No more cycles are asked for once this returns.
  virtual void Stop() = 0;
  virtual GraphCounters Counters() const = 0;
  // Readable when the server was lost or the stream came back; -1 if no
  // descriptor could be made. Read 8 bytes to clear it.
  virtual int NoticeFd() const = 0;
};

std::unique_ptr<GraphOutput> MakePipeWireOutput();

}  // namespace fsound
