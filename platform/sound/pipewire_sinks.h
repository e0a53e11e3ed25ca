// The sinks of the PipeWire server the user's session speaks to, for the
// driver menu: the places a desktop plays to, as its volume controls name them.
#pragma once

#include <string>
#include <vector>

namespace fsound {

struct PipeWireSink {
  std::string name;         // node.name, what a stream's target.object names
  std::string description;  // node.description, as the menu prints it
};

// The sinks (the registry's globals of media.class "Audio/Sink"), ordered by
// OrderPipeWireSinks with the default sink the session manager chose (the
// "default" metadata's default.audio.sink). Empty when no server answers, or
// none finishes answering within about `boundMs` milliseconds (a server that
// hangs). Prints nothing. For the main thread at start-up: it allocates and
// waits.
std::vector<PipeWireSink> ListPipeWireSinks(int boundMs);

// The default sink (by node.name) first, the others in the order given. A
// description is made printable as ALSA's names are (line breaks as ", ",
// other control characters as spaces); a sink without one reads as its name.
std::vector<PipeWireSink> OrderPipeWireSinks(std::vector<PipeWireSink> sinks, const std::string& defaultName);

}  // namespace fsound
