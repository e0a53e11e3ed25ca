// The block callback the sound layer calls on its own thread for every block:
// the audio pass, computed a slice at a time just before the device needs
// it, and the picture of the traces, drawn again whenever the base fields
// changed and handed to the main thread to be shown.
#pragma once

#include "platform/sound/fsound.h"

// Bytes of one block the stream is made with: 16384 stereo frames.
inline constexpr int kBlockBytes = 65536;

// Frames computed at once and handed to the device as soon as they are: a
// key is heard from the next slice on. 5.8 ms at 44100 Hz.
inline constexpr int kSliceFrames = 256;

// At most one picture every this many frames between the ends of blocks
// (40 ms): a held key repeats 30 times a second, and each picture costs a
// drawing pass.
inline constexpr int kPictureFrames = 1764;

signed char StreamCallback(FSOUND_STREAM* stream, void* block, int length, void* userData);
