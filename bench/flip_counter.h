// Counts the screen's flips, each of which brings an image to the display, and checks where each
// is made: the benchmark and the tests build flip_counter.cpp into a program linked with
// -Wl,--wrap=SDL_Flip, which then sees every SDL_Flip the program makes, the library's included,
// without the program keeping a count of its own. It lives with the benchmark, which is part of the
// program's build, and the tests take it from here.
#pragma once

extern int flipCount;       // SDL_Flip calls since start-up; main thread only, as SDL's video calls are
extern int misplacedFlips;  // of them, made off the main thread, or in a row's region after a pixel of the row
