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
#include "bench/flip_counter.h"
#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"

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

// The start view's counts, row after row, computed once.
static const std::vector<int>& StartViewCounts()
{
    static const std::vector<int> counts = [] {
        UseStartView();
        std::vector<int> all(size_t(imageWidth) * imageHeight);
        for (int row = 0; row < imageHeight; ++row) IterateRun(row, 0, imageWidth, &all[size_t(row) * imageWidth]);
        return all;
    }();
    return counts;
}

// The orbit steps of the whole start view: the count summed over every pixel.
static long long StepsPerImage()
{
    long long steps = 0;
    for (int count : StartViewCounts()) steps += count;
    return steps;
}

static void ReportSteps(benchmark::State& state)
{
    static const long long steps = StepsPerImage();
    state.SetItemsProcessed(state.iterations() * steps);
}

// The share of the start view's work that a team's heaviest blocks hold. A row ends with its
// heaviest block of columns, so the kernel's part of a row-parallel render takes at least this
// share of its serial time. A pixel's work is its count plus one, for the test that ends its orbit.
static double HeaviestBlockShare(int threads)
{
    const std::vector<int>& counts = StartViewCounts();
    double heaviest = 0, all = 0;
    for (int row = 0; row < imageHeight; ++row) {
        double rowHeaviest = 0;
        for (int thread = 0; thread < threads; ++thread) {
            int begin, end;
            StaticBlock(imageWidth, thread, threads, &begin, &end);
            double block = 0;
            for (int col = begin; col < end; ++col) block += counts[size_t(row) * imageWidth + size_t(col)] + 1;
            rowHeaviest = std::max(rowHeaviest, block);
            all += block;
        }
        heaviest += rowHeaviest;
    }
    return heaviest / all;
}

// Opens a screen through the library on the given video driver, and an offscreen image like the
// viewer's. The driver is forced: the renders must not depend on where the benchmark runs.
static bool OpenScreen(const char* driver, bool withHints)
{
    SetEnvironment("SDL_VIDEODRIVER", driver);
    if (withHints) {
        Kestova.Init(SDL_INIT_TIMER | SDL_INIT_VIDEO);
    } else {
        for (const KestovaHint& hint : presentationHints) SetEnvironment(hint.name, nullptr);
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

// Opens a screen on SDL's dummy driver for a benchmark, or marks the benchmark skipped, saying why.
static bool OpenDummyScreen(benchmark::State& state)
{
    if (OpenScreen("dummy", true)) return true;
    state.SkipWithError(SDL_GetError());
    return false;
}

static void CloseScreen()
{
    betweenRowsHook = nullptr;
    Kestova.FreeSurface(offscreenSurface);
    Kestova.Quit();
    for (const KestovaHint& hint : presentationHints) SetEnvironment(hint.name, nullptr);
}

static void RenderStartView(benchmark::State& state, int fractalIndex)
{
    if (!OpenDummyScreen(state)) return;
    UseStartView();
    const int presentationsBefore = flipCount;
    for (auto _ : state) {
        state.PauseTiming();
        AdaptWaiting();  // as the viewer does before every render, outside its clock
        escapedPixels = 0;
        state.ResumeTiming();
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

// ---------------------------------------------------------------------------------------------
// The row-parallel render, taken apart. Each takes a team size (threads:N) and stands for one
// part of what the render pays above its floor, K x share + (S - K), with K the kernel
// (BM_Kernel/dispatched) and S the serial render (BM_RenderSerial); bench/breakdown.awk adds them up.

// Runs a benchmark body with a team of state.range(0) threads, and says which share of the work the
// team's heaviest blocks hold.
static void WithTeam(benchmark::State& state, void (*body)(benchmark::State&))
{
    const int defaultTeam = omp_get_max_threads();
    omp_set_num_threads(int(state.range(0)));
    body(state);
    omp_set_num_threads(defaultTeam);
    state.counters["share"] = HeaviestBlockShare(int(state.range(0)));
}

// How many presentations the plotting of `row` brings, 0 or 1: PlotPixel presents on the pixel
// after every presentInterval.
static int PresentationsInRow(int row)
{
    const int interval = presentInterval + 1;
    return (row + 1) * imageWidth / interval - row * imageWidth / interval;
}

// The whole render with the team: RenderFractal(1, 4).
static void RenderWithTeam(benchmark::State& state)
{
    RenderStartView(state, 1);
}

// The design's own cost: 768 empty parallel regions, one a row.
static void ForkAndJoinRows(benchmark::State& state)
{
    for (auto _ : state)
        for (int row = 0; row < imageHeight; ++row) {
#pragma omp parallel
            benchmark::ClobberMemory();
        }
}

// The same with the render's 47 presentations, handed over as the render hands them: one pixel
// of the main thread's reaches each, and the main thread makes it at the start of the next region
// while the team waits. Less 47 presentations (BM_Present) and the regions alone, what is left is
// the team's wait for them.
static void ForkAndJoinRowsPresenting(benchmark::State& state)
{
    if (!OpenDummyScreen(state)) return;
    const int black = maxIterations;
    for (auto _ : state) {
        state.PauseTiming();
        AdaptWaiting();
        state.ResumeTiming();
        for (int row = 0; row < imageHeight; ++row) {
#pragma omp parallel
            {
                BeginTeamRow(row);
                if (omp_get_thread_num() == 0 && PresentationsInRow(row)) {
                    pixelsSincePresent = presentInterval;  // the next pixel presents
                    PlotBlock(&black, 4, row, 0, 1);
                }
            }
        }
        EndTeamRows();
    }
    CloseScreen();
}

// The plot lock alone: every thread of the team takes it once a row and plots nothing. Less the
// regions alone, what is left is the lock's hand-over from thread to thread.
static void TakeThePlotLockInTeams(benchmark::State& state)
{
    for (auto _ : state)
        for (int row = 0; row < imageHeight; ++row) {
#pragma omp parallel
            PlotBlock(nullptr, 4, row, 0, 0);
        }
}

// The render's plotting without its kernel: the start view's counts, each thread's block of a row
// through the plot lock, as the renderer does it. Against BM_PlotSerial and the regions with their
// presentations, what is left is the lock: the waits for it and the hand-over of its data.
static void PlotRowsInTeams(benchmark::State& state)
{
    if (!OpenDummyScreen(state)) return;
    const std::vector<int>& counts = StartViewCounts();
    for (auto _ : state) {
        state.PauseTiming();
        AdaptWaiting();
        state.ResumeTiming();
        pixelsSincePresent = 0;
        for (int row = 0; row < imageHeight; ++row) {
            const int* rowCounts = &counts[size_t(row) * imageWidth];
#pragma omp parallel
            {
                BeginTeamRow(row);
                int begin, end;
                StaticBlock(imageWidth, omp_get_thread_num(), omp_get_num_threads(), &begin, &end);
                PlotBlock(rowCounts + begin, 4, row, begin, end);
            }
            TakeInputDuringRender();
        }
        EndTeamRows();
    }
    CloseScreen();
}

static void BM_RenderParallelTeam(benchmark::State& state)
{
    WithTeam(state, RenderWithTeam);
}

static void BM_ForkJoin(benchmark::State& state)
{
    WithTeam(state, ForkAndJoinRows);
}

static void BM_ForkJoinPresenting(benchmark::State& state)
{
    WithTeam(state, ForkAndJoinRowsPresenting);
}

static void BM_PlotRows(benchmark::State& state)
{
    WithTeam(state, PlotRowsInTeams);
}

static void BM_PlotLock(benchmark::State& state)
{
    WithTeam(state, TakeThePlotLockInTeams);
}

// The serial render's plotting without its kernel: every pixel of the start view through PlotPixel,
// with the 47 presentations, on the main thread.
static void BM_PlotSerial(benchmark::State& state)
{
    if (!OpenDummyScreen(state)) return;
    const std::vector<int>& counts = StartViewCounts();
    for (auto _ : state) {
        pixelsSincePresent = 0;
        for (int row = 0; row < imageHeight; ++row) {
            for (int col = 0; col < imageWidth; ++col)
                PlotPixel(counts[size_t(row) * imageWidth + size_t(col)], 4, col, row);
            TakeInputDuringRender();
        }
    }
    CloseScreen();
}
BENCHMARK(BM_PlotSerial)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond)->UseRealTime();

// One presentation on SDL's dummy driver, as the renders above make it.
static void BM_Present(benchmark::State& state)
{
    if (!OpenDummyScreen(state)) return;
    for (auto _ : state) PresentImage();
    CloseScreen();
}
BENCHMARK(BM_Present)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Registers the team benchmarks for teams of 2, 4 and 8 and the runtime's default.
static void RegisterTeams()
{
    const int defaultTeam = omp_get_max_threads();
    std::vector<int> teams = {2, 4, 8};
    if (std::find(teams.begin(), teams.end(), defaultTeam) == teams.end()) teams.push_back(defaultTeam);
    struct TeamBenchmark {
        const char* name;
        void (*run)(benchmark::State&);
    };
    static const TeamBenchmark teamBenchmarks[] = {{"BM_RenderParallelTeam", BM_RenderParallelTeam},
                                                   {"BM_ForkJoin", BM_ForkJoin},
                                                   {"BM_ForkJoinPresenting", BM_ForkJoinPresenting},
                                                   {"BM_PlotRows", BM_PlotRows},
                                                   {"BM_PlotLock", BM_PlotLock}};
    for (const auto& [name, run] : teamBenchmarks) {
        benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(name, run);
        registered->ArgName("threads")->ComputeStatistics("min", Fastest)->Unit(benchmark::kMillisecond)->UseRealTime();
        for (int team : teams) registered->Arg(team);
    }
}

// One presentation as PlotPixel makes it, a blit of the offscreen image and a flip, on a real X
// display: with the library's hints (range 1) and with SDL's defaults (range 0). The hints are read
// when SDL starts, so each case runs in an SDL session of its own. Registered only when DISPLAY is set.
static void BM_PresentX11(benchmark::State& state)
{
    if (!OpenScreen("x11", state.range(0) != 0)) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    for (auto _ : state) PresentImage();
    CloseScreen();
}

// The blit alone, which every presentation pays before its flip.
static void BM_Blit(benchmark::State& state)
{
    if (!OpenDummyScreen(state)) return;
    for (auto _ : state) Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    CloseScreen();
}
BENCHMARK(BM_Blit)->ComputeStatistics("min", Fastest)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Loaded by the viewer's launcher, as the viewer is, so that the row-parallel renders wait as the viewer's do.
MODULE_ENTRY void StartOpenMP()
{
    StartOpenMPRuntime();
}

MODULE_ENTRY int ViewerMain(int argc, char** argv, const CpuSet* startingCpus)
{
    StartWaitingPolicy(startingCpus);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RegisterKernels();
    RegisterTeams();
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
