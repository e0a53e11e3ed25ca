#include "platform/sound/alsa_devices.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "platform/sound/printable_text.h"

namespace fsound {
namespace {

// PCMs that are not a place to play to: a device that discards the sound, and
// plugins that convert, mix or spread it for a slave named elsewhere.
constexpr std::array<std::string_view, 7> kNotADestination{
    "null", "lavrate", "samplerate", "speexrate", "speex", "upmix", "vdownmix"};

// A card's ways in, best first: those that convert any format, rate and
// channel count to what the card takes, then direct ones, which play only
// what the card takes as it is. Every other hint of a card (its surround
// layouts, digital outputs, mixing, capture and encoder devices) is left out.
constexpr std::array<std::string_view, 6> kCardWays{"sysdefault", "default", "plughw", "hw", "front", "hdmi"};

// Names of the per-card kinds, also left out when a configuration hints at
// one without a card.
bool IsCardVariant(std::string_view base) {
  constexpr std::array<std::string_view, 14> kVariants{
      "sysdefault", "plughw", "hw",   "front", "rear",  "center_lfe", "side",
      "iec958",     "spdif",  "hdmi", "dmix",  "dsnoop", "a52",      "usbstream"};
  return base.starts_with("surround") || std::find(kVariants.begin(), kVariants.end(), base) != kVariants.end();
}

// The value of `key` ("CARD=") among a name's arguments, or "".
std::string_view Argument(std::string_view args, std::string_view key) {
  std::size_t at = 0;
  while (at <= args.size()) {
    const std::size_t end = std::min(args.find(',', at), args.size());
    const std::string_view arg = args.substr(at, end - at);
    if (arg.starts_with(key)) return arg.substr(key.size());
    at = end + 1;
  }
  return {};
}

struct Card {
  std::string id;
  std::size_t way;  // index into kCardWays
  const AlsaHint* hint;
};

}  // namespace

std::string AlsaDriverName(const std::string& name, const std::string& desc) {
  std::string out;
  AppendPrintable(out, name, " ");
  if (desc.empty()) return out;
  out += ": ";
  AppendPrintable(out, desc, ", ");
  return out;
}

std::vector<AlsaDevice> ChooseAlsaDevices(const std::vector<AlsaHint>& hints) {
  std::vector<AlsaDevice> devices;
  std::vector<Card> cards;
  const AlsaHint* defaultHint = nullptr;
  for (const AlsaHint& hint : hints) {
    if (hint.name.empty() || (!hint.ioid.empty() && hint.ioid != "Output")) continue;
    const std::string_view name = hint.name;
    const std::size_t colon = name.find(':');
    const std::string_view base = name.substr(0, colon);
    const std::string_view args = colon == std::string_view::npos ? std::string_view{} : name.substr(colon + 1);
    const std::string_view card = Argument(args, "CARD=");
    if (card.empty()) {
      if (name == "default") {
        if (defaultHint == nullptr) defaultHint = &hint;
      } else if (!IsCardVariant(base) &&
                 std::find(kNotADestination.begin(), kNotADestination.end(), base) == kNotADestination.end()) {
        devices.push_back({hint.name, AlsaDriverName(hint.name, hint.desc)});
      }
      continue;
    }
    const std::size_t way = static_cast<std::size_t>(std::find(kCardWays.begin(), kCardWays.end(), base) -
                                                     kCardWays.begin());
    auto known = std::find_if(cards.begin(), cards.end(), [&](const Card& c) { return c.id == card; });
    if (known == cards.end()) {
      cards.push_back({std::string(card), way, way < kCardWays.size() ? &hint : nullptr});
    } else if (way < known->way) {
      known->way = way;
      known->hint = &hint;
    }
  }
  devices.insert(devices.begin(), defaultHint != nullptr
                                      ? AlsaDevice{"default", AlsaDriverName("default", defaultHint->desc)}
                                      : AlsaDevice{"default", "default"});
  for (const Card& card : cards) {
    if (card.hint == nullptr) continue;
    // The first line of a card's description names the card and its device;
    // the next says what kind of PCM the name is, which the menu's reader
    // needn't know.
    const std::string& desc = card.hint->desc;
    devices.push_back({card.hint->name, AlsaDriverName(card.hint->name, desc.substr(0, desc.find('\n')))});
  }
  return devices;
}

}  // namespace fsound
