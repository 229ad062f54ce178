// Fractal computation: the view window of the complex plane, the escape-time iteration of the
// Mandelbrot set and the two renderers that hand every pixel's count to PlotPixel.
#pragma once

// ---------------------------------------------------------------------------------------------
// Image and view. The view and the limit change only between renders, on the main thread;
// during a render every thread only reads them.

constexpr int imageWidth = 1024;  // image and window size in pixels, fixed for the run
constexpr int imageHeight = 768;

struct ViewWindow {
    double xMin, xMax;    // real part of column 0 and of the right edge
    double yMin, yMax;    // imaginary part of the bottom edge and of row 0
    double xStep, yStep;  // distance between neighbouring columns and between neighbouring rows
};

extern ViewWindow viewWindow;  // the view on screen; main thread: the mouse commands and ResetView write it
extern int maxIterations;      // iteration limit, 1000 at start; main thread: the I, O and Space keys write it
extern int escapedPixels;      // escaped pixels; the renderers' threads add, atomically; main loop zeroes it per report

// The one derivation of a window from its left and bottom edges and its real span: the imaginary
// span follows from the real one with the image's aspect ratio, and the steps divide the spans by
// the pixel count minus one, so that the outer pixels sit on the edges.
ViewWindow DeriveView(double xMin, double yMin, double spanX);  // the window with those edges and span
void ResetView();                                               // restores the start view; leaves maxIterations alone

// ---------------------------------------------------------------------------------------------
// Iteration. A count equal to maxIterations means the orbit did not escape. A run's counts go to
// counts[0..colEnd - colBegin - 1], and IterateRun and its paths return how many of them escaped.

int IteratePixel(int col, int row);                                      // one pixel, plainly: the reference
int IterateRun(int row, int colBegin, int colEnd, int* counts);          // a run of a row, in SIMD, on the best path
int IterateRunPortable(int row, int colBegin, int colEnd, int* counts);  // IterateRun's path for any CPU
#if defined(__x86_64__)
int IterateRunAvx512(int row, int colBegin, int colEnd, int* counts);  // IterateRun's path where AVX-512 runs
int IterateRunAvx2(int row, int colBegin, int colEnd, int* counts);    // IterateRun's path where AVX2 runs
const char* MissingAvx512();  // why IterateRunAvx512 cannot run here (the CPU's or the OS's lack); null if it can
const char* MissingAvx2();    // the same for IterateRunAvx2
#endif

// ---------------------------------------------------------------------------------------------
// Renderers. Both plot every pixel through PlotPixel and add to escapedPixels, never resetting it.
// The table is constant; any thread may read it.

// A row of the fractal table.
struct Fractal {
    const char* name;                   // as the render report shows it
    void (*Render)(int colormapIndex);  // renders the whole image with that colormap
};

constexpr int fractalCount = 2;
extern const Fractal fractalNames[fractalCount];  // "Mandelbrot", "Mandelbrot-OpenMP", by fractalIndex
extern void (*betweenRowsHook)();  // after each row, on the renderer's thread, if set; app/ sets it, main thread

void RenderFractal(int fractalIndex, int colormapIndex);  // the row's renderer; other indices render nothing
void RenderMandelbrot(int colormapIndex);                 // serial: row by row on the calling thread
void RenderMandelbrotParallel(int colormapIndex);         // one OpenMP region per row, its columns split among the team
// The block of a row's `count` columns that the row-parallel renderer gives to `thread` of `threads`,
// as a static schedule with no chunk size does: one contiguous block each, the first count % threads
// blocks one longer.
void StaticBlock(int count, int thread, int threads, int* begin, int* end);  // sets its first and past-last column
