// A function run on a stack of its own, by turns with the thread that
// resumes it: Resume runs it until it suspends itself (or returns), and its
// Suspend goes back to whoever resumed it; the next Resume, from the same
// thread or another, carries on where it left off. Nothing else is switched:
// no signal mask, no thread-local storage.
//
// Used where a sound server's graph pulls frames on a thread of its own: the
// block function, which computes a slice and then waits for the device to
// want the next, runs on a fiber that the graph's thread resumes every
// cycle, and suspends itself where it would wait.
//
// The stack is made and written through when the fiber is made, so that
// running on it takes no page fault; a guard page below it stops an overflow.
// Switching takes no lock and never waits: swapcontext's one system call,
// which sets the signal mask (the same on both sides), is all it costs.
#pragma once

#include <cstddef>

namespace fsound {

class Fiber {
 public:
  using Body = void (*)(void* context);
  static constexpr std::size_t kStackBytes = 256 * 1024;

  Fiber(Body body, void* context);
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The stack could be made.
  bool Ready() const { return stack_ != nullptr; }
  // Runs the body until it suspends itself or returns; nothing once it has
  // returned. Not from within the fiber.
  void Resume();
  // From within the body: back to the thread that resumed it.
  void Suspend();
  bool Ended() const { return ended_; }

 private:
  struct Context;
  // The fiber's first frame: `this`, in the two halves makecontext passes.
  static void Start(unsigned high, unsigned low);

  Body body_;
  void* context_;
  void* map_ = nullptr;       // the mapping, guard page first
  std::size_t mapBytes_ = 0;
  void* stack_ = nullptr;     // its lowest usable byte
  Context* self_ = nullptr;   // the fiber's registers while the host runs
  Context* host_ = nullptr;   // the host's while the fiber runs
  bool ended_ = false;
  // What the sanitizers are told of the two stacks, where they run.
  void* fakeStack_ = nullptr;
  const void* hostBottom_ = nullptr;
  std::size_t hostBytes_ = 0;
  void* tsanFiber_ = nullptr;
  void* tsanHost_ = nullptr;
};

}  // namespace fsound
