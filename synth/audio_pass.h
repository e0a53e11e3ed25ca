// The audio pass: a block of 16-bit stereo frames from the voice graph, one
// period a frame, computed a slice at a time and handed on as each slice is
// done. Signal code only: no platform in here.
#pragma once

// The sample for a sum: truncated toward zero, low 16 bits kept (large sums
// wrap). A sum that is NaN or beyond the 32-bit integer range gives 0.
short SampleFromSum(float sum);

// Where the audio pass hands its frames, a slice at a time, as soon as each
// slice is computed: for example to a sound device that takes them at once and
// returns when it wants the next. Called on the thread that runs the pass.
class SliceSink {
 public:
  // Frames the next slice is to hold (fewer where the block ends); asked just
  // before it is computed.
  virtual int NextSlice() = 0;
  // `count` stereo frames of signed 16-bit little-endian samples, the same
  // sample left and right; the bytes stay valid in the block.
  virtual void Take(const void* frames, int count) = 0;

 protected:
  ~SliceSink() = default;
};

// Fills length >> 2 stereo frames of signed 16-bit little-endian samples,
// one GraphStep a frame, the same sample left and right, a slice at a time as
// `sink` asks, each slice handed to it as soon as it is computed. The base
// fields are taken up as each batch of the graph is computed, so a key made
// while the pass runs is heard from the next batch on.
void AudioPass(void* block, int length, SliceSink& sink);

// The same, computed whole, with nothing handed anywhere.
void AudioPass(void* block, int length);
