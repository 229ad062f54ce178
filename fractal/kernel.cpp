// The escape-time iteration: a plain reference for one pixel, and a SIMD kernel for a run of
// pixels that gives the same counts to the last bit.
#include "fractal/fractal.h"

// ---------------------------------------------------------------------------------------------
// Defines

// Each step of an orbit waits on the step before it. The kernel therefore keeps several
// independent vectors in flight, so that the floating-point units always have work.
constexpr int lanes = 4;            // pixels in one vector
constexpr int vectorsInFlight = 8;  // independent vectors iterated side by side
constexpr int stepsPerCheck = 16;   // steps between two looks for finished lanes

typedef double Doubles __attribute__((vector_size(lanes * sizeof(double))));
typedef long long Longs __attribute__((vector_size(lanes * sizeof(long long))));

// Runtime dispatch: one binary for every x86-64, using AVX2 where the CPU has it. The arithmetic
// is the same in every clone, and fused multiply-add stays off, so the counts are too.
#if defined(__x86_64__)
#define KERNEL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KERNEL_CLONES
#endif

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

// Every lane carries one pixel's orbit. A lane stops counting when its orbit escapes or reaches the
// limit; at the next check it hands its count over and takes the run's next pixel, so that lanes
// near the edge of the set do not sit idle while their neighbours go on to the limit.
KERNEL_CLONES
int IterateRun(int row, int colBegin, int colEnd, int* counts)
{
    const ViewWindow view = viewWindow;
    const int limit = maxIterations;
    const double ci = view.yMax - row * view.yStep;
    const Doubles ciLanes = Doubles{} + ci;
    const Longs limitLanes = Longs{} + limit;

    Doubles zr[vectorsInFlight], zi[vectorsInFlight], cr[vectorsInFlight];
    Longs k[vectorsInFlight], alive[vectorsInFlight];
    int pixel[vectorsInFlight][lanes];  // the column each lane holds, or -1
    int nextCol = colBegin;
    int busyLanes = 0;
    int escaped = 0;

    auto loadLane = [&](int v, int lane) {
        if (nextCol < colEnd) {
            const double c = nextCol * view.xStep + view.xMin;
            zr[v][lane] = c;
            zi[v][lane] = ci;
            cr[v][lane] = c;
            k[v][lane] = 0;
            alive[v][lane] = -1;
            pixel[v][lane] = nextCol++;
            ++busyLanes;
        } else {
            zr[v][lane] = zi[v][lane] = cr[v][lane] = 0.0;
            k[v][lane] = 0;
            alive[v][lane] = 0;
            pixel[v][lane] = -1;
        }
    };
    for (int v = 0; v < vectorsInFlight; ++v)
        for (int lane = 0; lane < lanes; ++lane) loadLane(v, lane);

    while (busyLanes > 0) {
        for (int step = 0; step < stepsPerCheck; ++step) {
#pragma GCC unroll 8
            for (int v = 0; v < vectorsInFlight; ++v) {
                const Doubles zr2 = zr[v] * zr[v];
                const Doubles zi2 = zi[v] * zi[v];
                alive[v] &= (k[v] < limitLanes) & ~(zi2 + zr2 > 4.0);
                zi[v] = (zr[v] * 2.0) * zi[v] + ciLanes;
                zr[v] = (zr2 - zi2) + cr[v];
                k[v] -= alive[v];  // a live lane's mask is -1
            }
        }
        Longs allAlive = alive[0];
        for (int v = 1; v < vectorsInFlight; ++v) allAlive &= alive[v];
        bool anyDone = false;
        for (int lane = 0; lane < lanes; ++lane) anyDone |= allAlive[lane] == 0;
        if (!anyDone) continue;

        for (int v = 0; v < vectorsInFlight; ++v) {
            for (int lane = 0; lane < lanes; ++lane) {
                if (alive[v][lane] || pixel[v][lane] < 0) continue;
                const int count = int(k[v][lane]);
                counts[pixel[v][lane] - colBegin] = count;
                escaped += count < limit;
                --busyLanes;
                loadLane(v, lane);
            }
        }
    }
    return escaped;
}
