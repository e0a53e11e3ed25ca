// What every use of libpipewire in the sound layer starts with: the library
// initialised once for the process, its own log kept off the console (the
// program prints only what it means to; PIPEWIRE_DEBUG, set by a person
// looking into it, still has its say).
#pragma once

struct pw_properties;

namespace fsound {

// Initialises libpipewire on first call; any thread, any number of times.
void StartPipeWire();

// The properties every context of the program's is made with (to hand to
// pw_context_new, which takes them): the client configuration without its
// real-time module. The program raises the thread that computes the sound
// itself (realtime.h), bounded in time; the module (loaded by default from
// PipeWire 1.0 on) asks RealtimeKit over the system bus when the context is
// made, and a bus that doesn't answer held the driver menu up for as long as
// the bus's own timeout.
pw_properties* ContextProperties();

}  // namespace fsound
