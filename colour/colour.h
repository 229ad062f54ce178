// Colouring and presentation: the table of the seven colormaps, and PlotPixel, the single sink of
// both renderers, which writes each pixel into the offscreen image and shows the image band by band.
#pragma once

#include <SDL.h>

// ---------------------------------------------------------------------------------------------
// Colours. The table and the colours are constants; any thread may read them.

struct Colour {
    Uint8 r, g, b;
};

// A row of the colormap table.
struct Colormap {
    const char* name;        // as the render report shows it
    Colour (*Shade)(int m);  // the colour of m = k mod 255 outside the set; components keep their low byte
};

constexpr int colormapCount = 7;
extern const Colormap colormapNames[colormapCount];  // "Default", "Red plasma", ... "Earth", by colormapIndex

Colour ColourOf(int k, int colormapIndex);  // colour of a count; black inside the set; unlisted indices: Default

// ---------------------------------------------------------------------------------------------
// The pixel sink. The serial renderer plots on the main thread, the row-parallel one's threads
// only under the plot lock (PlotBlock), one at a time: the image's pixels and the count below are
// written only so.

extern SDL_Surface* offscreenSurface;  // the renderers' image; main thread: StartUp creates it, ShutDown frees it
extern int pixelsSincePresent;         // pixels since the last presentation; main thread zeroes it as a render starts

void PlotPixel(int k, int colormapIndex, int x, int y);  // colours and writes a pixel; presents every 16 rows' worth
void PlotBlock(const int* counts, int colormapIndex, int row, int begin, int end);  // PlotPixel on a block, locked

// ---------------------------------------------------------------------------------------------
// The row-parallel renderer's side of the presentation (colour/present.cpp). Only the main thread
// presents: a presentation that a worker's pixel reaches is made at the start of the next row's
// region, while the team waits for it, and the row starts once it is done.

bool TeamPresentationDue();      // main thread, before a region: the row before reached a presentation
void PresentForTeam();           // in the region, by every thread, when due: the main thread presents, the others wait
void PresentDeferred();          // main thread, after the last region: a presentation that its row reached
void SetTeamWaiting(bool spin);  // main thread, between renders: the team spins while it waits, or sleeps
