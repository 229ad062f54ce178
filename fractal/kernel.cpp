// The escape-time iteration: a plain reference for one pixel, and a SIMD kernel for a run of
// pixels that gives the same counts to the last bit, on whichever vector width the machine has.
#include "fractal/fractal.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// Defines

// Each step of an orbit waits on the step before it, seven to ten cycles of floating-point
// latency, so the kernel keeps several independent vectors in flight to give the units work.
// How many pays depends on the registers a path has: AVX2's and SSE2's sixteen hold the orbits
// of about four vectors, AVX-512's thirty-two those of six, and its eight mask registers the
// six vectors' live masks. More would go to memory and back on every step.
constexpr int vectorsAvx512 = 6;
constexpr int vectorsAvx2 = 5;
constexpr int vectorsPortable = 6;

// Steps between two looks for finished lanes. A look costs about as much as a few steps of every
// lane, and a lane that finished waits idle until the next one: half this, on average, per pixel.
constexpr int maxStepsPerCheck = 32;

// The 2.0 of the step's (zr * 2.0) * zi, read where the compiler cannot see it. Seen, it becomes
// zr + zr, the same to the last bit but one more addition on the two adders, which already carry
// four additions and the escape test of every step, while the multipliers carry only three.
static volatile double hiddenTwo = 2.0;

// Vectors of `Lanes` pixels: their doubles, and 64-bit masks and counts beside them. A vector as
// wide as the machine's registers: eight lanes with AVX-512, four with AVX2, two with the SSE2
// that every x86-64 has. A vector wider than the registers is split by the compiler into pieces.
template <int Lanes> struct LaneVectors {
    typedef double Doubles __attribute__((vector_size(Lanes * sizeof(double))));
    typedef long long Longs __attribute__((vector_size(Lanes * sizeof(long long))));
};

// The orbits of one run of a row, a lane each. A lane that holds no pixel has held 0 and alive 0.
template <int Lanes, int Vectors> struct Flight {
    typedef typename LaneVectors<Lanes>::Doubles Doubles;
    typedef typename LaneVectors<Lanes>::Longs Longs;
    static constexpr int lanes = Lanes;
    static constexpr int vectors = Vectors;
    Doubles zr[Vectors], zi[Vectors], cr[Vectors];
    Longs k[Vectors];      // steps counted so far
    Longs alive[Vectors];  // -1 while the orbit has not escaped, then 0 for good
    Longs held[Vectors];   // -1 where the lane holds a pixel
    int col[Vectors][Lanes];
};

// ---------------------------------------------------------------------------------------------
// Internal functions

// Every lane iterates `steps` times. An escaped lane stops counting for good: its orbit may come
// back inside the disc by rounding, or turn into NaN, and neither may count again. The limit is
// not looked at here: the caller cuts a count that went past it back to the limit.
template <class F> static inline __attribute__((always_inline)) void StepVectors(F& f, double ci, int steps)
{
    typedef typename F::Doubles Doubles;
    const Doubles ciLanes = Doubles{} + ci;
    const Doubles twoLanes = Doubles{} + hiddenTwo;
    for (int step = 0; step < steps; ++step) {
#pragma GCC unroll 8
        for (int v = 0; v < F::vectors; ++v) {
            const Doubles zr2 = f.zr[v] * f.zr[v];
            const Doubles zi2 = f.zi[v] * f.zi[v];
            f.alive[v] &= ~(zi2 + zr2 > 4.0);
            f.zi[v] = (f.zr[v] * twoLanes) * f.zi[v] + ciLanes;
            f.zr[v] = (zr2 - zi2) + f.cr[v];
            f.k[v] -= f.alive[v];  // a live lane's mask is -1
        }
    }
}

#if defined(__x86_64__)
// The same steps with AVX-512's mask registers: the escape test, masked by the lane's live mask,
// gives the new live mask in one instruction, and the count adds under it in another.
// "Not greater than" is true for NaN as well, exactly as the reference's "> 4.0" is false for it.
// Called, not inlined: the body around it is compiled without a target of its own, and a call
// every few hundred steps costs nothing.
template <class F> static __attribute__((target("avx512f"))) void StepVectorsAvx512(F& f, double ci, int steps)
{
    constexpr int vectors = F::vectors;
    __m512d zr[vectors], zi[vectors];
    __m512i k[vectors];
    __mmask8 alive[vectors];
    for (int v = 0; v < vectors; ++v) {
        zr[v] = (__m512d)f.zr[v];
        zi[v] = (__m512d)f.zi[v];
        k[v] = (__m512i)f.k[v];
        alive[v] = _mm512_test_epi64_mask((__m512i)f.alive[v], (__m512i)f.alive[v]);
    }
    const __m512d ciLanes = _mm512_set1_pd(ci);
    const __m512d two = _mm512_set1_pd(hiddenTwo);
    const __m512d four = _mm512_set1_pd(4.0);
    const __m512i one = _mm512_set1_epi64(1);
    for (int step = 0; step < steps; ++step) {
#pragma GCC unroll 8
        for (int v = 0; v < vectors; ++v) {
            const __m512d zr2 = _mm512_mul_pd(zr[v], zr[v]);
            const __m512d zi2 = _mm512_mul_pd(zi[v], zi[v]);
            alive[v] = _mm512_mask_cmp_pd_mask(alive[v], _mm512_add_pd(zi2, zr2), four, _CMP_NGT_UQ);
            zi[v] = _mm512_add_pd(_mm512_mul_pd(_mm512_mul_pd(zr[v], two), zi[v]), ciLanes);
            zr[v] = _mm512_add_pd(_mm512_sub_pd(zr2, zi2), (__m512d)f.cr[v]);
            k[v] = _mm512_mask_add_epi64(k[v], alive[v], k[v], one);
        }
    }
    for (int v = 0; v < vectors; ++v) {
        f.zr[v] = (typename F::Doubles)zr[v];
        f.zi[v] = (typename F::Doubles)zi[v];
        f.k[v] = (typename F::Longs)k[v];
        f.alive[v] = (typename F::Longs)_mm512_maskz_mov_epi64(alive[v], _mm512_set1_epi64(-1));
    }
}

#endif

template <class Longs, int Lanes> static inline __attribute__((always_inline)) bool AnyLane(Longs x)
{
    bool any = false;
    for (int lane = 0; lane < Lanes; ++lane) any |= x[lane] != 0;
    return any;
}

// Every lane carries one pixel's orbit. When a lane's orbit escapes or reaches the limit, the next
// check takes its count and gives the lane the run's next pixel, so that lanes near the edge of the
// set do not sit idle while their neighbours go on to the limit. Inlined whole into each entry
// point, so that each is compiled for its own instruction set.
template <class F, void (*Step)(F&, double, int)>
static inline __attribute__((always_inline)) int IterateRunBody(int row, int colBegin, int colEnd, int* counts)
{
    typedef typename F::Longs Longs;
    constexpr int lanes = F::lanes;
    constexpr int vectors = F::vectors;
    const ViewWindow view = viewWindow;
    const int limit = maxIterations;
    if (limit <= 0) {
        // Not one step is taken, and nothing escapes.
        for (int col = colBegin; col < colEnd; ++col) counts[col - colBegin] = 0;
        return 0;
    }
    const double ci = view.yMax - row * view.yStep;
    const Longs limitLanes = Longs{} + limit;
    // A lane may step on past the limit until the next check, which cuts its count back to the
    // limit: an orbit that escaped only beyond it has not escaped, as in the reference. That spares
    // every check from finding how far the oldest lane may still go.
    const int steps = limit < maxStepsPerCheck ? limit : maxStepsPerCheck;

    F f;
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
    for (int v = 0; v < vectors; ++v)
        for (int lane = 0; lane < lanes; ++lane) loadLane(v, lane);

    while (busyLanes > 0) {
        Step(f, ci, steps);
        Longs done[vectors];
        Longs anyDone = {};
        for (int v = 0; v < vectors; ++v) {
            done[v] = f.held[v] & (~f.alive[v] | (f.k[v] >= limitLanes));
            anyDone |= done[v];
        }
        if (!AnyLane<Longs, lanes>(anyDone)) continue;
        for (int v = 0; v < vectors; ++v) {
            if (!AnyLane<Longs, lanes>(done[v])) continue;
            for (int lane = 0; lane < lanes; ++lane) {
                if (!done[v][lane]) continue;
                const int count = f.k[v][lane] < limit ? int(f.k[v][lane]) : limit;
                counts[f.col[v][lane] - colBegin] = count;
                escaped += count < limit;
                --busyLanes;
                loadLane(v, lane);
            }
        }
    }
    return escaped;
}

typedef Flight<2, vectorsPortable> FlightPortable;

#if defined(__x86_64__)
typedef Flight<4, vectorsAvx2> FlightAvx2;
typedef Flight<8, vectorsAvx512> FlightAvx512;

// The OS saves the named register state (bits of XCR0) on a switch of tasks; a CPU's flag alone
// does not say so, and without it the registers' upper parts would be lost at random.
static bool OsSavesRegisters(unsigned stateBits)
{
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
    unsigned xcr0Low, xcr0High;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & stateBits) == stateBits;
}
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

// One binary for every x86-64, using the widest vectors the CPU and the OS have. The arithmetic
// is the same on every path, and fused multiply-add stays off even where the CPU has it (the
// build's -ffp-contract=off, and no FMA instruction written here), so the counts are too.
#if defined(__x86_64__)
const char* MissingAvx512()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f")) return "this CPU has no AVX-512";
    // SSE, AVX, the mask registers and both halves of the upper ZMM registers.
    if (!OsSavesRegisters(0xe6)) return "this OS does not save AVX-512's registers";
    return nullptr;
}

const char* MissingAvx2()
{
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx2")) return "this CPU has no AVX2";
    if (!OsSavesRegisters(0x6)) return "this OS does not save AVX's registers";
    return nullptr;
}

__attribute__((target("avx512f"))) int IterateRunAvx512(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<FlightAvx512, StepVectorsAvx512<FlightAvx512>>(row, colBegin, colEnd, counts);
}

__attribute__((target("avx2"))) int IterateRunAvx2(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<FlightAvx2, StepVectors<FlightAvx2>>(row, colBegin, colEnd, counts);
}
#endif

int IterateRunPortable(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<FlightPortable, StepVectors<FlightPortable>>(row, colBegin, colEnd, counts);
}

// The path is chosen here rather than by target_clones: clang names that dispatcher differently
// from GCC, and the plain name then does not link.
int IterateRun(int row, int colBegin, int colEnd, int* counts)
{
#if defined(__x86_64__)
    // Chosen once; the machine's features do not change while the program runs.
    static int (*const path)(int, int, int, int*) = !MissingAvx512() ? IterateRunAvx512
                                                    : !MissingAvx2() ? IterateRunAvx2
                                                                     : IterateRunPortable;
    return path(row, colBegin, colEnd, counts);
#else
    return IterateRunPortable(row, colBegin, colEnd, counts);
#endif
}
