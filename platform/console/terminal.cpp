#include "platform/console/terminal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace {

// Signals whose default action ends the process, SIGKILL aside; the real-time
// signals SIGRTMIN..SIGRTMAX (whose default also ends it) come on top.
constexpr std::array kEndSignals{SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                                 SIGFPE,    SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                                 SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,
                                 SIGSYS};

// The settings found at start and the program's own, written once before any
// handler can read them.
termios saved_termios{};
termios own_termios{};
std::atomic<bool> have_terminal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

// What each ending signal was set to at start, for its handler to hand over to.
std::array<struct sigaction, NSIG> found_at_start{};

bool initialized = false;

// The program's settings: each key's bytes as they come, without echo.
// Ctrl-C, Ctrl-Z and Ctrl-\ still send their signals. Flow control (Ctrl-S,
// Ctrl-Q) is off, and input is not changed on its way (no CR to NL: Enter
// gives 13, as on a PC console). Output processing stays, so "\n" goes out as
// CR LF.
termios KeySettings(termios t) {
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

void RestoreSignalSafe() {
  if (!have_terminal.load()) return;
  const int saved_errno = errno;
  // A background process writing the settings would be stopped by SIGTTOU.
  sigset_t ttou;
  sigset_t old_mask;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old_mask);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved_errno;
}

// True while the program's process group is the terminal's foreground. A
// terminal that is not the controlling one has no foreground: true.
bool InForegroundSignalSafe() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground == getpgrp() || (foreground == -1 && errno == ENOTTY);
}

// Puts the program's settings back, but only while it is in the foreground.
void ApplyOwnSettingsSignalSafe() {
  if (!have_terminal.load()) return;
  const int saved_errno = errno;
  if (InForegroundSignalSafe()) tcsetattr(STDIN_FILENO, TCSANOW, &own_termios);
  errno = saved_errno;
}

// Raises `sig` with it unblocked, so that its action (a stop) is taken here
// and now even where the caller's mask holds it back (ThreadSanitizer runs
// handlers with every signal blocked).
void RaiseNowSignalSafe(int sig) {
  sigset_t only;
  sigset_t old_mask;
  sigemptyset(&only);
  sigaddset(&only, sig);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &only, &old_mask);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

// After the process was continued: in the foreground, the program's settings
// back. In the background (`bg`) the terminal is the shell's, with the
// shell's settings: the process stops again on SIGTTIN, as reading the
// terminal would stop it, and takes its settings back when `fg` continues it
// (bash's fg sends SIGCONT only to a stopped job). An orphaned process group
// is not stopped; it goes on without its settings.
void ContinueSignalSafe() {
  if (!have_terminal.load()) return;
  const int saved_errno = errno;
  if (!InForegroundSignalSafe()) RaiseNowSignalSafe(SIGTTIN);
  if (InForegroundSignalSafe()) tcsetattr(STDIN_FILENO, TCSANOW, &own_termios);
  errno = saved_errno;
}

void OnEndSignal(int sig, siginfo_t* info, void* context) {
  RestoreSignalSafe();
  const struct sigaction& found = found_at_start[static_cast<std::size_t>(sig)];
  if (found.sa_handler == SIG_DFL) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    // Delivered with the default action (a core dump where that is the
    // default) once this handler returns and unblocks it. A fault comes back
    // by itself: its instruction runs again.
    raise(sig);
    return;
  }
  // A handler that was there before the program started (a sanitizer's
  // runtime, which reports the signal and ends the process) gets it as it came.
  const int saved_errno = errno;
  if ((found.sa_flags & SA_SIGINFO) != 0) {
    found.sa_sigaction(sig, info, context);
  } else {
    found.sa_handler(sig);
  }
  // It let the program go on.
  ApplyOwnSettingsSignalSafe();
  errno = saved_errno;
}

// Ctrl-Z: the terminal as it was found, then stopped as by default; on the
// way on again, the program's settings back.
void OnStop(int, siginfo_t*, void*) {
  const int saved_errno = errno;
  RestoreSignalSafe();
  struct sigaction ours{};
  struct sigaction stop{};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTSTP, &stop, &ours);
  RaiseNowSignalSafe(SIGTSTP);  // the process stops here until SIGCONT
  sigaction(SIGTSTP, &ours, nullptr);
  ContinueSignalSafe();
  errno = saved_errno;
}

// Also continued after a stop the program did not see (SIGSTOP, a debugger).
void OnContinue(int, siginfo_t*, void*) { ContinueSignalSafe(); }

void InstallSignalHandlers() {
  std::array<int, kEndSignals.size() + 64> ending{};
  std::size_t count = 0;
  for (int sig : kEndSignals) ending[count++] = sig;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && count < ending.size(); ++sig) ending[count++] = sig;

  // Every handler holds back the others while it runs.
  sigset_t handled;
  sigemptyset(&handled);
  for (std::size_t i = 0; i < count; ++i) sigaddset(&handled, ending[i]);
  sigaddset(&handled, SIGTSTP);
  sigaddset(&handled, SIGCONT);

  auto install = [&handled](int sig, void (*handler)(int, siginfo_t*, void*), int flags) {
    struct sigaction action{};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | flags;
    action.sa_mask = handled;
    sigaction(sig, &action, nullptr);
  };

  for (std::size_t i = 0; i < count; ++i) {
    const int sig = ending[i];
    struct sigaction& found = found_at_start[static_cast<std::size_t>(sig)];
    if (sigaction(sig, nullptr, &found) != 0) continue;
    // A signal ignored at start (nohup, a background job of a script) stays ignored.
    if (found.sa_handler == SIG_IGN) continue;
    // On the alternate stack where one is set (a sanitizer sets one, for
    // stack overflows).
    install(sig, OnEndSignal, SA_ONSTACK);
  }
  // Without SA_RESTART: a poll or read waiting for keys gives EINTR and is
  // made again. ThreadSanitizer runs a handler only once the call it interrupted
  // returns, so a read restarted in the kernel would hold it back for good.
  for (const auto& [sig, handler] : {std::pair{SIGTSTP, &OnStop}, std::pair{SIGCONT, &OnContinue}}) {
    struct sigaction found{};
    if (sigaction(sig, nullptr, &found) != 0 || found.sa_handler != SIG_DFL) continue;
    install(sig, handler, 0);
  }
}

}  // namespace

void ConsoleRestore() { RestoreSignalSafe(); }

bool ConsoleIsTerminal() { return have_terminal.load(); }

void OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor, which is this one.
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void ConsoleInit() {
  if (initialized) return;
  initialized = true;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_termios) != 0) return;
  own_termios = KeySettings(saved_termios);
  have_terminal.store(true);
  InstallSignalHandlers();
  std::atexit(ConsoleRestore);
  tcsetattr(STDIN_FILENO, TCSANOW, &own_termios);
}
