#include "synth/audio_pass.h"

#include <cstdint>
#include <limits>

#include "synth/graph.h"

short SampleFromSum(float sum) {
  if (!(sum >= -2147483648.0f && sum < 2147483648.0f)) return 0;
  const auto whole = static_cast<std::int32_t>(sum);
  return static_cast<short>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(whole) & 0xFFFFu));
}

namespace {

// Sink for a pass computed whole: the frames stay in the block.
class KeepInBlock final : public SliceSink {
 public:
  int NextSlice() override { return std::numeric_limits<int>::max(); }
  void Take(const void*, int) override {}
};

}  // namespace

void AudioPass(void* block, int length, SliceSink& sink) {
  auto* out = static_cast<unsigned char*>(block);
  GraphOut steps[kGraphBatch];
  for (int left = length >> 2; left > 0;) {
    const int wanted = sink.NextSlice();
    const int slice = wanted < 1 || wanted > left ? left : wanted;
    auto* const sliceBytes = out;
    for (int inSlice = slice; inSlice > 0; inSlice -= kGraphBatch) {
      const int n = inSlice < kGraphBatch ? inSlice : kGraphBatch;
      GraphSteps(steps, n);
      for (int i = 0; i < n; ++i) {
        const auto sample = static_cast<std::uint16_t>(SampleFromSum(ScaleVoices(steps[i]).sum));
        const auto lo = static_cast<unsigned char>(sample & 0xFFu);
        const auto hi = static_cast<unsigned char>(sample >> 8);
        out[0] = lo;
        out[1] = hi;
        out[2] = lo;
        out[3] = hi;
        out += 4;
      }
    }
    sink.Take(sliceBytes, slice);
    left -= slice;
  }
}

void AudioPass(void* block, int length) {
  KeepInBlock keep;
  AudioPass(block, length, keep);
}
