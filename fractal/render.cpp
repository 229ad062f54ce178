// The two renderers, serial and row-parallel, and the fractal table that selects between them.
#include <omp.h>

#include <algorithm>

#include "colour/colour.h"
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Globals

const Fractal fractalNames[fractalCount] = {
    {"Mandelbrot", RenderMandelbrot},
    {"Mandelbrot-OpenMP", RenderMandelbrotParallel},
};
void (*betweenRowsHook)() = nullptr;

// ---------------------------------------------------------------------------------------------
// Internal functions

// One thread's share of a row: its block of columns is iterated without any lock, then plotted in
// column order in one pass through the team's plot lock. Taking the lock once per block rather
// than once per pixel keeps the threads from queueing on it.
static void RenderRowChunk(int row, int colormapIndex)
{
    int begin, end;
    StaticBlock(imageWidth, omp_get_thread_num(), omp_get_num_threads(), &begin, &end);
    int counts[imageWidth];
    const int escaped = IterateRun(row, begin, end, counts);
#pragma omp atomic
    escapedPixels += escaped;
    PlotBlock(counts, colormapIndex, row, begin, end);
}

// The renderer's own thread is free between rows; what it does there (take in the user's input)
// is app/'s business: the computation knows no display.
static void CallBetweenRowsHook()
{
    if (betweenRowsHook) betweenRowsHook();
}

// ---------------------------------------------------------------------------------------------
// Module functions

void RenderFractal(int fractalIndex, int colormapIndex)
{
    if (fractalIndex < 0 || fractalIndex >= fractalCount) return;  // an unlisted renderer renders nothing
    fractalNames[fractalIndex].Render(colormapIndex);
}

void RenderMandelbrot(int colormapIndex)
{
    pixelsSincePresent = 0;
    int counts[imageWidth];
    for (int row = 0; row < imageHeight; ++row) {
        escapedPixels += IterateRun(row, 0, imageWidth, counts);
        for (int col = 0; col < imageWidth; ++col) PlotPixel(counts[col], colormapIndex, col, row);
        CallBetweenRowsHook();
    }
}

void RenderMandelbrotParallel(int colormapIndex)
{
    pixelsSincePresent = 0;
    for (int row = 0; row < imageHeight; ++row) {
        // Every row is finished, by the whole team, before the next one starts. SDL's video calls
        // belong to this thread, so a presentation a worker reached in the row before is made as
        // the row's region begins, with the team already woken and waiting for it.
#pragma omp parallel
        {
            BeginTeamRow(row);
            RenderRowChunk(row, colormapIndex);
        }
        CallBetweenRowsHook();  // between regions this thread is free to take the input meanwhile
    }
    EndTeamRows();
}

void StaticBlock(int count, int thread, int threads, int* begin, int* end)
{
    const int base = count / threads;
    const int longer = count % threads;
    *begin = thread * base + std::min(thread, longer);
    *end = *begin + base + (thread < longer ? 1 : 0);
}
