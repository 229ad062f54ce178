// The escape-time iteration: a plain reference for one pixel, and a SIMD kernel for a run of
// pixels that gives the same counts to the last bit.
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Each step of an orbit waits on the step before it, about ten cycles of floating-point latency.
// The kernel therefore keeps several independent vectors in flight, so that the units always have
// work. Six also suit the blocks a team splits a row into: a team of 15, say, gives each thread
// 68 pixels, 2.8 rounds of six four-lane vectors (AVX2) or 5.7 of six two-lane ones (the portable
// path), where eight vectors would leave most of the last round empty on either path.
constexpr int vectorsInFlight = 6;    // independent vectors iterated side by side
constexpr int maxStepsPerCheck = 32;  // steps between two looks for finished lanes

// Vectors of `Lanes` pixels: their doubles, and 64-bit masks and counts beside them. A vector as
// wide as the machine's registers: four lanes with AVX2, two with the SSE2 that every x86-64 has.
// A vector wider than the registers is split by the compiler into pieces, some of them scalar.
template <int Lanes> struct LaneVectors {
    typedef double Doubles __attribute__((vector_size(Lanes * sizeof(double))));
    typedef long long Longs __attribute__((vector_size(Lanes * sizeof(long long))));
};

// The orbits of one run of a row, a lane each. A lane that holds no pixel has held 0 and alive 0.
template <int Lanes> struct Flight {
    typedef typename LaneVectors<Lanes>::Doubles Doubles;
    typedef typename LaneVectors<Lanes>::Longs Longs;
    Doubles zr[vectorsInFlight], zi[vectorsInFlight], cr[vectorsInFlight];
    Longs k[vectorsInFlight];      // steps counted so far
    Longs alive[vectorsInFlight];  // -1 while the orbit has not escaped, then 0 for good
    Longs held[vectorsInFlight];   // -1 where the lane holds a pixel
    int col[vectorsInFlight][Lanes];
};

// ---------------------------------------------------------------------------------------------
// Internal functions

// Every lane iterates `steps` times. An escaped lane stops counting for good: its orbit may come
// back inside the disc by rounding, or turn into NaN, and neither may count again. The limit is
// not looked at here: the caller never asks for more steps than the oldest lane has left.
template <int Lanes>
static inline __attribute__((always_inline)) void StepFlight(Flight<Lanes>& f, double ci, int steps)
{
    typedef typename Flight<Lanes>::Doubles Doubles;
    const Doubles ciLanes = Doubles{} + ci;
    for (int step = 0; step < steps; ++step) {
#pragma GCC unroll 8
        for (int v = 0; v < vectorsInFlight; ++v) {
            const Doubles zr2 = f.zr[v] * f.zr[v];
            const Doubles zi2 = f.zi[v] * f.zi[v];
            f.alive[v] &= ~(zi2 + zr2 > 4.0);
            f.zi[v] = (f.zr[v] * 2.0) * f.zi[v] + ciLanes;
            f.zr[v] = (zr2 - zi2) + f.cr[v];
            f.k[v] -= f.alive[v];  // a live lane's mask is -1
        }
    }
}

// Every lane carries one pixel's orbit. When a lane's orbit escapes or reaches the limit, the next
// check takes its count and gives the lane the run's next pixel, so that lanes near the edge of the
// set do not sit idle while their neighbours go on to the limit. Inlined whole into each entry
// point, so that each is compiled for its own instruction set.
template <int Lanes>
static inline __attribute__((always_inline)) int IterateRunBody(int row, int colBegin, int colEnd, int* counts)
{
    typedef typename Flight<Lanes>::Longs Longs;
    const ViewWindow view = viewWindow;
    const int limit = maxIterations;
    if (limit <= 0) {
        // Not one step is taken, and nothing escapes.
        for (int col = colBegin; col < colEnd; ++col) counts[col - colBegin] = 0;
        return 0;
    }
    const double ci = view.yMax - row * view.yStep;
    const Longs limitLanes = Longs{} + limit;

    Flight<Lanes> f;
    int nextCol = colBegin;
    int busyLanes = 0;
    int escaped = 0;
    auto loadLane = [&](int v, int lane) {
        const bool more = nextCol < colEnd;
        const double c = more ? nextCol * view.xStep + view.xMin : 0.0;
        f.zr[v][lane] = c;
        f.zi[v][lane] = more ? ci : 0.0;
        f.cr[v][lane] = c;
        f.k[v][lane] = 0;
        f.alive[v][lane] = f.held[v][lane] = more ? -1 : 0;
        f.col[v][lane] = more ? nextCol++ : -1;
        busyLanes += more;
    };
    for (int v = 0; v < vectorsInFlight; ++v)
        for (int lane = 0; lane < Lanes; ++lane) loadLane(v, lane);

    int stepsLeft = limit;  // until the oldest lane reaches the limit
    while (busyLanes > 0) {
        const int steps = stepsLeft < maxStepsPerCheck ? stepsLeft : maxStepsPerCheck;
        StepFlight(f, ci, steps);
        stepsLeft -= steps;

        Longs done[vectorsInFlight];
        Longs anyDone = {};
        for (int v = 0; v < vectorsInFlight; ++v) {
            done[v] = f.held[v] & (~f.alive[v] | (f.k[v] == limitLanes));
            anyDone |= done[v];
        }
        bool anyLaneDone = false;
        for (int lane = 0; lane < Lanes; ++lane) anyLaneDone |= anyDone[lane] != 0;
        if (!anyLaneDone) continue;

        Longs oldest = {};
        for (int v = 0; v < vectorsInFlight; ++v) {
            for (int lane = 0; lane < Lanes; ++lane) {
                if (!done[v][lane]) continue;
                const int count = int(f.k[v][lane]);
                counts[f.col[v][lane] - colBegin] = count;
                escaped += count < limit;
                --busyLanes;
                loadLane(v, lane);
            }
            const Longs age = f.k[v] & f.held[v];
            oldest = oldest > age ? oldest : age;
        }
        long long oldestSteps = 0;
        for (int lane = 0; lane < Lanes; ++lane) oldestSteps = oldest[lane] > oldestSteps ? oldest[lane] : oldestSteps;
        stepsLeft = limit - int(oldestSteps);
    }
    return escaped;
}

// ---------------------------------------------------------------------------------------------
// Module functions

int IteratePixel(int col, int row)
{
    const double cr = col * viewWindow.xStep + viewWindow.xMin;
    const double ci = viewWindow.yMax - row * viewWindow.yStep;
    double zr = cr;  // the orbit starts at the point itself, not at zero
    double zi = ci;
    int k = 0;
    while (k < maxIterations) {
        if (zi * zi + zr * zr > 4.0) break;
        const double nextZi = (zr * 2.0) * zi + ci;
        ++k;
        zr = (zr * zr - zi * zi) + cr;
        zi = nextZi;
    }
    return k;
}

// One binary for every x86-64, using AVX2 where the CPU has it. The arithmetic is the same on both
// paths, and fused multiply-add stays off (AVX2 does not bring it), so the counts are too.
#if defined(__x86_64__)
__attribute__((target("avx2"))) int IterateRunAvx2(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<4>(row, colBegin, colEnd, counts);
}
#endif

int IterateRunPortable(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<2>(row, colBegin, colEnd, counts);
}

// The path is chosen here rather than by target_clones: clang names that dispatcher differently
// from GCC, and the plain name then does not link.
int IterateRun(int row, int colBegin, int colEnd, int* counts)
{
#if defined(__x86_64__)
    // Asked once; the CPU's features do not change while the program runs.
    static const bool hasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    if (hasAvx2) return IterateRunAvx2(row, colBegin, colEnd, counts);
#endif
    return IterateRunPortable(row, colBegin, colEnd, counts);
}
