// Colouring and presentation: the table of the seven colormaps, and PlotPixel, the single sink of
// both renderers, which writes each pixel into the offscreen image and shows the image band by band.
#pragma once

#include <SDL.h>

#include "fractal/fractal.h"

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

// A presentation costs milliseconds (a blit and a flip), so the image is shown on the pixel after
// every sixteen rows' worth rather than more often: 47 times an image.
constexpr int presentInterval = 16 * imageWidth;

extern SDL_Surface* offscreenSurface;  // the renderers' image; main thread: StartUp creates it, ShutDown frees it
extern int pixelsSincePresent;         // pixels since the last presentation; main thread zeroes it as a render starts

void PlotPixel(int k, int colormapIndex, int x, int y);  // colours and writes a pixel; presents past presentInterval
void PlotBlock(const int* counts, int colormapIndex, int row, int begin, int end);  // PlotPixel on a block, locked
void PresentImage();  // shows the offscreen image on the screen: a blit and a flip; main thread only

// ---------------------------------------------------------------------------------------------
// The row-parallel renderer's side of the presentation (colour/present.cpp). Only the main thread
// calls SDL's video functions, yet any thread's pixel may reach a presentation. So the presentation
// waits for the start of the next row's region, where the main thread makes it while the rest of the
// team waits, and the row begins once the image is on the screen: no pixel changes under the blit.
// A row reaches at most one presentation. The region calls one function as it starts, the renderer
// the other after its last row; nothing else is asked of either.

void BeginTeamRow(int row);      // every thread, first thing in row's region: makes or awaits the one due
void EndTeamRows();              // main thread, after the last row's region: makes the one that row reached
void SetTeamWaiting(bool spin);  // main thread, between renders: the team spins while it waits, or sleeps
