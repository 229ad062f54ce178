// Counts the screen's flips, each of which brings an image to the display: a program built with
// flip_counter.cpp and linked with -Wl,--wrap=SDL_Flip sees every SDL_Flip the program makes,
// the library's included, without the program keeping a count of its own.
#pragma once

extern int flipCount;  // SDL_Flip calls since start-up; main thread only, as SDL's video calls are
