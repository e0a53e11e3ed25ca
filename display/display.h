// The waveform window: the surface operations and the drawing pass. A
// picture is a function of the base fields alone, drawn with a graph of its
// own (graph.h), so it may be drawn on the stream thread (the block callback
// does where it is allowed to) or on the main thread while the stream plays;
// see picture.h for how the two take turns with the surface. Of SDL, a
// picture calls only the surface's lock and unlock and SDL_MapRGB, which in
// sdl12-compat touch nothing but the surface.
//
// The surface must be four bytes a pixel: pixels are written as 0x00RRGGBB
// words, not through the surface's format.
#pragma once

#include <SDL.h>

#include <cstdint>

#include "synth/graph.h"

// The window's surface, 640 × 800; null where no window shows it (none could
// be had, or there is no display).
extern SDL_Surface* Screen;

inline constexpr int kScreenWidth = 640;
inline constexpr int kScreenHeight = 800;

inline constexpr std::uint32_t kRed = 0xFF0000;
inline constexpr std::uint32_t kBlue = 0x0000FF;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr std::uint32_t kGrey = 0x808080;

// Blackens the surface; call it with the surface locked (DrawPicture does).
void ClearScreen(SDL_Surface* surface);
// Writes one pixel when 0 < y < 800; the column is not checked. Inline, as
// the drawing pass writes some 380 thousand pixels a block through it.
inline void PlotPixel(SDL_Surface* surface, int x, int y, std::uint32_t colour) {
  if (y > 0 && y < kScreenHeight) {
    static_cast<std::uint32_t*>(surface->pixels)[(y * surface->pitch) / 4 + x] = colour;
  }
}
// Writes through the memory pictures keep their traces in (some 2.7 MB,
// static), so that the thread that draws the first picture takes no page
// fault. Once, on the main thread, before the stream starts (OpenWindow
// does, where there is a window).
void PreparePictureMemory();
// Draws the six traces of `fields` into Screen, every oscillator from Cycle
// 0, touching no oscillator. Returns the number of graph steps taken. Call it
// with Screen locked, on one thread at a time.
int DrawPass(const BaseFields& fields);
// A whole picture: Screen locked once, cleared, the traces drawn, unlocked.
// False, with nothing drawn, when the lock fails.
bool DrawPicture(const BaseFields& fields);
