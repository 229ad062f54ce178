// brelvane-bench: what one render of the start view at 1000 iterations costs, piece by piece.
//
// The iteration alone, plainly and through the kernel; both renderers with colouring and their 47
// presentations on SDL's dummy video driver; and, when an X display is named in DISPLAY, one
// presentation of the 1024x768 screen with and without the library's presentation hints.
//
//   build-*/bench/brelvane-bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Every figure is wall-clock time per render (or per presentation), and "items_per_second" is
// orbit steps per second: the count summed over the image, which is the same for every method.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"
#include "tests/flip_counter.h"

// ---------------------------------------------------------------------------------------------
// Internal functions

// The fastest of the repetitions: on a busy machine the least disturbed one, the best estimate of the cost.
static double Fastest(const std::vector<double>& times)
{
    return *std::min_element(times.begin(), times.end());
}

static void UseStartView()
{
    ResetView();
    maxIterations = 1000;
}

// The orbit steps of the whole start view: the count summed over every pixel.
static long long StepsPerImage()
{
    UseStartView();
    long long steps = 0;
    int counts[imageWidth];
    for (int row = 0; row < imageHeight; ++row) {
        IterateRun(row, 0, imageWidth, counts);
        for (int count : counts) steps += count;
    }
    return steps;
}

static void ReportSteps(benchmark::State& state)
{
    static const long long steps = StepsPerImage();
    state.SetItemsProcessed(state.iterations() * steps);
}

// Opens a screen through the library on the given video driver, and an offscreen image like the
// viewer's. The driver is forced: the renders must not depend on where the benchmark runs.
static bool OpenScreen(const char* driver, bool withHints)
{
    setenv("SDL_VIDEODRIVER", driver, 1);
    if (withHints) {
        Kestova.Init(SDL_INIT_TIMER | SDL_INIT_VIDEO);
    } else {
        for (const KestovaHint& hint : presentationHints) unsetenv(hint.name);
        SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO);  // SDL's own defaults, without the library's choices
    }
    Kestova.videoWidth = Uint16(imageWidth);
    Kestova.videoHeight = Uint16(imageHeight);
    if (!Kestova.SetVideoMode()) {
        Kestova.Quit();
        return false;
    }
    const SDL_PixelFormat* format = Kestova.screen->format;
    offscreenSurface = SDL_CreateRGBSurface(0, imageWidth, imageHeight, format->BitsPerPixel, format->Rmask,
                                            format->Gmask, format->Bmask, format->Amask);
    betweenRowsHook = TakeInputDuringRender;  // the renders take in the input between rows, as the viewer's do
    return offscreenSurface != nullptr;
}

static void CloseScreen()
{
    betweenRowsHook = nullptr;
    Kestova.FreeSurface(offscreenSurface);
    Kestova.Quit();
    for (const KestovaHint& hint : presentationHints) unsetenv(hint.name);
}

static void RenderStartView(benchmark::State& state, int fractalIndex)
{
    if (!OpenScreen("dummy", true)) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    UseStartView();
    const int presentationsBefore = flipCount;
    for (auto _ : state) {
        escapedPixels = 0;
        RenderFractal(fractalIndex, 4);
    }
    state.counters["presentations"] = double(flipCount - presentationsBefore) / double(state.iterations());
    ReportSteps(state);
    CloseScreen();
}

// ---------------------------------------------------------------------------------------------
// Benchmarks

// The plain reference, pixel by pixel, counting only.
static void BM_ScalarReference(benchmark::State& state)
{
    UseStartView();
    for (auto _ : state) {
        int escaped = 0;
        for (int row = 0; row < imageHeight; ++row)
            for (int col = 0; col < imageWidth; ++col) escaped += IteratePixel(col, row) < maxIterations;
        benchmark::DoNotOptimize(escaped);
    }
    ReportSteps(state);
}
BENCHMARK(BM_ScalarReference)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The SIMD kernel, a whole row at a time, counting only: as the renderers call it, which takes the
// widest path the machine has, and each path by name. A path the machine cannot run is left out
// (see main).
static void BM_Kernel(benchmark::State& state, int (*iterateRun)(int, int, int, int*))
{
    UseStartView();
    int counts[imageWidth];
    for (auto _ : state) {
        int escaped = 0;
        for (int row = 0; row < imageHeight; ++row) escaped += iterateRun(row, 0, imageWidth, counts);
        benchmark::DoNotOptimize(escaped);
    }
    ReportSteps(state);
}

// Registers BM_Kernel/<name> for one path, or says why it is left out.
static void RegisterKernel(const char* name, int (*iterateRun)(int, int, int, int*), const char* missing)
{
    if (missing) {
        fprintf(stderr, "brelvane-bench: BM_Kernel/%s is left out: %s\n", name, missing);
        return;
    }
    benchmark::RegisterBenchmark((std::string("BM_Kernel/") + name).c_str(), BM_Kernel, iterateRun)
        ->ComputeStatistics("min", Fastest)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

static void RegisterKernels()
{
    RegisterKernel("dispatched", IterateRun, nullptr);
#if defined(__x86_64__)
    RegisterKernel("avx512", IterateRunAvx512, MissingAvx512());
    RegisterKernel("avx2", IterateRunAvx2, MissingAvx2());
#endif
    RegisterKernel("portable", IterateRunPortable, nullptr);
}

// RenderFractal(0, 4): the serial renderer, with colouring and presentations.
static void BM_RenderSerial(benchmark::State& state)
{
    RenderStartView(state, 0);
}
BENCHMARK(BM_RenderSerial)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond)->UseRealTime();

// RenderFractal(1, 4): the row-parallel renderer with the runtime's default team.
static void BM_RenderParallel(benchmark::State& state)
{
    RenderStartView(state, 1);
}
BENCHMARK(BM_RenderParallel)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond)->UseRealTime();

// The row-parallel renderer with a team of the given size, to see how it scales.
static void BM_RenderParallelTeam(benchmark::State& state)
{
    const int defaultTeam = omp_get_max_threads();
    omp_set_num_threads(int(state.range(0)));
    RenderStartView(state, 1);
    omp_set_num_threads(defaultTeam);
}
BENCHMARK(BM_RenderParallelTeam)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One presentation as PlotPixel makes it, a blit of the offscreen image and a flip, on a real X
// display: with the library's hints (range 1) and with SDL's defaults (range 0). The hints are read
// when SDL starts, so each case runs in an SDL session of its own. Registered only when DISPLAY is set.
static void BM_PresentX11(benchmark::State& state)
{
    if (!OpenScreen("x11", state.range(0) != 0)) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    for (auto _ : state) {
        Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
        SDL_Flip(Kestova.screen);
    }
    CloseScreen();
}

// The blit alone, which every presentation pays before its flip.
static void BM_Blit(benchmark::State& state)
{
    if (!OpenScreen("dummy", true)) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    for (auto _ : state) Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    CloseScreen();
}
BENCHMARK(BM_Blit)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Loaded by the viewer's launcher, as the viewer is, so that the row-parallel renders wait as the viewer's do.
extern "C" __attribute__((visibility("default"))) void StartOpenMP()
{
    StartOpenMPRuntime();
}

extern "C" __attribute__((visibility("default"))) int ViewerMain(int argc, char** argv, const cpu_set_t*,
                                                                 const char* const*)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterKernels();
    const char* display = getenv("DISPLAY");
    if (display && *display) {
        benchmark::RegisterBenchmark("BM_PresentX11", BM_PresentX11)
            ->ArgName("hints")
            ->Arg(1)
            ->Arg(0)
            ->ComputeStatistics("min", Fastest)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    } else {
        fprintf(stderr,
                "brelvane-bench: no X display, so BM_PresentX11 is left out; for the worth of the "
                "presentation hints, run under an X server, e.g. scripts/in-xvfb.sh build/bench/brelvane-bench\n");
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
