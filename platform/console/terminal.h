// The terminal the program runs in: the standard descriptors, and the
// terminal's modes, kept right through signals and job control.
//
// On a terminal, ConsoleInit sets it up for single keys: no echo, no line
// editing, no flow control (Ctrl-S and Ctrl-Q are keys), Enter as 13. The
// settings found at start are put back at exit, before any signal whose
// default action ends the process takes that action (Ctrl-C still works; a
// signal ignored at start stays ignored), and on Ctrl-Z before the process
// stops; they are set up again when it is continued in the foreground.
// When standard input is not a terminal (a pipe, a file), nothing is set up
// and signals keep their usual actions.
//
// The signals above are handled on whichever thread leaves them unblocked.
// keys.h reads the keys.
#pragma once

// Call first thing in main, before anything is opened: opens /dev/null onto
// whichever of standard input, output and error is closed, so that nothing the
// program opens later takes their place (the help lines written into the X
// connection, say).
void OpenClosedStandardDescriptors();

// Call once at start, before SDL_Init and before any other thread starts.
// Calling again does nothing.
void ConsoleInit();

// Puts back the terminal settings ConsoleInit found. Safe to call more than
// once, and from a signal handler; runs by itself at exit and on the signals
// above.
void ConsoleRestore();

// True once ConsoleInit found standard input to be a terminal and set it up:
// its bytes are then key sequences to decode. For any thread.
bool ConsoleIsTerminal();
