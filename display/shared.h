// The state the library's modules share, for display/ alone; beside each field, the thread that writes it.
//
// Every other value of the library lives in its own module, file-static.
#pragma once

#include <SDL.h>

// Written by the drawing calls (display/primitives.cpp), which workers may make too, one at a
// time, and by the window's own calls; cleared by Update (display/window.cpp), main thread.
struct DrawnFlags {
    bool sinceFlip = true;    // the screen may differ from what the display shows
    bool sinceNotice = true;  // something was drawn since the last notification
};

// Hidden, so that every module reaches them directly, never through the global offset table:
// PutPixelRGBA marks the flags for every pixel. Both are defined in display/window.cpp.
#pragma GCC visibility push(hidden)
extern DrawnFlags kestovaDrawn;
// The shortest time between two notifications; main thread: set by ITimeSystem->SetRate
// (display/time.cpp), read by Update.
extern Uint32 kestovaNoticePeriodMs;
#pragma GCC visibility pop

// Marks that a drawing call may have changed what the screen should show. A flag already set is
// not written again: PutPixelRGBA marks them for every pixel, and each write would take their
// cache line from the threads that read what lies beside it.
inline void MarkDrawn()
{
    if (!kestovaDrawn.sinceFlip) kestovaDrawn.sinceFlip = true;
    if (!kestovaDrawn.sinceNotice) kestovaDrawn.sinceNotice = true;
}
