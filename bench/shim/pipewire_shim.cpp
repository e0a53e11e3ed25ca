// A measuring shim for the native PipeWire path, loaded with LD_PRELOAD into
// the program under test: it wraps pw_stream_queue_buffer, through which the
// program hands the graph each cycle's frames on the graph's data thread, and
// appends one record per call to the file named by FIVESINE_SHIM_LOG, in the
// ALSA shim's format (alsa_shim.cpp), so that the same scripts read both. Each
// record is seven little-endian signed 64-bit integers:
//
//   enter_ns   CLOCK_MONOTONIC when the call came in, in nanoseconds
//   return_ns  CLOCK_MONOTONIC when the real call returned
//   frames     the frames in the buffer's chunk (its size / 4)
//   delay      the cycle's headroom when the call came in, in frames: from
//              then to the end of the cycle, which began at the graph's clock
//              time (pw_stream_get_time_n's `now`) and lasts the frames the
//              cycle holds; 0 or less means the cycle was filled after it was
//              due (0 when delay_rc is an error)
//   delay_rc   0, or a negative errno when the stream gave no time
//   result     the frames handed (frames) when the real call succeeded, else
//              its negative errno
//   waited_ns  how long the calling thread had waited for a CPU while ready
//              to run, in all, when the call came in (schedstat run_delay; -1
//              where the kernel doesn't say)
//
// With FIVESINE_SHIM_DATA naming a second file, the buffer's frames are
// appended to it before the call is forwarded.
//
// The data thread is real-time: the shim opens its files when it is loaded,
// and adds to each call two clock reads, one time query, a pread of the
// thread's schedstat and a write(2) for the record (and one for the frames).
// Without FIVESINE_SHIM_LOG, or when the log can't be opened, the calls pass
// through unrecorded.
//
// Faults planted on purpose, to prove that the tests' guards catch them
// (tests/e2e/prove_guards.py); never set otherwise. FIVESINE_FAULT names one,
// FIVESINE_FAULT_AT its moment, in seconds after the first call logged:
//   sleep  the data thread sleeps 30 ms once, just before the first call at or
//          after the moment (before it is logged, as a thread that came late
//          by itself);
//   drop   the frames of the first call at or after the moment are zeroed
//          before they go to the graph: a cycle of silence;
//   stop   from the moment on, every cycle is zeroed: the sound stops for good.
// The data file keeps what the program handed over.
#include <dlfcn.h>
#include <fcntl.h>
#include <pipewire/stream.h>
#include <spa/buffer/buffer.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using QueueFn = int (*)(pw_stream*, pw_buffer*);
using TimeFn = int (*)(pw_stream*, pw_time*, std::size_t);

struct Record {
  std::int64_t enterNs;
  std::int64_t returnNs;
  std::int64_t frames;
  std::int64_t delay;
  std::int64_t delayRc;
  std::int64_t result;
  std::int64_t waitedNs;
};

constexpr std::int64_t kFrameBytes = 4;
constexpr std::int64_t kRate = 44100;

// A file named by an environment variable, appended to (never truncated:
// child processes load the shim too).
class AppendFile {
 public:
  explicit AppendFile(const char* variable) {
    const char* path = std::getenv(variable);
    if (path != nullptr && *path != '\0') fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  ~AppendFile() {
    if (fd_ >= 0) close(fd_);
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool Enabled() const { return fd_ >= 0; }
  void Append(const void* data, std::size_t size) const {
    ssize_t ignored = write(fd_, data, size);
    (void)ignored;
  }

 private:
  int fd_ = -1;
};

struct Files {
  AppendFile log{"FIVESINE_SHIM_LOG"};
  AppendFile data{"FIVESINE_SHIM_DATA"};
};

const Files& TheFiles() {
  static const Files files;
  return files;
}

std::int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The calling thread's wait for a CPU so far, from its schedstat, or -1. The
// file is opened once a thread: the data thread is one thread for the
// stream's life.
std::int64_t WaitedNs() {
  thread_local const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[96];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoll(text, &end, 10);  // time on the CPU
  return std::strtoll(end, &end, 10);
}

enum class FaultKind { kNone, kSleep, kDrop, kStop };

class Fault {
 public:
  Fault() {
    const char* kind = std::getenv("FIVESINE_FAULT");
    const char* at = std::getenv("FIVESINE_FAULT_AT");
    if (kind == nullptr || at == nullptr) return;
    if (std::strcmp(kind, "sleep") == 0) kind_ = FaultKind::kSleep;
    if (std::strcmp(kind, "drop") == 0) kind_ = FaultKind::kDrop;
    if (std::strcmp(kind, "stop") == 0) kind_ = FaultKind::kStop;
    atNs_ = static_cast<std::int64_t>(std::strtod(at, nullptr) * 1e9);
  }

  // The fault this call meets, `nowNs` being when it came in. A sleep or a
  // drop is met once.
  FaultKind Meet(std::int64_t nowNs) {
    if (kind_ == FaultKind::kNone) return kind_;
    if (firstNs_ < 0) firstNs_ = nowNs;
    if (nowNs - firstNs_ < atNs_ || met_) return FaultKind::kNone;
    met_ = kind_ != FaultKind::kStop;
    return kind_;
  }

 private:
  FaultKind kind_ = FaultKind::kNone;
  std::int64_t atNs_ = 0;
  std::int64_t firstNs_ = -1;
  bool met_ = false;
};

// Calls come from the data thread alone.
Fault fault;

void Sleep30Ms() {
  timespec t{0, 30000000};
  while (nanosleep(&t, &t) != 0) {
  }
}

// Loads the files when the library is loaded, so the first cycle pays no open.
[[maybe_unused]] const Files& kLoadedEarly = TheFiles();

}  // namespace

extern "C" int pw_stream_queue_buffer(pw_stream* stream, pw_buffer* buffer) {
  static const auto realQueue = reinterpret_cast<QueueFn>(dlsym(RTLD_NEXT, "pw_stream_queue_buffer"));
  static const auto realTime = reinterpret_cast<TimeFn>(dlsym(RTLD_NEXT, "pw_stream_get_time_n"));
  const Files& files = TheFiles();
  if (!files.log.Enabled()) return realQueue(stream, buffer);

  const FaultKind planted = fault.Meet(NowNs());
  if (planted == FaultKind::kSleep) Sleep30Ms();

  Record r{};
  r.waitedNs = WaitedNs();
  r.enterNs = NowNs();
  spa_data* d = buffer != nullptr && buffer->buffer != nullptr && buffer->buffer->n_datas > 0
                    ? &buffer->buffer->datas[0]
                    : nullptr;
  char* frames = nullptr;
  std::size_t bytes = 0;
  if (d != nullptr && d->data != nullptr && d->chunk != nullptr) {
    frames = static_cast<char*>(d->data) + d->chunk->offset;
    bytes = d->chunk->size / kFrameBytes * kFrameBytes;
  }
  r.frames = static_cast<std::int64_t>(bytes) / kFrameBytes;
  pw_time time{};
  r.delayRc = realTime(stream, &time, sizeof time);
  if (r.delayRc == 0 && time.now > 0) {
    const std::int64_t end = time.now + r.frames * 1000000000 / kRate;
    r.delay = (end - r.enterNs) * kRate / 1000000000;
  } else if (r.delayRc == 0) {
    r.delayRc = -EAGAIN;  // no cycle yet
  }
  if (files.data.Enabled() && bytes > 0) files.data.Append(frames, bytes);
  if ((planted == FaultKind::kDrop || planted == FaultKind::kStop) && bytes > 0) std::memset(frames, 0, bytes);
  const int result = realQueue(stream, buffer);
  r.returnNs = NowNs();
  r.result = result < 0 ? result : r.frames;
  files.log.Append(&r, sizeof r);
  return result;
}
