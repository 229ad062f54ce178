// The program's OpenMP policy: how the runtime's idle workers wait, and where its threads run. This
// is the one place that says why; the launcher and the viewer apply it.
//
// The row-parallel renderer opens a parallel region for every row, 768 of them, and each ends only
// when its slowest thread is done. How long a worker that ran out of work spins before it sleeps
// decides how fast that is: spinning hides the cost of waking the team on a quiet machine, and on a
// busy one takes the CPUs the slowest thread waits for, since the kernel charges a worker for its
// spinning and lets the other program run first once the worker has work again. Measured with the
// phase scripts in bench/ (docs/performance.md):
//
// - libgomp reads its spin count once, as it is loaded, so it gets the count that is safe both
//   ways: 10000, short on a quiet machine and under a quota too, where sleeping at once made each
//   of the 768 wake-ups a trip through the kernel.
// - libomp takes a new block time at any moment, so the viewer decides it again before every
//   render from what the machine did since the one before (ChooseRenderWaiting): 1 ms while the
//   CPUs are the team's own, none where other programs keep half of them busy, or a quota shares
//   them. The first render, with nothing seen yet, does not spin: that costs a quiet machine a
//   little, and saves a busy one a lot.
// - The team's own waits, for a presentation the main thread makes between two rows, are decided
//   with it, for either runtime: a presentation takes about a millisecond, longer than libgomp's
//   spin, so on a quiet machine the team spins through it rather than be woken, one by one, after
//   it. libgomp's bound threads spin only where other programs keep less than most of one CPU busy.
// - Binding: libgomp's threads are bound, one CPU each, starting with the CPU the program started
//   on; unbound, a row waited for a worker queued behind another program, 10 to 15 times as long.
//   libomp's are left free, which measured better for it wherever other programs share the CPUs,
//   and no worse on a quiet machine.
// - A variable the user set always wins, and keeps the program's choice out of its group.
#include "launcher/launcher.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Globals

const OpenMPWaiting startWaiting = {"10000", "0"};

// ---------------------------------------------------------------------------------------------
// Module functions

RenderWaiting ChooseRenderWaiting(int cpus, double quota, double othersBusyCpus, bool threadsBound)
{
    const bool underQuota = quota > 0 && quota < cpus;
    // Unbound threads move off a CPU that another program keeps busy: they spin unless others keep
    // half the set busy. A bound thread cannot: one busy program is enough to make the thread
    // beside it late for every row, later still once it has spun through a presentation, so bound
    // threads spin only while others keep less than three quarters of a CPU busy, which leaves room
    // for the X server, at work for every presentation.
    const double busyLimit = threadsBound ? std::min(cpus / 2.0, 0.75) : cpus / 2.0;
    return {!underQuota && othersBusyCpus < busyLimit, !underQuota && othersBusyCpus < cpus / 2.0 ? 1 : 0};
}

double OthersBusyCpus(int cpus, const CpuTimes& before, const CpuTimes& after, double ownTicks)
{
    const double all = after.all - before.all;
    if (all <= 0) return 0;
    const double others = after.busy - before.busy - ownTicks;
    return others > 0 ? cpus * others / all : 0;
}
