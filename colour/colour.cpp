// The seven colormaps, and the pixel sink with its band-by-band presentation.
#include "colour/colour.h"

#include <omp.h>

#include <cmath>

#include "display/kestova.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines and globals

// A presentation costs milliseconds (a blit and a flip), so the image is shown every sixteen rows'
// worth of pixels rather than more often.
static const int presentInterval = 16 * imageWidth;

const char* const colormapNames[colormapCount] = {
    "Default", "Red plasma", "Green plasma", "Blue plasma", "Plasma", "Fire", "Earth",
};

SDL_Surface* offscreenSurface = nullptr;
int pixelsSincePresent = 0;

static bool presentationDeferred = false;  // a worker reached the interval; written under the plot lock

// ---------------------------------------------------------------------------------------------
// Colormaps. Each takes m = k mod 255 and may give components outside 0..255: the conversion to
// 8 bits keeps their low byte, which is what wraps them around.

static Colour Rgb(int r, int g, int b)
{
    return {Uint8(r), Uint8(g), Uint8(b)};
}

static const Colour black = {0, 0, 0};

static Colour ShadeDefault(int m)
{
    if (m == 0) return black;
    const int r = m < 8 ? 16 * (m + 8) : 255;
    const int g = 2 * m + 64;
    return Rgb(r, g, r - g);
}

// The three single-colour plasmas share their first band and differ in how the later two
// bands are spread over the components.
static Colour ShadeRedPlasma(int m)
{
    if (m == 0) return black;
    if (m <= 4) return Rgb(0, 3 * m, 15 - 3 * m);
    if (m <= 8) return Rgb(15 - 3 * m, 27 - 3 * m, 0);
    return Rgb(3 * (255 - m), 0, 3 * (m - 10));
}

static Colour ShadeGreenPlasma(int m)
{
    if (m == 0) return black;
    if (m <= 4) return Rgb(0, 3 * m, 15 - 3 * m);
    if (m <= 8) return Rgb(27 - 3 * m, 15 - 3 * m, 0);
    return Rgb(0, 3 * (255 - m), 3 * (m - 10));
}

static Colour ShadeBluePlasma(int m)
{
    if (m == 0) return black;
    if (m <= 4) return Rgb(0, 3 * m, 15 - 3 * m);
    if (m <= 8) return Rgb(0, 27 - 3 * m, 15 - 3 * m);
    return Rgb(3 * (m - 10), 0, 3 * (255 - m));
}

static Colour ShadePlasma(int m)
{
    if (m == 0) return black;
    if (m == 1) return Rgb(64, 0, 0);
    if (m == 2) return Rgb(128, 0, 0);
    if (m <= 4) return Rgb(63 * m, 0, 32 * m);
    return Rgb(m + 150, 0, 32 * (m + 8));
}

static Colour ShadeFire(int m)
{
    const double angle = m * (6.283 / 255);  // 6.283, not 2 pi: the colours must stay as they are
    const int r = int((std::cos(angle) + 1.0) * 255.0 * 0.5);
    const int g = int((std::sin(angle) + 1.0) * 255.0 * 0.5);
    return Rgb(r, g, m + 16);
}

static Colour ShadeEarth(int m)
{
    if (m <= 2) return Rgb(64, 127, 192);
    if (m <= 4) return Rgb(255, 127, 0);
    return Rgb(255 - (318 - m) / 3, 255 - (318 - m) / 2, 318 - m);
}

// ---------------------------------------------------------------------------------------------
// Presentation

// Shows the offscreen image on the screen. Main thread only.
static void PresentImage()
{
    Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    SDL_Flip(Kestova.screen);
}

// ---------------------------------------------------------------------------------------------
// Module functions

// The colour of a count, inlined into PlotPixel, which runs once for every pixel of every image:
// clang would otherwise call it there.
static inline __attribute__((always_inline)) Colour ShadeCount(int k, int colormapIndex)
{
    if (k >= maxIterations) return black;
    const int m = k % 255;
    switch (colormapIndex) {
    case 1: return ShadeRedPlasma(m);
    case 2: return ShadeGreenPlasma(m);
    case 3: return ShadeBluePlasma(m);
    case 4: return ShadePlasma(m);
    case 5: return ShadeFire(m);
    case 6: return ShadeEarth(m);
    default: return ShadeDefault(m);
    }
}

Colour ColourOf(int k, int colormapIndex)
{
    return ShadeCount(k, colormapIndex);
}

void PlotPixel(int k, int colormapIndex, int x, int y)
{
    const Colour colour = ShadeCount(k, colormapIndex);
    IPrimitives->PutPixelRGBA(offscreenSurface, Sint16(x), Sint16(y), colour.r, colour.g, colour.b, 255, 1);
    if (pixelsSincePresent < presentInterval) {
        ++pixelsSincePresent;
        return;
    }
    pixelsSincePresent = 0;  // the pixel that triggers a presentation is not counted
    // A worker must not touch SDL's video functions: the renderer's own thread presents for it.
    if (omp_in_parallel())
        presentationDeferred = true;
    else
        PresentImage();
}

void PresentDeferred()
{
    if (!presentationDeferred) return;
    presentationDeferred = false;
    PresentImage();
}
