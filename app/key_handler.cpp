#include "app/key_handler.h"

#include <cmath>
#include <cstdio>

#include "synth/graph.h"

namespace {

// Indices into BaseFields::of, in VoiceGraph's order.
enum : int { kCarrier, kAmMod, kFmMod, kPmMod, kVoice2 };
using Field = float BaseFields::Of::*;
constexpr Field kFreq = &BaseFields::Of::Freq;
constexpr Field kAmpl = &BaseFields::Of::Ampl;
constexpr Field kPhase = &BaseFields::Of::Phase;

void Change(float& field, double delta) { field = static_cast<float>(static_cast<double>(field) + delta); }

// Values at or below 0.0001 (and NaN) become exactly 0.
void Floor(float& field) {
  if (!(static_cast<double>(field) > 0.0001)) field = 0.0f;
}

struct ParameterKey {
  char key;
  int oscillator;
  Field field;
  double delta;
};

// Tested in this order; a key listed twice acts twice.
constexpr ParameterKey kParameterKeys[] = {
    {'z', kCarrier, kAmpl, +0.01}, {'s', kCarrier, kAmpl, -0.01}, {'e', kAmMod, kFreq, +0.5},
    {'d', kAmMod, kFreq, -0.5},    {'r', kAmMod, kAmpl, +0.01},   {'f', kAmMod, kAmpl, -0.01},
    {'t', kAmMod, kPhase, +0.1},   {'g', kAmMod, kPhase, -0.1},   {'y', kFmMod, kFreq, +0.1},
    {'h', kFmMod, kFreq, -0.1},    {'u', kFmMod, kAmpl, +0.01},   {'j', kFmMod, kAmpl, -0.01},
    {'i', kFmMod, kPhase, +0.1},   {'k', kFmMod, kPhase, -0.1},   {'u', kPmMod, kFreq, +0.1},
    {'j', kPmMod, kFreq, -0.1},    {'i', kPmMod, kAmpl, +0.01},   {'k', kPmMod, kAmpl, -0.01},
    {'o', kPmMod, kPhase, +0.1},   {'l', kPmMod, kPhase, -0.1},
};

// Floored in this order: amplitudes, frequencies, phases of the carrier and
// the first two modulators.
constexpr struct {
  int oscillator;
  Field field;
} kFloored[] = {
    {kCarrier, kAmpl},  {kAmMod, kAmpl},  {kFmMod, kAmpl},  {kCarrier, kFreq},  {kAmMod, kFreq},
    {kFmMod, kFreq},    {kCarrier, kPhase}, {kAmMod, kPhase}, {kFmMod, kPhase},
};

struct NoteKey {
  char key;
  int note;
};
constexpr NoteKey kNoteKeys[] = {{'w', 61}, {'x', 63}, {'c', 65}, {'v', 66},
                                 {'b', 68}, {'n', 70}, {',', 71}, {';', 72}};

void MoveNotes(signed char key, int& note, int& note2) {
  if (key == 'A') ++note2;
  if (key == 'Q') --note2;
  if (key == 'a') ++note;
  if (key == 'q') --note;
  for (const NoteKey& n : kNoteKeys) {
    if (key == n.key) note = n.note;
  }
}

}  // namespace

float NoteFrequency(int note) {
  const double exponent = (static_cast<double>(note) + 11.0) / 12.0;
  return static_cast<float>(8.1757989 * std::pow(2.0, exponent));
}

void HandleKey(signed char key, int& note, int& note2) {
  MoveNotes(key, note, note2);

  // The key's new base fields are worked out whole first, then written as one
  // change: the sound and the picture take up all of a key or none of it.
  BaseFields fields = CurrentBaseFields();
  fields.of[kCarrier].Freq = NoteFrequency(note);
  fields.of[kVoice2].Freq = NoteFrequency(note2);
  for (const ParameterKey& p : kParameterKeys) {
    if (key == p.key) Change(fields.of[p.oscillator].*p.field, p.delta);
  }
  for (const auto& f : kFloored) Floor(fields.of[f.oscillator].*f.field);
  SetBaseFields(fields);

  std::printf("Note [%d] -> [%f]\n", note, static_cast<double>(fields.of[kCarrier].Freq));
  Carrier->PrintStatus();
  AmMod->PrintStatus();
  FmMod->PrintStatus();
}
