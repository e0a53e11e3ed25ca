// Signals are for the main thread, which puts the terminal back before the
// program ends: every thread of the sound layer blocks them.
#pragma once

namespace fsound {

// Blocks every signal on the calling thread but the faults (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE, SIGTRAP, SIGSYS): a fault can't wait, and blocked it would
// end the process without the terminal's handler.
void BlockSignalsOnThisThread();

}  // namespace fsound
