// The seven colormaps, and the pixel sink with its band-by-band presentation.
#include "colour/colour.h"

#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

#include "display/kestova.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines and globals

// A presentation costs milliseconds (a blit and a flip), so the image is shown every sixteen rows'
// worth of pixels rather than more often.
static const int presentInterval = 16 * imageWidth;

// The formulas, defined below under Colormaps.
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

static bool presentationDeferred = false;  // a worker reached the interval; written under the plot lock
static bool teamSpins = false;             // how the team waits; SetTeamWaiting, between renders
// How many presentations the main thread has made for the team, so that the team can wait for the
// next. On a cache line of its own: the team reads it while the pixel writes go on beside it.
alignas(64) static std::atomic<unsigned> teamPresentations{0};
static unsigned teamPresentationsBefore = 0;  // its value as the region began; main thread, between regions

// ---------------------------------------------------------------------------------------------
// Colormaps. Each takes m = k mod 255 and may give components outside 0..255: the conversion to
// 8 bits keeps their low byte, which is what wraps them around.

static Colour Rgb(int r, int g, int b)
{
    return {Uint8(r), Uint8(g), Uint8(b)};
}

static constexpr Colour black = {0, 0, 0};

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

// How long a worker spins for a presentation while the CPUs are the team's own: longer than one
// takes (under a millisecond on X11), so that the team is awake when it is done. Where other
// programs need the CPUs, it spins only as long as a wake-up would take, then sleeps.
static const auto spinWhileQuiet = std::chrono::microseconds(3000);
static const auto spinWhileBusy = std::chrono::microseconds(20);

// Shows the offscreen image on the screen. Main thread only.
static void PresentImage()
{
    Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    SDL_Flip(Kestova.screen);
}

// A moment's pause in a spin, which lets the other thread of the core, or the vCPU's host, run.
static inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `word` has moved on from `seen`: spinning first, then asleep in the kernel until Announce.
static void AwaitChange(std::atomic<unsigned>& word, unsigned seen)
{
    const auto spinUntil = std::chrono::steady_clock::now() + (teamSpins ? spinWhileQuiet : spinWhileBusy);
    for (unsigned spins = 1; word.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins % 64 != 0 || std::chrono::steady_clock::now() < spinUntil)
            Relax();
        else
            syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

// Moves `word` on and wakes whoever sleeps on it.
static void Announce(std::atomic<unsigned>& word)
{
    word.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Module functions

// The formula of the table's row `row`, read at compile time, so that it is inlined.
template <std::size_t row> static inline __attribute__((always_inline)) Colour ShadeByRow(int m)
{
    constexpr Colour (*shade)(int) = colormapNames[row].Shade;
    return shade(m);
}

// The formula of the row `colormapIndex`, or Default's for an index outside the table. The index
// is compared with each row's in turn, which both compilers make one jump into the inlined
// formulas, as a switch would be: a call through the table's pointer would cost a call a pixel.
template <std::size_t... row>
static inline __attribute__((always_inline)) Colour ShadeByIndex(int colormapIndex, int m, std::index_sequence<row...>)
{
    Colour colour = black;
    const bool listed = ((colormapIndex == int(row) && (colour = ShadeByRow<row>(m), true)) || ...);
    return listed ? colour : ShadeByRow<0>(m);
}

// The colour of a count, inlined into PlotPixel, which runs once for every pixel of every image:
// clang would otherwise call it there.
static inline __attribute__((always_inline)) Colour ShadeCount(int k, int colormapIndex)
{
    if (k >= maxIterations) return black;
    return ShadeByIndex(colormapIndex, k % 255, std::make_index_sequence<colormapCount>());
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
    // A worker must not touch SDL's video functions: the main thread presents for the team, once
    // the row is done (PresentForTeam).
    if (omp_in_parallel())
        presentationDeferred = true;
    else
        PresentImage();
}

void PlotBlock(const int* counts, int colormapIndex, int row, int begin, int end)
{
#pragma omp critical(plotPixel)
    for (int col = begin; col < end; ++col) PlotPixel(counts[col - begin], colormapIndex, col, row);
}

bool TeamPresentationDue()
{
    teamPresentationsBefore = teamPresentations.load(std::memory_order_relaxed);
    return presentationDeferred;
}

void PresentForTeam()
{
    if (omp_get_thread_num() != 0) {
        AwaitChange(teamPresentations, teamPresentationsBefore);
        return;
    }
    PresentDeferred();
    Announce(teamPresentations);
}

void PresentDeferred()
{
    if (!presentationDeferred) return;
    presentationDeferred = false;
    PresentImage();
}

void SetTeamWaiting(bool spin)
{
    teamSpins = spin;
}
