// The presentation hand-off: which thread shows the offscreen image when a pixel reaches a presentation.
//
// Only the main thread calls SDL's video functions. The serial renderer plots on it, so there the
// image is shown at once. A pixel of the row-parallel renderer may be any thread's: the
// presentation it reaches is deferred and made by the main thread at the start of the next row's
// region, while the team waits for it (PresentForTeam), or after the last row (PresentDeferred).
#include "colour/present.h"

#include <linux/futex.h>
#include <omp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>

#include "colour/colour.h"
#include "display/kestova.h"

// ---------------------------------------------------------------------------------------------
// Defines

// How long a worker spins for a presentation while the CPUs are the team's own: longer than one
// takes (0.7 to 1 ms on X11), so that the team is awake when it is done. Where other programs need
// the CPUs, it spins only as long as a wake-up would take, then sleeps.
static const auto spinWhileQuiet = std::chrono::microseconds(1500);
static const auto spinWhileBusy = std::chrono::microseconds(20);

// ---------------------------------------------------------------------------------------------
// Globals

static bool presentationDeferred = false;  // a worker reached the interval; written under the plot lock
static bool teamSpins = false;             // how the team waits; SetTeamWaiting, between renders
// How many presentations the main thread has made for the team, so that the team can wait for the
// next. On a cache line of its own: the team reads it while the pixel writes go on beside it.
alignas(64) static std::atomic<unsigned> teamPresentations{0};
static unsigned teamPresentationsBefore = 0;  // its value as the region began; main thread, between regions

// ---------------------------------------------------------------------------------------------
// Internal functions

// Shows the offscreen image on the screen. Main thread only.
static void PresentImage()
{
    Kestova.Blit(offscreenSurface, nullptr, Kestova.screen, nullptr);
    SDL_Flip(Kestova.screen);
}

// A moment's pause in a spin, which lets the other thread of the core, or the vCPU's host, run.
static inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until `word` has moved on from `seen`: spinning first, then asleep in the kernel until Announce.
static void AwaitChange(std::atomic<unsigned>& word, unsigned seen)
{
    const auto spinUntil = std::chrono::steady_clock::now() + (teamSpins ? spinWhileQuiet : spinWhileBusy);
    for (unsigned spins = 1; word.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins % 64 != 0 || std::chrono::steady_clock::now() < spinUntil)
            Relax();
        else
            syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
}

// Moves `word` on and wakes whoever sleeps on it.
static void Announce(std::atomic<unsigned>& word)
{
    word.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Module functions

void HandOffPresentation()
{
    if (omp_in_parallel())
        presentationDeferred = true;
    else
        PresentImage();
}

bool TeamPresentationDue()
{
    teamPresentationsBefore = teamPresentations.load(std::memory_order_relaxed);
    return presentationDeferred;
}

void PresentForTeam()
{
    if (omp_get_thread_num() != 0) {
        AwaitChange(teamPresentations, teamPresentationsBefore);
        return;
    }
    PresentDeferred();
    Announce(teamPresentations);
}

void PresentDeferred()
{
    if (!presentationDeferred) return;
    presentationDeferred = false;
    PresentImage();
}

void SetTeamWaiting(bool spin)
{
    teamSpins = spin;
}
