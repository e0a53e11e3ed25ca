// What every use of libpipewire in the sound layer starts with: the library
// initialised once for the process, its own log kept off the console (the
// program prints only what it means to; PIPEWIRE_DEBUG, set by a person
// looking into it, still has its say).
#pragma once

namespace fsound {

// Initialises libpipewire on first call; any thread, any number of times.
void StartPipeWire();

}  // namespace fsound
