// The main thread's work once the stream plays: keys, the window, and news of
// the sound device, all waited for in one poll.
#pragma once

#include "platform/sound/fsound.h"

// Waits for a key and applies it, for ever. Meanwhile shows the pictures the
// stream thread draws (or draws them itself, where the stream's block
// callback must do nothing but sound), answers the window, and reports what
// became of the sound device and the window. Its poll is the only place the
// main thread sleeps while playing.
[[noreturn]] void KeyLoop(FSOUND_STREAM* stream);
