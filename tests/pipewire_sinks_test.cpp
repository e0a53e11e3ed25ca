// The order and the texts of PipeWire's sinks in the driver menu: the
// session's default sink first, the others in the registry's order, each by a
// description safe to print on a console.
#include "platform/sound/pipewire_sinks.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using fsound::PipeWireSink;

struct Case {
  const char* what;
  std::vector<PipeWireSink> sinks;  // as the registry gave them
  std::string defaultName;
  std::vector<std::pair<std::string, std::string>> expected;  // name, description
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// A laptop's sinks as WirePlumber names them, and a null sink.
const std::vector<PipeWireSink> kLaptop{
    {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
    {"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)"},
    {"bluez_output.00_1B_66_AA_BB_CC.1", "Headphones"},
};

class OrderPipeWireSinksTest : public testing::TestWithParam<Case> {};

TEST_P(OrderPipeWireSinksTest, DefaultFirstEachByItsDescription) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const PipeWireSink& s : fsound::OrderPipeWireSinks(GetParam().sinks, GetParam().defaultName)) {
    got.emplace_back(s.name, s.description);
  }
  EXPECT_EQ(got, GetParam().expected);
}

const Case kCases[] = {
    {"no_sinks", {}, "alsa_output.pci-0000_00_1f.3.analog-stereo", {}},
    {"default_is_first_already",
     kLaptop,
     "alsa_output.pci-0000_00_1f.3.analog-stereo",
     {{"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
      {"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)"},
      {"bluez_output.00_1B_66_AA_BB_CC.1", "Headphones"}}},
    // The others keep the registry's order around the one moved.
    {"default_is_last",
     kLaptop,
     "bluez_output.00_1B_66_AA_BB_CC.1",
     {{"bluez_output.00_1B_66_AA_BB_CC.1", "Headphones"},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
      {"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)"}}},
    {"default_in_the_middle",
     kLaptop,
     "alsa_output.pci-0000_00_1f.3.hdmi-stereo",
     {{"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)"},
      {"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
      {"bluez_output.00_1B_66_AA_BB_CC.1", "Headphones"}}},
    // A default that names a sink since removed, or a source.
    {"default_not_among_the_sinks",
     kLaptop,
     "bluez_output.00_1B_66_DD_EE_FF.1",
     {{"alsa_output.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"},
      {"alsa_output.pci-0000_00_1f.3.hdmi-stereo", "Built-in Audio Digital Stereo (HDMI)"},
      {"bluez_output.00_1B_66_AA_BB_CC.1", "Headphones"}}},
    // No session manager, so no default: nor is a sink without a name one.
    {"no_default",
     {{"", "Nameless"}, {"cap", "Capture"}},
     "",
     {{"", "Nameless"}, {"cap", "Capture"}}},
    // An escape sequence, a line break, a tab, DEL and U+009B (CSI as one
    // character) in a description; the name, which only the server reads,
    // stays as it is.
    {"control_characters",
     {{"evil\033", "a\033[2Jb\nc\td\177e\302\233f"}, {"caf\303\251", "Caf\303\251 \302\240speakers"}},
     "caf\303\251",
     {{"caf\303\251", "Caf\303\251 \302\240speakers"}, {"evil\033", "a [2Jb, c d e f"}}},
    {"empty_description_reads_as_the_name",
     {{"cap", ""}, {"out\nput", ""}, {"described", "Described"}},
     "out\nput",
     {{"out\nput", "out, put"}, {"cap", "cap"}, {"described", "Described"}}},
};

INSTANTIATE_TEST_SUITE_P(Sinks, OrderPipeWireSinksTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.what); });

}  // namespace
