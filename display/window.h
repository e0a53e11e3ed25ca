// The window on the main thread: opening it, showing the pictures drawn into
// Screen (display.h), answering the window's events (so the desktop
// sees it respond, and a window uncovered is shown again), and noticing when
// the window is gone (its X server died, or another client destroyed it).
// Every SDL video call after the window is open is made here, but for the
// surface lock and the colour mapping of a picture drawn (display.h).
#pragma once

// Opens the 640 × 800 window and sets Screen; Screen stays null when no
// window with four bytes a pixel can be had, and without a display, where
// SDL's driver (dummy) shows nothing: no picture is drawn then, and nothing
// is said.
void OpenWindow();

// What the main thread waits on for the window, -1 for none: readable when a
// picture is ready, and when the window system has events.
int WindowReadyFd();
int WindowEventsFd();
// How long the main thread may wait without calling ServiceWindow, -1 for as
// long as it likes: 0 while window events wait that WindowEventsFd can't show
// (read in by Xlib while the last call waited for the X server), and a window
// whose events don't wake it (not on X11) is answered four times a second.
// Ask it last before the wait.
int WindowServiceIntervalMs();

enum class WindowNews { None, Lost };

// Shows a picture that is ready, answers the window's events (while a picture
// is being drawn too, so that they never keep the main thread awake), and
// checks that the window is still there. Lost is given once, when the window
// went away; from then on nothing is shown and no picture is drawn.
WindowNews ServiceWindow();
