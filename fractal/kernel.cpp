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
// How many pays depends on the registers a path has: AVX-512's thirty-two hold the orbits of
// six vectors and its eight mask registers their live masks; AVX2's sixteen hold four vectors'
// orbits with their masks and counts packed in pairs. More would go to memory and back. The
// portable path keeps six: arm64's thirty-two registers hold them, and on x86-64 it measured no
// slower than with three to eight.
#if defined(__x86_64__)
constexpr int vectorsAvx512 = 6;
constexpr int vectorsAvx2 = 4;  // two pairs: see StepVectorsAvx2
#endif
constexpr int vectorsPortable = 6;

// Steps between two looks for finished lanes. A look costs about as much as a few steps of every
// lane, and a lane that finished waits idle until the next one: half this, on average, per pixel.
constexpr int maxStepsPerCheck = 32;

// ---------------------------------------------------------------------------------------------
// Types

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

// Each path's flight: as many lanes as its registers hold, as many vectors as pay (see Defines).
typedef Flight<2, vectorsPortable> FlightPortable;
#if defined(__x86_64__)
typedef Flight<4, vectorsAvx2> FlightAvx2;
typedef Flight<8, vectorsAvx512> FlightAvx512;
#endif

// ---------------------------------------------------------------------------------------------
// Globals

// The 2.0 of the step's (zr * 2.0) * zi, read where the compiler cannot see it. Seen, it becomes
// zr + zr, the same to the last bit but one more addition on the two adders, which already carry
// four additions and the escape test of every step, while the multipliers carry only three.
static volatile double hiddenTwo = 2.0;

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
#if defined(__clang__)
            // The count is one masked add, as written; clang needs it spelt out to keep it one
            // (docs/performance.md, "The kernel's code generation").
            __asm__("vpaddq %[one], %[k], %[k] %{%[alive]%}" : [k] "+v"(k[v]) : [one] "v"(one), [alive] "Yk"(alive[v]));
#else
            k[v] = _mm512_mask_add_epi64(k[v], alive[v], k[v], one);
#endif
        }
    }
    for (int v = 0; v < vectors; ++v) {
        f.zr[v] = (typename F::Doubles)zr[v];
        f.zi[v] = (typename F::Doubles)zi[v];
        f.k[v] = (typename F::Longs)k[v];
        f.alive[v] = (typename F::Longs)_mm512_maskz_mov_epi64(alive[v], _mm512_set1_epi64(-1));
    }
}

// The low halves of two vectors' 64-bit lanes, in one: a0 a1 b0 b1 | a2 a3 b2 b3.
static inline __attribute__((always_inline, target("avx2"))) __m256i PackLows(__m256i a, __m256i b)
{
    return _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), 0x88));
}

// One step of two vectors, whose eight lanes share one register of 32-bit live masks and one of
// counts: the two escape tests are packed into one, and a single mask update and count serve
// eight lanes.
static inline __attribute__((always_inline, target("avx2"))) void StepPairAvx2(__m256d& zrA, __m256d& ziA, __m256d& zrB,
                                                                               __m256d& ziB, __m256i& alive, __m256i& k,
                                                                               __m256d crA, __m256d crB, __m256d ci,
                                                                               __m256d two, __m256d four)
{
    // One vector after the other, so that the temporaries fit the registers left; the empty
    // statements keep each new orbit in a register from the moment it is computed
    // (docs/performance.md, "The kernel's code generation").
    const __m256d zrA2 = _mm256_mul_pd(zrA, zrA), ziA2 = _mm256_mul_pd(ziA, ziA);
    const __m256d escapedA = _mm256_cmp_pd(_mm256_add_pd(ziA2, zrA2), four, _CMP_GT_OQ);
    ziA = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(zrA, two), ziA), ci);
    zrA = _mm256_add_pd(_mm256_sub_pd(zrA2, ziA2), crA);
    __asm__("" : "+x"(zrA), "+x"(ziA));
    const __m256d zrB2 = _mm256_mul_pd(zrB, zrB), ziB2 = _mm256_mul_pd(ziB, ziB);
    const __m256d escapedB = _mm256_cmp_pd(_mm256_add_pd(ziB2, zrB2), four, _CMP_GT_OQ);
    ziB = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(zrB, two), ziB), ci);
    zrB = _mm256_add_pd(_mm256_sub_pd(zrB2, ziB2), crB);
    __asm__("" : "+x"(zrB), "+x"(ziB));
    alive = _mm256_andnot_si256(PackLows(_mm256_castpd_si256(escapedA), _mm256_castpd_si256(escapedB)), alive);
    k = _mm256_sub_epi32(k, alive);
}

// The steps with AVX2, for four vectors. Sixteen registers do not hold the orbits, live masks and
// counts of as many vectors as hiding the steps' latency takes, so each pair of vectors keeps its
// masks and counts in 32 bits (StepPairAvx2). The counts wrap at 2^32, beyond any limit an int
// holds plus one check's steps. Named variables rather than arrays, which are kept in registers
// where arrays of vectors were not (docs/performance.md, "The kernel's code generation").
template <class F> static __attribute__((target("avx2"))) void StepVectorsAvx2(F& f, double ci, int steps)
{
    static_assert(F::vectors == 4, "four vectors, in two pairs");
    __m256d zr0 = (__m256d)f.zr[0], zr1 = (__m256d)f.zr[1], zr2 = (__m256d)f.zr[2], zr3 = (__m256d)f.zr[3];
    __m256d zi0 = (__m256d)f.zi[0], zi1 = (__m256d)f.zi[1], zi2 = (__m256d)f.zi[2], zi3 = (__m256d)f.zi[3];
    __m256i k01 = PackLows((__m256i)f.k[0], (__m256i)f.k[1]), k23 = PackLows((__m256i)f.k[2], (__m256i)f.k[3]);
    __m256i alive01 = PackLows((__m256i)f.alive[0], (__m256i)f.alive[1]);
    __m256i alive23 = PackLows((__m256i)f.alive[2], (__m256i)f.alive[3]);
    const __m256d cr0 = (__m256d)f.cr[0], cr1 = (__m256d)f.cr[1], cr2 = (__m256d)f.cr[2], cr3 = (__m256d)f.cr[3];
    const __m256d ciLanes = _mm256_set1_pd(ci);
    const __m256d two = _mm256_set1_pd(hiddenTwo);
    const __m256d four = _mm256_set1_pd(4.0);
    for (int step = 0; step < steps; ++step) {
        StepPairAvx2(zr0, zi0, zr1, zi1, alive01, k01, cr0, cr1, ciLanes, two, four);
        StepPairAvx2(zr2, zi2, zr3, zi3, alive23, k23, cr2, cr3, ciLanes, two, four);
    }
    f.zr[0] = (typename F::Doubles)zr0, f.zr[1] = (typename F::Doubles)zr1;
    f.zr[2] = (typename F::Doubles)zr2, f.zr[3] = (typename F::Doubles)zr3;
    f.zi[0] = (typename F::Doubles)zi0, f.zi[1] = (typename F::Doubles)zi1;
    f.zi[2] = (typename F::Doubles)zi2, f.zi[3] = (typename F::Doubles)zi3;
    const __m256i zero = _mm256_setzero_si256();
    f.k[0] = (typename F::Longs)_mm256_unpacklo_epi32(k01, zero);
    f.k[1] = (typename F::Longs)_mm256_unpackhi_epi32(k01, zero);
    f.k[2] = (typename F::Longs)_mm256_unpacklo_epi32(k23, zero);
    f.k[3] = (typename F::Longs)_mm256_unpackhi_epi32(k23, zero);
    f.alive[0] = (typename F::Longs)_mm256_unpacklo_epi32(alive01, alive01);
    f.alive[1] = (typename F::Longs)_mm256_unpackhi_epi32(alive01, alive01);
    f.alive[2] = (typename F::Longs)_mm256_unpacklo_epi32(alive23, alive23);
    f.alive[3] = (typename F::Longs)_mm256_unpackhi_epi32(alive23, alive23);
}
#endif

// Whether any of a vector's lanes is non-zero.
template <class Longs, int Lanes> static inline __attribute__((always_inline)) bool AnyLane(const Longs& x)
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

#if defined(__x86_64__)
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
    return IterateRunBody<FlightAvx2, StepVectorsAvx2<FlightAvx2>>(row, colBegin, colEnd, counts);
}
#endif

int IterateRunPortable(int row, int colBegin, int colEnd, int* counts)
{
    return IterateRunBody<FlightPortable, StepVectors<FlightPortable>>(row, colBegin, colEnd, counts);
}

// The path is chosen here rather than by target_clones, which does not link alike under both
// compilers (docs/performance.md, "The kernel's code generation").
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
