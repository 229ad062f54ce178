// SDL_Flip as the linker's --wrap=SDL_Flip leaves it to this file: counted, checked, then passed on.
#include "flip_counter.h"

#include <SDL.h>
#include <omp.h>

#include <thread>

#include "colour/colour.h"
#include "fractal/fractal.h"

int flipCount = 0;
int misplacedFlips = 0;

// Set as the program starts, before main, on the thread that runs main.
static const std::thread::id mainThread = std::this_thread::get_id();

extern "C" int __real_SDL_Flip(SDL_Surface* screen);

// Whether a flip is made where the program may make it: on the main thread, and inside a row's
// region only before any thread has plotted a pixel of that row. There the presentation was reached
// in the row before, so fewer than a row's pixels can have been plotted since.
static bool FlipIsPlaced()
{
    if (std::this_thread::get_id() != mainThread) return false;
    return !omp_in_parallel() || __atomic_load_n(&pixelsSincePresent, __ATOMIC_RELAXED) < imageWidth;
}

extern "C" int __wrap_SDL_Flip(SDL_Surface* screen)
{
    ++flipCount;
    if (!FlipIsPlaced()) ++misplacedFlips;
    return __real_SDL_Flip(screen);
}
