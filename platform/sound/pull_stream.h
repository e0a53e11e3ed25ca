// The stream where the output pulls (graph_output.h): a sound server's graph
// asks, once a cycle on a real-time thread of its own, for exactly the frames
// it plays next, and they are computed there and then, after the cycle
// began, by the same block function the pushing stream (stream.h) calls.
//
// The block function runs on a fiber (fiber.h) that the graph's thread
// resumes every cycle. Inside it, AwaitRoom returns the frames the cycle still
// wants, and suspends the fiber until the next cycle when it wants none; Hand
// copies frames into the cycle's buffer, suspending the same way whenever it
// is full. So a block of 16384 frames is computed over many cycles, a slice a
// cycle, and the graph's thread waits on nothing but the graph: it neither
// locks nor allocates for it. A slice the block function computes is the
// cycle's size; one cut short by the end of a block is followed at once by
// the start of the next.
//
// The graph's thread is named for the user's `top -H` and asks for real-time
// scheduling at its first cycle, as the pushing stream's own thread does.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/sound/fiber.h"
#include "platform/sound/graph_output.h"
#include "platform/sound/realtime.h"
#include "platform/sound/stream.h"

namespace fsound {

class PullStream final : public FrameSource {
 public:
  // `output` must be open; it and `context` must outlive the stream. With
  // `realtime`, the graph's thread asks for real-time scheduling, and the
  // process's memory is locked where it may be.
  PullStream(GraphOutput& output, int blockBytes, Stream::BlockFunction function, void* context, bool realtime);
  ~PullStream();
  PullStream(const PullStream&) = delete;
  PullStream& operator=(const PullStream&) = delete;

  // The output starts asking for cycles; false when it can't.
  bool Start();
  // No cycle is asked for any more once this returns.
  void Stop();

  // From within the block function: hands `count` frames of the block, in
  // order from its start, to the cycles now and next.
  void Hand(const void* frames, int count);
  // From within the block function: returns when the graph wants frames, and
  // how many the cycle still wants.
  int AwaitRoom();

  void Render(std::int16_t* interleaved, long frames) override;

  StreamCounters Counters() const;
  int NoticeFd() const { return output_.NoticeFd(); }

 private:
  static void Body(void* self);
  void Run();

  GraphOutput& output_;
  const int length_;
  const Stream::BlockFunction function_;
  void* const context_;
  const bool realtime_;
  std::vector<std::int16_t> block_;
  Fiber fiber_;
  bool started_ = false;

  // The graph's thread's, in the fiber and out of it, by turns.
  std::int16_t* to_ = nullptr;  // the cycle's buffer
  long wanted_ = 0;             // frames it holds
  long filled_ = 0;             // frames put in so far
  int fedInBlock_ = 0;
  bool named_ = false;

  RealtimeRequest scheduling_;
  std::atomic<std::uint64_t> blocks_{0};
};

}  // namespace fsound
