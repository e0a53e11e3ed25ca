// The block callback the sound layer calls on its own thread for every block:
// the audio pass, computed a slice at a time just before the device needs
// it, and the picture of the traces, drawn again whenever the base fields
// changed and handed to the main thread to be shown. Where a sound server's
// graph pulls the frames on its real-time thread (FSOUND_Stream_Pulled) the
// callback computes the sound alone, and the main thread draws the picture
// (main_picture.h).
#pragma once

#include "platform/sound/fsound.h"

// Bytes of one block the stream is made with: 16384 stereo frames.
inline constexpr int kBlockBytes = 65536;

// Frames computed at once and handed to the device as soon as they are: a
// key is heard from the next slice on. The device wakes the stream this often.
inline constexpr int kSliceFrames = FSOUND_STREAM_SLICE_FRAMES;

// Once no key changed anything for two seconds, slices of 23 ms: each slice
// is a wake-up of the stream thread, and on a virtual machine a wake-up costs
// tens of microseconds or more. The first key after such a pause is heard
// after at most one such slice more.
inline constexpr int kIdleSliceFrames = 1024;
inline constexpr int kIdleAfterFrames = 2 * 44100;

// At most one picture every this many frames between the ends of blocks
// (40 ms), on whichever thread draws: a held key repeats 30 times a second,
// and each picture costs a drawing pass.
inline constexpr int kPictureFrames = 1764;

signed char StreamCallback(FSOUND_STREAM* stream, void* block, int length, void* userData);
