// The stream where a graph pulls: every cycle gets exactly the frames it asks
// for, in order, computed within that cycle, whatever the sizes of cycles,
// slices and blocks, and from whichever thread the graph asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "platform/sound/pull_stream.h"

namespace fsound {
namespace {

// A graph that asks when the test says so.
class FakeGraph final : public GraphOutput {
 public:
  bool Open(const std::string&, int) override { return true; }
  bool Start(FrameSource& source) override {
    source_ = &source;
    return true;
  }
  void Stop() override { source_ = nullptr; }
  GraphCounters Counters() const override { return {}; }
  int NoticeFd() const override { return -1; }

  // One cycle of `frames`; its frames.
  std::vector<std::int16_t> Cycle(long frames) {
    ++cycle;
    std::vector<std::int16_t> out(static_cast<std::size_t>(2 * frames), -1);
    if (source_ != nullptr) source_->Render(out.data(), frames);
    return out;
  }
  int cycle = 0;

 private:
  FrameSource* source_ = nullptr;
};

// A block function as the program's is made: it asks how much the device
// wants, computes that much (or what is left of the block, or its own slice
// where the device has no say), and hands it over. Each frame holds its
// number, low 15 bits, on the left, and the cycle it was computed in on the
// right.
struct Counting {
  PullStream* stream = nullptr;
  FakeGraph* graph = nullptr;
  int ownSlice = 256;
  bool feeds = true;   // hands its slices over; else leaves the block to be written when it returns
  int blocksLeft = -1; // ends the stream after this many blocks; -1 never
  std::int64_t next = 0;

  static bool Block(void* context, void* block, int length) {
    auto* self = static_cast<Counting*>(context);
    if (self->blocksLeft == 0) return false;
    if (self->blocksLeft > 0) --self->blocksLeft;
    auto* frames = static_cast<std::int16_t*>(block);
    for (int left = length / 4, at = 0; left > 0;) {
      int slice = left;
      if (self->feeds) {
        const int wanted = self->stream->AwaitRoom();
        slice = std::min(left, wanted > 0 ? wanted : self->ownSlice);
      }
      for (int i = 0; i < slice; ++i, ++self->next) {
        frames[2 * (at + i)] = static_cast<std::int16_t>(self->next & 0x7FFF);
        frames[2 * (at + i) + 1] = static_cast<std::int16_t>(self->graph->cycle);
      }
      if (self->feeds) self->stream->Hand(frames + 2 * at, slice);
      at += slice;
      left -= slice;
    }
    return true;
  }
};

struct Case {
  const char* name;
  int blockBytes;
  std::vector<long> cycles;  // repeated until `total` frames
  bool feeds;
};

TEST(PullStream, EveryCycleGetsItsFramesInOrderComputedWithinIt) {
  const Case cases[] = {
      {"quantum 256, blocks of 16384 frames", 65536, {256}, true},
      {"cycles that vary by a frame", 65536, {235, 236, 237}, true},
      {"a cycle larger than the block", 4096, {8192, 32}, true},
      {"cycles of one frame", 64, {1, 3}, true},
      {"a block function that leaves its block to be written", 4096, {300, 1000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraph graph;
    Counting counting;
    counting.graph = &graph;
    counting.feeds = c.feeds;
    PullStream stream(graph, c.blockBytes, &Counting::Block, &counting, /*realtime=*/false);
    counting.stream = &stream;
    ASSERT_TRUE(stream.Start());
    std::int64_t expected = 0;
    for (int k = 0; expected < 40000; ++k) {
      const long frames = c.cycles[static_cast<std::size_t>(k) % c.cycles.size()];
      const std::vector<std::int16_t> out = graph.Cycle(frames);
      for (long i = 0; i < frames; ++i, ++expected) {
        ASSERT_EQ(out[static_cast<std::size_t>(2 * i)], static_cast<std::int16_t>(expected & 0x7FFF)) << "frame " << expected;
        // Where the block function feeds, a frame is computed in the cycle
        // that plays it; where it leaves the block whole, it is computed ahead.
        if (c.feeds) {
          ASSERT_EQ(out[static_cast<std::size_t>(2 * i + 1)], graph.cycle) << "frame " << expected;
        }
      }
    }
    stream.Stop();
  }
}

TEST(PullStream, AStreamTheBlockFunctionEndsPlaysSilence) {
  FakeGraph graph;
  Counting counting;
  counting.graph = &graph;
  counting.blocksLeft = 1;
  PullStream stream(graph, 4096, &Counting::Block, &counting, false);
  counting.stream = &stream;
  ASSERT_TRUE(stream.Start());
  // 1024 frames in the one block, then silence.
  const std::vector<std::int16_t> out = graph.Cycle(1500);
  for (long i = 0; i < 1500; ++i) {
    EXPECT_EQ(out[static_cast<std::size_t>(2 * i)], i < 1024 ? static_cast<std::int16_t>(i) : 0) << i;
  }
  const std::vector<std::int16_t> after = graph.Cycle(256);
  EXPECT_EQ(after, std::vector<std::int16_t>(512, 0));
  EXPECT_EQ(stream.Counters().blocks, 1u);
}

TEST(PullStream, CyclesMayComeFromAnotherThreadEachTime) {
  // A server that restarts brings a new data thread: the block function
  // carries on where it was, on its own stack.
  FakeGraph graph;
  Counting counting;
  counting.graph = &graph;
  PullStream stream(graph, 65536, &Counting::Block, &counting, false);
  counting.stream = &stream;
  ASSERT_TRUE(stream.Start());
  std::int64_t expected = 0;
  for (int t = 0; t < 8; ++t) {
    std::thread([&] {
      for (int k = 0; k < 50; ++k) {
        const std::vector<std::int16_t> out = graph.Cycle(256);
        for (long i = 0; i < 256; ++i, ++expected) {
          ASSERT_EQ(out[static_cast<std::size_t>(2 * i)], static_cast<std::int16_t>(expected & 0x7FFF));
        }
      }
    }).join();
  }
  EXPECT_EQ(expected, 8 * 50 * 256);
}

}  // namespace
}  // namespace fsound
