#include "platform/sound/thread_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace fsound {

void BlockSignalsOnThisThread() {
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace fsound
