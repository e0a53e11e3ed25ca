// Which of ALSA's playback PCMs the driver menu offers, and how each reads.
//
// ALSA's configuration hints at dozens of PCMs on a machine with a sound
// card: for each card its surround layouts, digital outputs, mixing and
// capture devices, beside converters and effects that play nowhere by
// themselves. The menu keeps the places a person would send the sound to:
// `default`, the PCMs the user or the system named, the sound servers'
// plugins, and one line for each card.
#pragma once

#include <string>
#include <vector>

namespace fsound {

// One entry of snd_device_name_hint's list for "pcm", its fields as given
// (an absent DESC or IOID as "").
struct AlsaHint {
  std::string name;
  std::string desc;  // may hold line breaks
  std::string ioid;  // "Output", "Input", or "" for both
};

struct AlsaDevice {
  std::string pcm;    // the name to open
  std::string label;  // the menu's text: "NAME: DESC" or "NAME"
};

// The devices of the driver menu, `default` first (there even when the hints
// leave it out, since alsa-lib always defines it), then the other named PCMs
// in the hints' order, then one line a card in the order the cards first
// appear. A card is offered through the first of its hints that converts
// whatever it is given (sysdefault, then default, then plughw), else through a
// direct one (hw, front, hdmi), and reads as that PCM's name and the first
// line of its description (the card and its device).
std::vector<AlsaDevice> ChooseAlsaDevices(const std::vector<AlsaHint>& hints);

// "NAME: DESC" (just "NAME" without a description), the description's line
// breaks folded into ", ". Names come from the configuration and are printed
// on the console: every other control character becomes a space, so that they
// are printed as text and never obeyed by the terminal.
std::string AlsaDriverName(const std::string& name, const std::string& desc);

}  // namespace fsound
