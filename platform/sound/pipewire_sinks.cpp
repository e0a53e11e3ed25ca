#include "platform/sound/pipewire_sinks.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/sound/pipewire_setup.h"
#include "platform/sound/printable_text.h"

namespace fsound {
namespace {

// The "name" of a JSON object {"name": ...}, as the default metadata gives a
// node; "" when it has none.
std::string NameInJson(const char* json) {
  const std::size_t size = std::strlen(json);
  spa_json it[2];
  spa_json_init(&it[0], json, size);
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return {};
  // No string of the object is longer than the whole text.
  std::string text(size + 1, '\0');
  const int room = static_cast<int>(text.size());
  while (spa_json_get_string(&it[1], text.data(), room) > 0) {
    if (std::strcmp(text.c_str(), "name") == 0) {
      return spa_json_get_string(&it[1], text.data(), room) > 0 ? std::string(text.c_str()) : std::string();
    }
    const char* value = nullptr;
    if (spa_json_next(&it[1], &value) <= 0) break;
  }
  return {};
}

// One listing's state, which the events below fill in as the server answers.
struct Listing {
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_metadata* metadata = nullptr;  // the "default" metadata, once bound
  spa_hook coreListener{};
  spa_hook registryListener{};
  spa_hook metadataListener{};
  std::vector<PipeWireSink> sinks;  // in the registry's order
  std::string defaultName;
  int sync = 0;                  // the sequence number of the sync awaited
  bool syncedMetadata = false;   // a sync was made after the metadata was bound
  bool complete = false;         // every answer is in
  bool failed = false;           // the connection broke
};

int OnMetadataProperty(void* data, std::uint32_t subject, const char* key, const char* /*type*/,
                       const char* value) {
  auto& l = *static_cast<Listing*>(data);
  if (subject != PW_ID_CORE) return 0;
  // A null key clears every property.
  if (key == nullptr) {
    l.defaultName.clear();
  } else if (std::strcmp(key, "default.audio.sink") == 0) {
    l.defaultName = value != nullptr ? NameInJson(value) : std::string();
  }
  return 0;
}

const pw_metadata_events kMetadataEvents = [] {
  pw_metadata_events events{};
  events.version = PW_VERSION_METADATA_EVENTS;
  events.property = OnMetadataProperty;
  return events;
}();

void OnGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/, const char* type, std::uint32_t /*version*/,
              const spa_dict* props) {
  auto& l = *static_cast<Listing*>(data);
  if (props == nullptr) return;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
    if (mediaClass == nullptr || std::strcmp(mediaClass, "Audio/Sink") != 0 || name == nullptr) return;
    const char* description = spa_dict_lookup(props, PW_KEY_NODE_DESCRIPTION);
    l.sinks.push_back({name, description != nullptr ? description : ""});
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && l.metadata == nullptr) {
    const char* name = spa_dict_lookup(props, PW_KEY_METADATA_NAME);
    if (name == nullptr || std::strcmp(name, "default") != 0) return;
    l.metadata = static_cast<pw_metadata*>(
        pw_registry_bind(l.registry, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, 0));
    if (l.metadata != nullptr) pw_metadata_add_listener(l.metadata, &l.metadataListener, &kMetadataEvents, &l);
  }
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = OnGlobal;
  return events;
}();

void OnDone(void* data, std::uint32_t id, int seq) {
  auto& l = *static_cast<Listing*>(data);
  if (id != PW_ID_CORE || seq != l.sync) return;
  // Every global is in; the metadata's properties, sent as it was bound, are
  // in once a sync made after the binding is answered.
  if (l.metadata != nullptr && !l.syncedMetadata) {
    l.syncedMetadata = true;
    l.sync = pw_core_sync(l.core, PW_ID_CORE, l.sync);
  } else {
    l.complete = true;
  }
}

void OnError(void* data, std::uint32_t id, int /*seq*/, int /*res*/, const char* /*message*/) {
  // An error of the core itself is the connection's end (the server gone);
  // one of the metadata (a failed binding) leaves the registry's order.
  if (id == PW_ID_CORE) static_cast<Listing*>(data)->failed = true;
}

const pw_core_events kCoreEvents = [] {
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = OnDone;
  events.error = OnError;
  return events;
}();

// Answers until the listing is complete, the connection broke or the
// deadline passed.
void Await(pw_loop* loop, const Listing& l, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  pw_loop_enter(loop);
  while (!l.complete && !l.failed) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const int result = pw_loop_iterate(loop, static_cast<int>(ceil<milliseconds>(left).count()));
    if (result < 0 && result != -EINTR) break;
  }
  pw_loop_leave(loop);
}

}  // namespace

std::vector<PipeWireSink> OrderPipeWireSinks(std::vector<PipeWireSink> sinks, const std::string& defaultName) {
  for (PipeWireSink& sink : sinks) {
    std::string description;
    AppendPrintable(description, sink.description.empty() ? sink.name : sink.description, ", ");
    sink.description = std::move(description);
  }
  const auto isDefault = [&](const PipeWireSink& sink) { return !defaultName.empty() && sink.name == defaultName; };
  std::stable_partition(sinks.begin(), sinks.end(), isDefault);
  return sinks;
}

std::vector<PipeWireSink> ListPipeWireSinks(int boundMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  StartPipeWire();
  pw_loop* loop = pw_loop_new(nullptr);
  if (loop == nullptr) return {};
  pw_context* context = pw_context_new(loop, ContextProperties(), 0);
  Listing l;
  if (context != nullptr) l.core = pw_context_connect(context, nullptr, 0);
  if (l.core != nullptr) {
    pw_core_add_listener(l.core, &l.coreListener, &kCoreEvents, &l);
    l.registry = pw_core_get_registry(l.core, PW_VERSION_REGISTRY, 0);
    if (l.registry != nullptr) {
      pw_registry_add_listener(l.registry, &l.registryListener, &kRegistryEvents, &l);
      l.sync = pw_core_sync(l.core, PW_ID_CORE, 0);
      Await(loop, l, deadline);
    }
  }
  if (l.metadata != nullptr) {
    spa_hook_remove(&l.metadataListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(l.metadata));
  }
  if (l.registry != nullptr) {
    spa_hook_remove(&l.registryListener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(l.registry));
  }
  if (l.core != nullptr) {
    spa_hook_remove(&l.coreListener);
    pw_core_disconnect(l.core);
  }
  if (context != nullptr) pw_context_destroy(context);
  pw_loop_destroy(loop);
  if (!l.complete) return {};
  return OrderPipeWireSinks(std::move(l.sinks), l.defaultName);
}

}  // namespace fsound
