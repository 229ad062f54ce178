// The window's frame on every monitor's scale, as arithmetic: the frame for a client area of the
// image's size at a monitor's DPI, as the window opens there and as it moves to another scale.
//
// Wine has a single DPI, the system's, for every window, and sends no WM_DPICHANGED, so the frame's
// answers are checked here on numbers of the kind Windows gives on machines with monitors of several
// scales: the insets of a captioned frame at each DPI, SDL's frame sized for the system's DPI, and
// the rectangle WM_DPICHANGED suggests, which scales the client area with the frame. The insets are
// the fixtures' own; the arithmetic takes whatever AdjustWindowRectExForDpi gives.
#include <gtest/gtest.h>

#include "platform/platform.h"

static const int imageWidth = 1024, imageHeight = 768;

static const FrameInsets at96 = {3, 26, 3, 3}, at120 = {4, 32, 4, 4}, at144 = {4, 39, 4, 4}, at192 = {6, 52, 6, 6};

struct ClientSize {
    int width, height;
};

static ClientSize ClientAreaOf(const ScreenRect& frame, const FrameInsets& insets)
{
    return {frame.right - frame.left - insets.left - insets.right,
            frame.bottom - frame.top - insets.top - insets.bottom};
}

struct FrameCase {
    const char* label;
    FrameInsets insets;   // at the DPI of the monitor the window is on
    ScreenRect given;     // SDL's frame as it opened, or the rectangle WM_DPICHANGED suggests
    ClientSize unmended;  // the client area within `given` at the monitor's DPI
    ScreenRect frame;     // the frame that keeps the image's client area
};

static void ExpectFrame(const FrameCase& c, const ScreenRect& frame)
{
    SCOPED_TRACE(c.label);
    const ClientSize unmended = ClientAreaOf(c.given, c.insets), client = ClientAreaOf(frame, c.insets);
    EXPECT_EQ(unmended.width, c.unmended.width);
    EXPECT_EQ(unmended.height, c.unmended.height);
    EXPECT_EQ(frame.left, c.frame.left);
    EXPECT_EQ(frame.top, c.frame.top);
    EXPECT_EQ(frame.right, c.frame.right);
    EXPECT_EQ(frame.bottom, c.frame.bottom);
    EXPECT_EQ(client.width, imageWidth);
    EXPECT_EQ(client.height, imageHeight);
}

// SDL sizes the frame for the system's DPI, the primary monitor's at sign-in: 1030 by 797 at 96 DPI,
// 1032 by 811 at 144. On a monitor of another scale its client area is cut, or wider than the image.
TEST(WindowFrameTest, AtStartTheFrameTakesTheMonitorsDpiInItsPlace)
{
    const FrameCase cases[] = {
        {"96 DPI, the system's", at96, {100, 100, 1130, 897}, {1024, 768}, {100, 100, 1130, 897}},
        {"144 DPI on a system of 96", at144, {2020, 100, 3050, 897}, {1022, 754}, {2020, 100, 3052, 911}},
        {"96 DPI left of a primary of 144", at96, {-1500, 50, -468, 861}, {1026, 782}, {-1500, 50, -470, 847}},
    };
    for (const FrameCase& c : cases)
        ExpectFrame(c, FrameAtTopLeft(c.given.left, c.given.top, imageWidth, imageHeight, c.insets));
}

// The suggested rectangle is the frame scaled from the old DPI to the new: twice the image from 96 to
// 192 DPI, half of it back. The frame takes only its centre, rounded down on either side of 0.
TEST(WindowFrameTest, OnADpiChangeTheFrameKeepsTheImagesClientAreaAndTheSuggestedCentre)
{
    const FrameCase cases[] = {
        {"96 to 192 DPI", at192, {1400, 100, 3460, 1694}, {2048, 1536}, {1912, 484, 2948, 1310}},
        {"192 to 96 DPI, left of the primary", at96, {-1301, 200, -782, 612}, {513, 383}, {-1557, 7, -527, 804}},
        {"96 to 120 DPI", at120, {500, 300, 1788, 1296}, {1280, 960}, {628, 396, 1660, 1200}},
        {"120 to 144 DPI, above the primary", at144, {300, -1001, 1538, -25}, {1230, 933}, {403, -919, 1435, -108}},
    };
    for (const FrameCase& c : cases) ExpectFrame(c, FrameCentredOn(c.given, imageWidth, imageHeight, c.insets));
}
