// The escape-time count of single points, from the plain reference and from the kernel alike.
#include "support.h"

// Puts the point c = cr + ci i under pixel (0, 0).
static void ViewPoint(double cr, double ci)
{
    viewWindow.xMin = cr;
    viewWindow.yMax = ci;
}

// The kernel's count of pixel (0, 0), and the number it reports as escaped.
static int KernelCount(int* escaped)
{
    int count = -1;
    *escaped = IterateRun(0, 0, 1, &count);
    return count;
}

struct PointCase {
    const char* what;
    double cr, ci;
    int limit;
    int count;  // maxIterations when the orbit does not escape
};

static const PointCase pointCases[] = {
    {"top-left corner of the start view, |c|^2 ~ 6.28", startXMin, startYMax, 1000, 0},
    {"the origin never escapes", 0.0, 0.0, 1000, 1000},
    {"|c|^2 exactly 4 on the real axis: not escaped at step 0", 2.0, 0.0, 1000, 1},
    {"|c|^2 exactly 4 on the imaginary axis", 0.0, 2.0, 1000, 1},
    {"c = -2 stays on the circle of radius 2 for ever", -2.0, 0.0, 1000, 1000},
    {"an orbit that leaves on the last step counts as not escaped", 2.0, 0.0, 1, 1},
    {"one step more, and the same orbit escapes", 2.0, 0.0, 2, 1},
    {"c = i is periodic and stays", 0.0, 1.0, 5000, 5000},
    {"c = 0.26 escapes slowly, just past the cusp", 0.26, 0.0, 1000, 29},
};

TEST(Iteration, PointsGiveTheirCountsFromReferenceAndKernel)
{
    for (const PointCase& point : pointCases) {
        SCOPED_TRACE(point.what);
        ViewPoint(point.cr, point.ci);
        maxIterations = point.limit;
        EXPECT_EQ(IteratePixel(0, 0), point.count);
        int escaped = -1;
        EXPECT_EQ(KernelCount(&escaped), point.count);
        EXPECT_EQ(escaped, point.count < point.limit ? 1 : 0);
    }
}

TEST(Iteration, KernelFillsExactlyTheRunItIsGiven)
{
    ResetView();
    maxIterations = 1000;
    int counts[imageWidth + 2];
    for (int& count : counts) count = -7;
    const int escaped = IterateRun(384, 100, 613, counts + 1);
    EXPECT_EQ(counts[0], -7);
    EXPECT_EQ(counts[613 - 100 + 1], -7);
    int expectedEscaped = 0;
    for (int col = 100; col < 613; ++col) {
        ASSERT_EQ(counts[col - 100 + 1], IteratePixel(col, 384)) << "column " << col;
        expectedEscaped += counts[col - 100 + 1] < maxIterations;
    }
    EXPECT_EQ(escaped, expectedEscaped);
    EXPECT_EQ(IterateRun(384, 50, 50, counts), 0);  // an empty run
}
