// The console keyboard: reads keys from standard input one code at a time, as
// a PC (Windows) console gives them (see keydecode.h: a key without a
// character of its own gives two codes, 0 or 224 first). On a terminal set up
// by ConsoleInit (terminal.h) the bytes are decoded as keys; otherwise every
// byte is a code as it is.
//
// An ESC may begin a key's sequence or be the Esc key: it is held back until
// the rest comes or a short wait runs out. A loop that waits on other things
// too polls for what ConsoleKeyWait gives (a descriptor, a timeout), then
// takes what ConsoleTakeKey has; ConsoleReadKey waits by itself.
//
// For one thread only, the one that reads the keys.
#pragma once

// What ConsoleReadKey and ConsoleTakeKey give at the end of input, and every
// time after.
inline constexpr int kConsoleEof = -1;
// What ConsoleTakeKey gives when no code can be had yet.
inline constexpr int kConsoleNoKey = -2;

// Waits for one code 0..255 and gives it, without echo; kConsoleEof at the
// end of input. Flushes stdout first. Uses no CPU while it waits.
int ConsoleReadKey();

// What to wait for before ConsoleTakeKey can give more: `fd` readable (poll
// for POLLIN; -1 once the end of input was given, for ever), or `timeoutMs`
// passed (the wait of a key held back runs out then; -1 when none is held
// back). Ask just before each poll.
struct ConsoleKeyPoll {
  int fd;
  int timeoutMs;
};
ConsoleKeyPoll ConsoleKeyWait();

// Gives a code that can be had without waiting, kConsoleEof, or
// kConsoleNoKey. Reads standard input, once, only when `readable`: pass true
// when the poll found the descriptor readable, and false on every further
// call before the next poll.
int ConsoleTakeKey(bool readable);
