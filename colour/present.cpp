// The presentation hand-off: which thread shows the offscreen image when a pixel reaches a presentation.
//
// Only the main thread calls SDL's video functions. The serial renderer plots on it, so there the
// image is shown at once. A pixel of the row-parallel renderer may be any thread's: the
// presentation it reaches is deferred to the start of the next row's region, where the main thread
// makes it while the team waits (BeginTeamRow), or to the end of the render (EndTeamRows).
#include "colour/present.h"

#include <omp.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// How long a worker spins for a presentation while the CPUs are the team's own: longer than one
// takes, so that the team is awake when it is done. Where other programs need the CPUs, it spins
// only as long as a wake-up would take, then sleeps (docs/performance.md, "The row-parallel render,
// taken apart").
static const auto spinWhileQuiet = std::chrono::microseconds(1500);
static const auto spinWhileBusy = std::chrono::microseconds(20);

static constexpr int noRow = INT_MIN;  // no row: row - 1 and row + 1 of a real row never equal it

// One deferred presentation a row is all that the hand-off remembers.
static_assert(presentInterval >= imageWidth, "a row must reach at most one presentation");

// ---------------------------------------------------------------------------------------------
// Types

// The word the team waits on: the row whose region began with a presentation. The system's wait
// (WaitWhileEquals) takes a word that is only ever changed atomically.
using TeamWord = std::atomic<int>;
static_assert(TeamWord::is_always_lock_free, "the system's wait needs a plain word");

// The word alone on its cache line: the team spins on it while the main thread writes the pixels
// and the screen, and a neighbour's writes would pull the line away from every reader.
struct alignas(64) PaddedTeamWord {
    TeamWord row{noRow};
};
static_assert(sizeof(PaddedTeamWord) == 64, "the word must fill its cache line");

// ---------------------------------------------------------------------------------------------
// Globals

// A pixel of the block being plotted reached a presentation; under the plot lock. PlotPixel does
// not know its row without keeping it through every pixel, so PlotBlock turns this into the row.
static bool presentationReached = false;
// The row whose pixel reached the presentation that waits for the main thread. A worker writes it
// under the plot lock; a thread that has not begun its row yet may read it meanwhile, so it is
// atomic, and a row's value tells the next row's region apart from any later one's without being
// cleared during the render.
static std::atomic<int> presentationDueAfterRow{noRow};
static PaddedTeamWord presentedBeforeRow;  // written by the main thread, then woken on
static bool teamSpins = false;             // how the team waits; SetTeamWaiting, between renders

// ---------------------------------------------------------------------------------------------
// Internal functions

// A moment's pause in a spin, which lets the other thread of the core, or the vCPU's host, run.
static inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `word` holds `value`: spinning first, then asleep in the system's wait until Announce.
static void AwaitValue(TeamWord& word, int value)
{
    const auto spinUntil = std::chrono::steady_clock::now() + (teamSpins ? spinWhileQuiet : spinWhileBusy);
    int seen;
    for (unsigned spins = 1; (seen = word.load(std::memory_order_acquire)) != value; ++spins) {
        if (spins % 64 != 0 || std::chrono::steady_clock::now() < spinUntil)
            Relax();
        else
            WaitWhileEquals(word, seen);
    }
}

// Sets `word` to `value` and wakes whoever sleeps on it.
static void Announce(TeamWord& word, int value)
{
    word.store(value, std::memory_order_release);
    WakeWaiters(word);
}

// ---------------------------------------------------------------------------------------------
// Module functions

void PresentImage()
{
    Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    SDL_Flip(Kestova.screen);
}

void HandOffPresentation()
{
    if (omp_in_parallel())
        presentationReached = true;
    else
        PresentImage();
}

void DeferToNextRow(int row)
{
    if (!presentationReached) return;
    presentationReached = false;
    presentationDueAfterRow.store(row, std::memory_order_release);
}

void BeginTeamRow(int row)
{
    // Every thread of the region decides alike: the value read is either the row before's, which
    // no pixel of this row changes before the presentation is made, or this row's own, written by
    // a thread that had seen the presentation made.
    if (presentationDueAfterRow.load(std::memory_order_acquire) != row - 1) return;
    if (omp_get_thread_num() != 0) {
        AwaitValue(presentedBeforeRow.row, row);
        return;
    }
    PresentImage();
    Announce(presentedBeforeRow.row, row);
}

void EndTeamRows()
{
    const int dueAfter = presentationDueAfterRow.load(std::memory_order_relaxed);
    if (dueAfter != noRow && presentedBeforeRow.row.load(std::memory_order_relaxed) != dueAfter + 1) PresentImage();
    // The next render numbers its rows from 0 again.
    presentationDueAfterRow.store(noRow, std::memory_order_relaxed);
    presentedBeforeRow.row.store(noRow, std::memory_order_relaxed);
}

void SetTeamWaiting(bool spin)
{
    teamSpins = spin;
}
