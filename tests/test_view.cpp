// The view window: its start values, the pixel mapping and the reset.
#include <cstring>

#include "support.h"

// The pixel mapping, as both renderers apply it.
static double RealOfColumn(int col)
{
    return col * viewWindow.xStep + viewWindow.xMin;
}
static double ImaginaryOfRow(int row)
{
    return viewWindow.yMax - row * viewWindow.yStep;
}

TEST(View, StartViewMapsItsCornersOntoTheEdges)
{
    EXPECT_EQ(RealOfColumn(0), startXMin);
    EXPECT_EQ(ImaginaryOfRow(0), startYMax);
    EXPECT_NEAR(RealOfColumn(imageWidth - 1), viewWindow.xMax, 1e-15);
    EXPECT_NEAR(ImaginaryOfRow(imageHeight - 1), viewWindow.yMin, 1e-15);
    EXPECT_EQ(viewWindow.xMax, startXMax);
    EXPECT_EQ(viewWindow.yMin, startYMin);
}

TEST(View, ResetRestoresTheStartValuesBitForBit)
{
    const ViewWindow start = viewWindow;
    viewWindow = {0.25, 0.5, -0.125, 0.0625, 1e-3, 1e-3};
    ResetView();
    EXPECT_EQ(std::memcmp(&viewWindow, &start, sizeof start), 0);

    // The reset's own closed forms give the same bits as the start-up derivation.
    const double spanX = startXMax - startXMin;
    const double yMax = imageHeight * spanX / imageWidth + startYMin;
    const ViewWindow closedForms = {
        startXMin, startXMax, startYMin, yMax, spanX / (imageWidth - 1), (yMax - startYMin) / (imageHeight - 1)};
    EXPECT_EQ(std::memcmp(&viewWindow, &closedForms, sizeof closedForms), 0);
}

TEST(View, ResetLeavesTheIterationLimitAlone)
{
    maxIterations = 4200;
    ResetView();
    EXPECT_EQ(maxIterations, 4200);
}
