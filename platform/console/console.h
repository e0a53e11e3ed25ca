// The console keyboard: reads keys from standard input one code at a time, as
// a PC (Windows) console gives them (see keydecode.h: a key without a
// character of its own gives two codes, 0 or 224 first).
//
// On a terminal, ConsoleInit sets it up for single keys: no echo, no line
// editing, no flow control (Ctrl-S and Ctrl-Q are keys), Enter as 13. The
// settings found at start are put back at exit, before any signal whose
// default action ends the process takes that action (Ctrl-C still works; a
// signal ignored at start stays ignored), and on Ctrl-Z before the process
// stops; they are set up again when it is continued in the foreground.
// When standard input is not a terminal (a pipe, a file), every byte is a code
// as it is, and signals keep their usual actions.
//
// For one thread only, the one that reads the keys; the signals above are
// handled on whichever thread leaves them unblocked.
#pragma once

#include <span>

// What ConsoleReadKey gives at the end of input.
inline constexpr int kConsoleEof = -1;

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

// Waits for one code 0..255 and gives it, without echo; kConsoleEof at the end
// of input, and every time after. Flushes stdout first.
int ConsoleReadKey();

// Waits until ConsoleReadKey can give a code (or kConsoleEof) without
// waiting, and then gives true; or until one of `others` is readable (negative
// descriptors are left out), or `timeoutMs` ran out (-1: never), and then
// gives false. After the end of input has been given only the others are
// waited on. Uses no CPU while it waits. Flushes stdout first.
bool ConsoleWaitKeyOr(std::span<const int> others, int timeoutMs);
