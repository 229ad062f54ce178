// Colouring and presentation: the seven colormaps, and PlotPixel, the single sink of both
// renderers, which writes each pixel into the offscreen image and shows the image band by band.
#pragma once

#include <SDL.h>

struct Colour {
    Uint8 r, g, b;
};

// A row of the colormap table.
struct Colormap {
    const char* name;        // as the render report shows it
    Colour (*Shade)(int m);  // the colour of m = k mod 255 outside the set; components keep their low byte
};

constexpr int colormapCount = 7;
extern const Colormap colormapNames[colormapCount];  // "Default", "Red plasma", ... "Earth", by colormapIndex; constant

extern SDL_Surface* offscreenSurface;  // the image the renderers draw into; StartUp creates it, ShutDown frees it
extern int pixelsSincePresent;         // pixels plotted since the last presentation; written under the plot lock

Colour ColourOf(int k, int colormapIndex);               // colour of an iteration count; black inside the set
void PlotPixel(int k, int colormapIndex, int x, int y);  // colours and writes a pixel; presents every 16 rows' worth

// The row-parallel renderer's side. Only the main thread presents: a presentation that a worker's
// pixel reaches is made at the start of the next row's region, while the team waits for it, and
// the row starts once it is done.
void PlotBlock(const int* counts, int colormapIndex, int row, int begin, int end);  // a block of a row's
                                                                                    // counts, through the plot lock
bool TeamPresentationDue();      // main thread, before a region: the row before reached a presentation
void PresentForTeam();           // in the region, by every thread, when due: the main thread presents, the others wait
void PresentDeferred();          // main thread, after the last region: a presentation that its row reached
void SetTeamWaiting(bool spin);  // main thread, between renders: the team spins while it waits, or sleeps
