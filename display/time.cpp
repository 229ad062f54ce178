// Kestova_ITimeSystem: the program's clock in milliseconds, and the pace of the notification.
#include <algorithm>

#include "display/kestova.h"
#include "display/shared.h"

// ---------------------------------------------------------------------------------------------
// Globals

static Kestova_ITimeSystem timeSystem;
Kestova_ITimeSystem* ITimeSystem = &timeSystem;

// GetTimeNow minus SDL's ticks, modulo 2^32; main thread only.
static Uint32 clockOffsetMs = 0;

// ---------------------------------------------------------------------------------------------
// Module functions

void Kestova_ITimeSystem::Init(int startMs)
{
    // In unsigned arithmetic, which wraps where SDL's clock does: past 2^31 ms (24.8 days) an int
    // would overflow.
    clockOffsetMs = Uint32(startMs) - SDL_GetTicks();
}

void Kestova_ITimeSystem::SetRate(unsigned timer, unsigned perSecond)
{
    if (timer != 0) return;  // the notification is the only timed thing the library has
    kestovaNoticePeriodMs = 1000 / std::max(1u, std::min(perSecond, 1000u));
}

int Kestova_ITimeSystem::GetTimeNow()
{
    return int(SDL_GetTicks() + clockOffsetMs);  // converted once, from the sum taken modulo 2^32
}
