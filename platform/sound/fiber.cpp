#include "platform/sound/fiber.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace fsound {

struct Fiber::Context {
  ucontext_t registers;
};

namespace {

// The sanitizers follow a stack switch only when told of it; elsewhere these
// do nothing.
void BeforeSwitch([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom,
                  [[maybe_unused]] std::size_t bytes, [[maybe_unused]] void* tsanTo) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_start_switch_fiber(fakeStack, bottom, bytes);
#endif
#if defined(__SANITIZE_THREAD__)
  __tsan_switch_to_fiber(tsanTo, 0);
#endif
}

void AfterSwitch([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** fromBottom,
                 [[maybe_unused]] std::size_t* fromBytes) {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_finish_switch_fiber(fakeStack, fromBottom, fromBytes);
#endif
}

}  // namespace

Fiber::Fiber(Body body, void* context) : body_(body), context_(context) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  mapBytes_ = kStackBytes + page;
  void* map = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return;
  if (mprotect(map, page, PROT_NONE) != 0) {
    munmap(map, mapBytes_);
    return;
  }
  map_ = map;
  stack_ = static_cast<unsigned char*>(map) + page;
  // Written through now, not on the graph's thread at its first cycles.
  std::memset(stack_, 0, kStackBytes);
  self_ = new Context{};
  host_ = new Context{};
  if (getcontext(&self_->registers) != 0) {
    stack_ = nullptr;
    return;
  }
  self_->registers.uc_stack.ss_sp = stack_;
  self_->registers.uc_stack.ss_size = kStackBytes;
  // The body returning goes back to the host, as a suspension does.
  self_->registers.uc_link = &host_->registers;
  // makecontext passes int arguments alone: the pointer goes in two halves.
  const auto address = reinterpret_cast<std::uintptr_t>(this);
  makecontext(&self_->registers, reinterpret_cast<void (*)()>(&Fiber::Start), 2,
              static_cast<unsigned>(address >> 32), static_cast<unsigned>(address & 0xFFFFFFFFu));
#if defined(__SANITIZE_THREAD__)
  tsanFiber_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if defined(__SANITIZE_THREAD__)
  if (tsanFiber_ != nullptr) __tsan_destroy_fiber(tsanFiber_);
#endif
  delete self_;
  delete host_;
  if (map_ != nullptr) munmap(map_, mapBytes_);
}

void Fiber::Start(unsigned high, unsigned low) {
  auto* const self = reinterpret_cast<Fiber*>((std::uintptr_t{high} << 32) | low);
  AfterSwitch(nullptr, &self->hostBottom_, &self->hostBytes_);
  self->body_(self->context_);
  self->ended_ = true;
  // Back to the host through uc_link, for good: nothing of this stack is
  // left to be kept.
  BeforeSwitch(nullptr, self->hostBottom_, self->hostBytes_, self->tsanHost_);
}

void Fiber::Resume() {
  if (!Ready() || ended_) return;
#if defined(__SANITIZE_THREAD__)
  tsanHost_ = __tsan_get_current_fiber();
#endif
  BeforeSwitch(&fakeStack_, stack_, kStackBytes, tsanFiber_);
  swapcontext(&host_->registers, &self_->registers);
  AfterSwitch(fakeStack_, nullptr, nullptr);
}

void Fiber::Suspend() {
  void* fakeStack = nullptr;
  BeforeSwitch(&fakeStack, hostBottom_, hostBytes_, tsanHost_);
  swapcontext(&self_->registers, &host_->registers);
  // Resumed, perhaps from another thread: its stack is the host's now.
  AfterSwitch(fakeStack, &hostBottom_, &hostBytes_);
}

}  // namespace fsound
