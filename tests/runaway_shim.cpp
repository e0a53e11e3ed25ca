// Loaded with LD_PRELOAD into the program by an end-to-end test: the
// kSpinAt-th call of snd_pcm_writei never returns, but spins on the thread
// that made it (the stream thread) as a fault caught in a loop would; every
// other call is passed on. It takes only alsa-lib's declarations and finds the
// real function at run time.
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace {

// About a second into play: 256 frames a write.
constexpr int kSpinAt = 200;

}  // namespace

extern "C" snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size) {
  using WriteiFn = snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
  static std::atomic<int> calls{0};
  static const auto real = reinterpret_cast<WriteiFn>(dlsym(RTLD_NEXT, "snd_pcm_writei"));
  if (calls.fetch_add(1) + 1 == kSpinAt) {
    timespec now{};
    for (;;) clock_gettime(CLOCK_MONOTONIC, &now);
  }
  return real(pcm, buffer, size);
}
