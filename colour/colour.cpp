// The seven colormaps and their table, and PlotPixel, the pixel sink: shade, write, count, hand off.
#include "colour/colour.h"

#include <cmath>
#include <cstddef>
#include <utility>

#include "colour/present.h"
#include "display/kestova.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

static constexpr Colour black = {0, 0, 0};

// ---------------------------------------------------------------------------------------------
// Globals

// The formulas, defined below under Internal functions.
static Colour ShadeDefault(int m);
static Colour ShadeRedPlasma(int m);
static Colour ShadeGreenPlasma(int m);
static Colour ShadeBluePlasma(int m);
static Colour ShadePlasma(int m);
static Colour ShadeFire(int m);
static Colour ShadeEarth(int m);

// constexpr, so that the colouring below reads each row's formula at compile time and inlines it.
constexpr Colormap colormapNames[colormapCount] = {
    {"Default", ShadeDefault},
    {"Red plasma", ShadeRedPlasma},
    {"Green plasma", ShadeGreenPlasma},
    {"Blue plasma", ShadeBluePlasma},
    {"Plasma", ShadePlasma},
    {"Fire", ShadeFire},
    {"Earth", ShadeEarth},
};

SDL_Surface* offscreenSurface = nullptr;
int pixelsSincePresent = 0;

// ---------------------------------------------------------------------------------------------
// Internal functions: the colormaps. Each takes m = k mod 255 and may give components outside
// 0..255: the conversion to 8 bits keeps their low byte, which is what wraps them around.

static Colour Rgb(int r, int g, int b)
{
    return {Uint8(r), Uint8(g), Uint8(b)};
}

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
// Internal functions: the pixel sink's steps, each forced inline into PlotPixel, which runs once
// for every pixel of every image.

// The formula of the table's row `row`, read at compile time, so that it is inlined.
template <std::size_t row> static inline __attribute__((always_inline)) Colour ShadeByRow(int m)
{
    constexpr Colour (*shade)(int) = colormapNames[row].Shade;
    return shade(m);
}

// The formula of the row `colormapIndex`, or Default's for an index outside the table. The index
// is compared with every row's in one expression, so that each formula is inlined and picked as a
// switch would pick it, rather than called through the table's pointer for every pixel
// (docs/performance.md, "The pixel sink").
template <std::size_t... row>
static inline __attribute__((always_inline)) Colour ShadeByIndex(int colormapIndex, int m, std::index_sequence<row...>)
{
    Colour colour = black;
    const bool listed = ((colormapIndex == int(row) && (colour = ShadeByRow<row>(m), true)) || ...);
    return listed ? colour : ShadeByRow<0>(m);
}

// Shade: the colour of a count, black inside the set whatever the colormap.
static inline __attribute__((always_inline)) Colour ShadeCount(int k, int colormapIndex)
{
    if (k >= maxIterations) return black;
    return ShadeByIndex(colormapIndex, k % 255, std::make_index_sequence<colormapCount>());
}

// Write: the pixel into the offscreen image, opaque.
static inline __attribute__((always_inline)) void WritePixel(Colour colour, int x, int y)
{
    IPrimitives->PutPixelRGBA(offscreenSurface, Sint16(x), Sint16(y), colour.r, colour.g, colour.b, 255, 1);
}

// Count: whether the pixel reaches the next presentation, one past presentInterval since the last,
// for the pixel that reaches it is not counted: 47 in a whole image. PlotPixel, not this, sets the
// count back, so that the rare reset stays a branch apart from the increment every pixel makes
// (docs/performance.md, "The pixel sink").
static inline __attribute__((always_inline)) bool CountPixel()
{
    return ++pixelsSincePresent > presentInterval;
}

// ---------------------------------------------------------------------------------------------
// Module functions

Colour ColourOf(int k, int colormapIndex)
{
    return ShadeCount(k, colormapIndex);
}

void PlotPixel(int k, int colormapIndex, int x, int y)
{
    WritePixel(ShadeCount(k, colormapIndex), x, y);
    if (!CountPixel()) return;
    pixelsSincePresent = 0;  // the pixel that reaches a presentation is not counted
    HandOffPresentation();
}

void PlotBlock(const int* counts, int colormapIndex, int row, int begin, int end)
{
#pragma omp critical(plotPixel)
    {
        for (int col = begin; col < end; ++col) PlotPixel(counts[col - begin], colormapIndex, col, row);
        DeferToNextRow(row);
    }
}
