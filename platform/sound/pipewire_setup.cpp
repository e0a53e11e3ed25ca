#include "platform/sound/pipewire_setup.h"

#include <pipewire/pipewire.h>

#include <cstdlib>
#include <mutex>

namespace fsound {

void StartPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // A server that isn't there, or a sink that went, is the program's to
    // report, in its own words.
    if (std::getenv("PIPEWIRE_DEBUG") == nullptr) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  });
}

pw_properties* ContextProperties() { return pw_properties_new("module.rt", "false", nullptr); }

}  // namespace fsound
