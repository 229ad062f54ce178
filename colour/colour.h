// Colouring and presentation: the seven colormaps, and PlotPixel, the single sink of both
// renderers, which writes each pixel into the offscreen image and shows the image band by band.
#pragma once

#include <SDL.h>

constexpr int colormapCount = 7;
extern const char* const colormapNames[colormapCount];  // "Default", "Red plasma", ... "Earth"

struct Colour {
    Uint8 r, g, b;
};

extern SDL_Surface* offscreenSurface;  // the image the renderers draw into; StartUp creates it, ShutDown frees it
extern int pixelsSincePresent;         // pixels plotted since the last presentation; written under the plot lock

Colour ColourOf(int k, int colormapIndex);               // colour of an iteration count; black inside the set
void PlotPixel(int k, int colormapIndex, int x, int y);  // colours and writes a pixel; presents every 16 rows' worth
void PresentDeferred();  // main thread, between regions: carries out a presentation that a worker reached
