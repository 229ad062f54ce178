// The window's frame on every monitor's scale, as arithmetic alone (platform/platform.h): built on
// every system, so that its tests run wherever the program is built, since wine knows no DPI but
// the system's and could not show a monitor of another scale.
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Internal functions

// Halves rounding down, on either side of 0: a monitor left of or above the primary one has
// negative coordinates, where C++'s division, which rounds towards 0, would place a frame half a
// pixel the other way from where it places it on the primary one.
static int HalfRoundedDown(int value)
{
    return value >= 0 ? value / 2 : -((1 - value) / 2);
}

// ---------------------------------------------------------------------------------------------
// Module functions

ScreenRect FrameAtTopLeft(int left, int top, int width, int height, const FrameInsets& insets)
{
    ScreenRect frame;
    frame.left = left;
    frame.top = top;
    frame.right = left + insets.left + width + insets.right;
    frame.bottom = top + insets.top + height + insets.bottom;
    return frame;
}

ScreenRect FrameCentredOn(const ScreenRect& suggested, int width, int height, const FrameInsets& insets)
{
    // Windows places the suggested rectangle mostly on the monitor of the new DPI, and of a
    // rectangle that a monitor's edge divides, the part that holds its centre is the larger: a frame
    // of another size with the same centre stays mostly on that monitor too. One that kept the
    // suggested top left corner instead, half the suggested size where it comes from 100 % onto a
    // monitor at 200 %, could fall mostly back on the monitor it came from, whose DPI would send it
    // back again.
    const ScreenRect sized = FrameAtTopLeft(0, 0, width, height, insets);
    return FrameAtTopLeft(HalfRoundedDown(suggested.left + suggested.right - sized.right),
                          HalfRoundedDown(suggested.top + suggested.bottom - sized.bottom), width, height, insets);
}
