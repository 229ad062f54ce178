// The two renderers: the same image and count, 47 presentations, the hook between rows, and
// nothing for unknown indices.
#include <omp.h>

#include <cstring>
#include <vector>

#include "bench/flip_counter.h"
#include "support.h"

using RenderTest = ViewerTest;

// A copy of the offscreen image's pixels.
static std::vector<Uint8> Snapshot()
{
    const Uint8* pixels = static_cast<const Uint8*>(offscreenSurface->pixels);
    return std::vector<Uint8>(pixels, pixels + offscreenSurface->pitch * offscreenSurface->h);
}

static void Fill(SDL_Surface* surface, Uint8 r, Uint8 g, Uint8 b)
{
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, r, g, b));
}

TEST_F(RenderTest, SerialImageIsTheReferenceColourOfEveryPixel)
{
    RenderFractal(0, 6);
    EXPECT_EQ(escapedPixels, startEscaped);
    int escaped = 0;
    for (int row = 0; row < imageHeight; ++row) {
        for (int col = 0; col < imageWidth; ++col) {
            const int k = IteratePixel(col, row);
            escaped += k < maxIterations;
            const Colour c = ColourOf(k, 6);
            ASSERT_EQ(PixelAt(offscreenSurface, col, row), SDL_MapRGB(offscreenSurface->format, c.r, c.g, c.b))
                << "pixel (" << col << ", " << row << ")";
        }
    }
    EXPECT_EQ(escapedPixels, escaped);
}

TEST_F(RenderTest, RowParallelMatchesSerialForAnyTeamSize)
{
    // An off-centre view on the boundary, so that the blocks of the threads differ in their work.
    viewWindow = DeriveView(-0.75, 0.10, 0.05);
    maxIterations = 1000;

    RenderFractal(0, 5);
    const std::vector<Uint8> serial = Snapshot();
    const int serialEscaped = escapedPixels;
    ASSERT_GT(serialEscaped, 0);
    ASSERT_LT(serialEscaped, imageWidth * imageHeight);

    // The last team is the one the runtime gives the viewer on this machine.
    for (int threads : {1, 2, 3, 7, omp_get_num_procs()}) {
        SCOPED_TRACE("team of " + std::to_string(threads));
        omp_set_num_threads(threads);
        Fill(offscreenSurface, 1, 2, 3);
        escapedPixels = 0;
        RenderFractal(1, 5);
        EXPECT_EQ(escapedPixels, serialEscaped);
        EXPECT_TRUE(Snapshot() == serial);
    }
}

TEST_F(RenderTest, EachRendererPresents47TimesAndAddsToTheCount)
{
    for (int fractal = 0; fractal < fractalCount; ++fractal) {
        SCOPED_TRACE(fractalNames[fractal].name);
        escapedPixels = 0;
        const int before = flipCount;
        RenderFractal(fractal, 4);
        EXPECT_EQ(flipCount - before, 47);
        RenderFractal(fractal, 4);
        EXPECT_EQ(flipCount - before, 94);
        EXPECT_EQ(escapedPixels, 2 * startEscaped);  // the render cycle resets it, never the renderer
    }
}

// Each presentation is the main thread's, and one that a worker's pixel reached is made before any
// pixel of the next row, whatever the team: more threads than CPUs make the early ones likelier.
TEST_F(RenderTest, EveryPresentationIsTheMainThreadsAndBeforeTheNextRow)
{
    const int team = omp_get_max_threads();
    for (int threads : {2, 3, 2 * omp_get_num_procs() + 1}) {
        SCOPED_TRACE("team of " + std::to_string(threads));
        omp_set_num_threads(threads);
        const int before = flipCount, misplaced = misplacedFlips;
        RenderFractal(1, 4);
        EXPECT_EQ(flipCount - before, 47);
        EXPECT_EQ(misplacedFlips, misplaced);
    }
    omp_set_num_threads(team);
}

// What the hook saw: its calls, and those made from inside a parallel region.
static int hookCalls = 0, hookCallsInParallel = 0;
static void CountHookCall()
{
    ++hookCalls;
    hookCallsInParallel += omp_in_parallel();
}

TEST_F(RenderTest, EachRendererCallsTheHookOnceARowOnItsOwnThread)
{
    betweenRowsHook = CountHookCall;
    for (int fractal = 0; fractal < fractalCount; ++fractal) {
        SCOPED_TRACE(fractalNames[fractal].name);
        hookCalls = hookCallsInParallel = 0;
        RenderFractal(fractal, 4);
        EXPECT_EQ(hookCalls, imageHeight);
        EXPECT_EQ(hookCallsInParallel, 0);
    }
    betweenRowsHook = nullptr;
    hookCalls = 0;
    RenderFractal(1, 4);  // and none at all
    EXPECT_EQ(hookCalls, 0);
}

TEST_F(RenderTest, LastPresentationLeavesTheLastRowsForTheNotification)
{
    RenderFractal(1, 5);  // Fire: black only inside the set
    // 47 presentations cover 47 * (16 * 1024 + 1) pixels: up to row 752 and a little beyond.
    const int shownRows = 47 * (16 * imageWidth + 1) / imageWidth;
    SDL_Surface* screen = Kestova.screen;
    const int topRight = imageWidth - 1;
    EXPECT_EQ(PixelAt(screen, topRight, 0), PixelAt(offscreenSurface, topRight, 0));
    EXPECT_EQ(PixelAt(screen, 0, shownRows - 1), PixelAt(offscreenSurface, 0, shownRows - 1));
    EXPECT_EQ(PixelAt(screen, 0, imageHeight - 1), SDL_MapRGB(screen->format, 0, 0, 0));
    EXPECT_NE(PixelAt(offscreenSurface, 0, imageHeight - 1), SDL_MapRGB(screen->format, 0, 0, 0));
}

TEST_F(RenderTest, UnknownFractalIndicesRenderNothing)
{
    for (int fractal : {2, -1}) {
        SCOPED_TRACE("index " + std::to_string(fractal));
        Fill(offscreenSurface, 1, 2, 3);
        const std::vector<Uint8> before = Snapshot();
        const int presentations = flipCount;
        RenderFractal(fractal, 4);
        EXPECT_TRUE(Snapshot() == before);
        EXPECT_EQ(escapedPixels, 0);
        EXPECT_EQ(flipCount, presentations);
    }
}
