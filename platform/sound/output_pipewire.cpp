// PipeWire, spoken to as a native client: a playback stream whose frames the
// graph pulls once a cycle, on the context's data thread
// (PW_STREAM_FLAG_RT_PROCESS), and which the source computes there and then.
//
// Threads: the thread loop's own thread runs every other callback (the
// core's errors, the stream's states, the timer that connects again); every
// pw_ call from another thread is made with its lock held. The data thread
// only dequeues, renders and queues.
//
// A server that goes away (killed, restarted) leaves the stream unconnected:
// the core reports -EPIPE. The core and stream are then made anew from the
// same context (whose data thread, raised to real-time, stays), after
// kRetryFirst and twice as long each time it fails, up to kRetryMost. A sink
// that goes away is the session manager's: it moves the stream elsewhere.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "platform/sound/clock.h"
#include "platform/sound/graph_output.h"
#include "platform/sound/pipewire_setup.h"
#include "platform/wake/wake_fd.h"

namespace fsound {
namespace {

// The latency the node asks for: the graph's quantum follows the smallest
// request among its nodes, so a small one makes small cycles where the
// graph allows them, and forces nothing. It stays as asked while the stream
// plays, quiet or not: where the quantum comes down, the sink plays only the
// new quantum of the cycle before and drops the rest (0.3.65, recorded from
// the sink's monitor both through pipewire-pulse and natively), so a larger
// request while nothing changes would cost frames at the next key.
constexpr const char* kLatency = "256/44100";
// Frames of a cycle that gives no figure of its own (its first).
constexpr long kCycleUnknown = 256;
// How long Open waits for the server to take the stream.
constexpr int kOpenSeconds = 3;
constexpr Nanos kRetryFirst = kSecond / 4;
constexpr Nanos kRetryMost = 2 * kSecond;

Nanos MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<Nanos>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

timespec AsTimespec(Nanos t) { return {static_cast<time_t>(t / kSecond), static_cast<long>(t % kSecond)}; }

// Every signal blocked on the calling thread while it lives: the library's
// threads, made meanwhile, inherit that, and the main thread alone takes the
// terminal's signals.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t saved_{};
};

class PipeWireOutput final : public GraphOutput {
 public:
  PipeWireOutput() { notice_.Open(); }
  ~PipeWireOutput() override { Close(); }

  bool Open(const std::string& target, int rate) override;
  bool Start(FrameSource& source) override;
  void Stop() override;
  GraphCounters Counters() const override;
  int NoticeFd() const override { return notice_.Fd(); }

 private:
  class Lock {
   public:
    explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // With the loop's lock held, or on its thread.
  bool Connect();
  void Disconnect();
  void Lose();
  void RetryLater();
  void Close();

  static void OnCoreError(void* self, std::uint32_t id, int seq, int res, const char* message);
  static void OnStateChanged(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void OnProcess(void* self);
  static void OnRetry(void* self, std::uint64_t expirations);

  std::string target_;
  int rate_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook coreListener_{};
  spa_hook streamListener_{};
  spa_source* retry_ = nullptr;
  Nanos retryAfter_ = kRetryFirst;
  bool playing_ = false;     // Start was called and Stop not yet
  bool lostNow_ = false;     // the loop thread's: waiting to connect again
  bool connected_ = false;   // the stream reached a state the server made
  bool failed_ = false;      // ... or an error

  // The data thread's.
  std::atomic<FrameSource*> source_{nullptr};
  long lastCycle_ = kCycleUnknown;

  std::atomic<std::uint64_t> missed_{0}, losses_{0}, recoveries_{0};
  std::atomic<bool> lost_{false};
  std::atomic<long> cycle_{0};
  WakeFd notice_;

  static constexpr pw_core_events kCoreEvents = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = &PipeWireOutput::OnCoreError;
    return e;
  }();
  static constexpr pw_stream_events kStreamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireOutput::OnStateChanged;
    e.process = &PipeWireOutput::OnProcess;
    return e;
  }();
};

bool PipeWireOutput::Open(const std::string& target, int rate) {
  if (loop_ != nullptr) return false;
  StartPipeWire();
  target_ = target;
  rate_ = rate;
  {
    const SignalsBlocked blocked;
    loop_ = pw_thread_loop_new("fivesine-pw", nullptr);
    if (loop_ == nullptr) return false;
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), ContextProperties(), 0);
    if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
      Close();
      return false;
    }
  }
  const Lock lock(loop_);
  retry_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), &PipeWireOutput::OnRetry, this);
  if (retry_ == nullptr || !Connect()) return false;
  // The server takes the stream, or says why not.
  const Nanos until = MonotonicNow() + kOpenSeconds * kSecond;
  while (!connected_ && !failed_ && MonotonicNow() < until) {
    if (pw_thread_loop_timed_wait(loop_, 1) != 0 && MonotonicNow() >= until) break;
  }
  if (!connected_) {
    Disconnect();
    return false;
  }
  return true;
}

bool PipeWireOutput::Connect() {
  connected_ = false;
  failed_ = false;
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) return false;
  pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_APP_NAME, "fivesine", PW_KEY_NODE_NAME, "fivesine", PW_KEY_NODE_DESCRIPTION, "fivesine",
      PW_KEY_MEDIA_NAME, "fivesine", PW_KEY_NODE_LATENCY, kLatency, nullptr);
  if (props != nullptr && !target_.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target_.c_str());
  stream_ = pw_stream_new(core_, "fivesine", props);
  if (stream_ == nullptr) {
    Disconnect();
    return false;
  }
  pw_stream_add_listener(stream_, &streamListener_, &kStreamEvents, this);
  std::uint8_t bytes[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(bytes, sizeof bytes);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_S16_LE;
  info.rate = static_cast<std::uint32_t>(rate_);
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                  PW_STREAM_FLAG_RT_PROCESS |
                                                  (playing_ ? 0 : PW_STREAM_FLAG_INACTIVE));
  if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    Disconnect();
    return false;
  }
  return true;
}

void PipeWireOutput::Disconnect() {
  if (stream_ != nullptr) {
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  if (core_ != nullptr) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  connected_ = false;
}

bool PipeWireOutput::Start(FrameSource& source) {
  if (loop_ == nullptr) return false;
  const Lock lock(loop_);
  source_.store(&source, std::memory_order_release);
  playing_ = true;
  if (stream_ != nullptr) pw_stream_set_active(stream_, true);
  return true;
}

void PipeWireOutput::Stop() {
  if (loop_ == nullptr) return;
  {
    const Lock lock(loop_);
    playing_ = false;
    if (stream_ != nullptr) pw_stream_set_active(stream_, false);
    retryAfter_ = kRetryFirst;
  }
  // A cycle in progress on the data thread ends before the source is let go.
  Close();
}

void PipeWireOutput::Close() {
  if (loop_ == nullptr) return;
  pw_thread_loop_stop(loop_);
  Disconnect();
  if (retry_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), retry_);
  retry_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  source_.store(nullptr, std::memory_order_release);
}

GraphCounters PipeWireOutput::Counters() const {
  GraphCounters c;
  c.missed = missed_.load(std::memory_order_relaxed);
  c.losses = losses_.load(std::memory_order_relaxed);
  c.recoveries = recoveries_.load(std::memory_order_relaxed);
  c.lost = lost_.load(std::memory_order_relaxed);
  c.cycle = cycle_.load(std::memory_order_relaxed);
  return c;
}

void PipeWireOutput::Lose() {
  if (!lostNow_) {
    lostNow_ = true;
    if (playing_) {
      lost_.store(true, std::memory_order_relaxed);
      losses_.fetch_add(1, std::memory_order_relaxed);
      notice_.Signal();
    }
  }
  RetryLater();
}

void PipeWireOutput::RetryLater() {
  timespec value = AsTimespec(retryAfter_);
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retry_, &value, nullptr, false);
  retryAfter_ = std::min(2 * retryAfter_, kRetryMost);
}

void PipeWireOutput::OnRetry(void* data, std::uint64_t) {
  auto* self = static_cast<PipeWireOutput*>(data);
  self->Disconnect();
  if (!self->Connect()) {
    self->Disconnect();
    self->RetryLater();
  }
}

void PipeWireOutput::OnCoreError(void* data, std::uint32_t id, int, int res, const char*) {
  auto* self = static_cast<PipeWireOutput*>(data);
  // The connection itself is gone: the server went away.
  if (id == PW_ID_CORE && res == -EPIPE) {
    self->failed_ = true;
    if (self->lostNow_ || self->connected_ || self->playing_) self->Lose();
    pw_thread_loop_signal(self->loop_, false);
  }
}

void PipeWireOutput::OnStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* self = static_cast<PipeWireOutput*>(data);
  switch (state) {
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING:
      self->connected_ = true;
      if (self->lostNow_) {
        self->lostNow_ = false;
        self->retryAfter_ = kRetryFirst;
        if (self->lost_.exchange(false, std::memory_order_relaxed)) {
          self->recoveries_.fetch_add(1, std::memory_order_relaxed);
          self->notice_.Signal();
        }
      }
      break;
    case PW_STREAM_STATE_ERROR:
      self->failed_ = true;
      if (self->connected_ || self->lostNow_) self->Lose();
      break;
    case PW_STREAM_STATE_UNCONNECTED:
      if (self->connected_) self->Lose();
      break;
    case PW_STREAM_STATE_CONNECTING:
      break;
  }
  pw_thread_loop_signal(self->loop_, false);
}

void PipeWireOutput::OnProcess(void* data) {
  auto* self = static_cast<PipeWireOutput*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(self->stream_, buffer);
    return;
  }
  const long room = static_cast<long>(d.maxsize / 4);
  // What the graph asks for; a cycle that says nothing takes what the last
  // one did.
  long frames = buffer->requested != 0 ? static_cast<long>(buffer->requested) : self->lastCycle_;
  frames = std::min(frames, room);
  self->lastCycle_ = frames;
  self->cycle_.store(frames, std::memory_order_relaxed);
  auto* const out = static_cast<std::int16_t*>(d.data);
  FrameSource* const source = self->source_.load(std::memory_order_acquire);
  if (source != nullptr) {
    source->Render(out, frames);
  } else {
    std::memset(out, 0, static_cast<std::size_t>(frames) * 4);
  }
  d.chunk->offset = 0;
  d.chunk->stride = 4;
  d.chunk->size = static_cast<std::uint32_t>(frames * 4);
  pw_stream_queue_buffer(self->stream_, buffer);
  // Filled after the cycle was due to end: the graph played it without us.
  pw_time time{};
  if (source != nullptr && pw_stream_get_time_n(self->stream_, &time, sizeof time) == 0 && time.now > 0 &&
      MonotonicNow() > time.now + FramesToNanos(frames, self->rate_)) {
    self->missed_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

std::unique_ptr<GraphOutput> MakePipeWireOutput() { return std::make_unique<PipeWireOutput>(); }

}  // namespace fsound
