// SDL_Flip as the linker's --wrap=SDL_Flip leaves it to this file: counted, then passed on.
#include "flip_counter.h"

#include <SDL.h>

int flipCount = 0;

extern "C" int __real_SDL_Flip(SDL_Surface* screen);

extern "C" int __wrap_SDL_Flip(SDL_Surface* screen)
{
    ++flipCount;
    return __real_SDL_Flip(screen);
}
