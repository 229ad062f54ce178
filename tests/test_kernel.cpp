// The SIMD kernel against the plain reference, pixel by pixel, over whole views: every count and
// every escaped pixel must be the same to the last bit, whatever run of a row the kernel is given,
// on each of the kernel's paths.
#include <string>
#include <vector>

#include "support.h"

// A view given by its top-left pixel and its steps, as the mouse commands leave it.
struct KernelView {
    const char* what;
    double xMin, xStep;
    double yMax, yStep;
    int limit;
    int rowStride;  // every this many rows is compared, to keep the reference's cost down
};

static const double startXStep = (startXMax - startXMin) / (imageWidth - 1);
static const double startYStep = (startYMax - startYMin) / (imageHeight - 1);
static const double zoomWidth = 1e-7;  // a deep zoom: 32 million times narrower than the start view
static const double tipWidth = 1e-9;

static const KernelView kernelViews[] = {
    {"start view, limit 1000", startXMin, startXStep, startYMax, startYStep, 1000, 5},
    {"start view, limit 5000", startXMin, startXStep, startYMax, startYStep, 5000, 17},
    {"deep zoom on the boundary in the seahorse valley, limit 5000", -0.743643887037151 - zoomWidth / 2,
     zoomWidth / (imageWidth - 1), 0.131825904205330 + zoomWidth * 3 / 8, zoomWidth / (imageWidth - 1), 5000, 29},
    // Orbits near the tip at -2 stay about |z| = 2 for hundreds of steps, their |z|^2 within a few
    // units in the last place of 4, where an escaped lane's orbit can come back inside by rounding.
    // Row 384 is the real axis, whose pixels right of -2 are in the set.
    {"deep zoom on the tip at -2, limit 5000", -2.0 - tipWidth / 2, tipWidth / (imageWidth - 1),
     384 * (tipWidth / (imageWidth - 1)), tipWidth / (imageWidth - 1), 5000, 16},
    // Steps of 1/256 put pixels exactly on -2, on 2i and on other points with |c|^2 = 4 or
    // just around it, where only a strict comparison gives the right count.
    {"grid of exact binary points through |c|^2 = 4, limit 1000", -2.0, 1.0 / 256, 2.0, 1.0 / 256, 1000, 4},
};

// One path of the kernel: IterateRun takes the fastest one the machine has. `missing` says why a
// path cannot run here, or null where it can.
struct KernelPath {
    const char* name;
    int (*run)(int row, int colBegin, int colEnd, int* counts);
    const char* (*missing)();
};

static const char* NothingMissing()
{
    return nullptr;
}

static const KernelPath kernelPaths[] = {
    {"Portable", IterateRunPortable, NothingMissing},
#if defined(__x86_64__)
    {"AVX2", IterateRunAvx2, MissingAvx2},
    {"AVX512", IterateRunAvx512, MissingAvx512},
#endif
};

// Runs the path under test, restoring the start view for the tests that follow.
class KernelTest : public ::testing::TestWithParam<KernelPath> {
  protected:
    void SetUp() override
    {
        if (const char* missing = GetParam().missing())
            GTEST_SKIP() << missing << ", so its " << GetParam().name << " path is not tested here";
    }
    void TearDown() override
    {
        ResetView();
        maxIterations = 1000;
    }
    int Run(int row, int colBegin, int colEnd, int* counts)
    {
        return GetParam().run(row, colBegin, colEnd, counts);
    }
    // Runs a row in the blocks a static schedule gives a team of `threads`.
    int RunRow(int row, int threads, std::vector<int>& counts)
    {
        int escaped = 0;
        for (int thread = 0; thread < threads; ++thread) {
            const int begin = imageWidth * thread / threads;
            const int end = imageWidth * (thread + 1) / threads;
            escaped += Run(row, begin, end, counts.data() + begin);
        }
        return escaped;
    }
};

// Names the path in the parameter's description, which ctest takes for the test's name.
static void PrintTo(const KernelPath& path, std::ostream* out)
{
    *out << path.name;
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelTest, ::testing::ValuesIn(kernelPaths));

TEST_P(KernelTest, CountsAndEscapesEqualTheReferenceOverWholeViews)
{
    for (const KernelView& view : kernelViews) {
        SCOPED_TRACE(view.what);
        viewWindow = {view.xMin, 0.0, 0.0, view.yMax, view.xStep, view.yStep};
        maxIterations = view.limit;
        int inSet = 0, outside = 0;
        for (int row = 0; row < imageHeight; row += view.rowStride) {
            std::vector<int> reference(imageWidth);
            int referenceEscaped = 0;
            for (int col = 0; col < imageWidth; ++col) {
                reference[col] = IteratePixel(col, row);
                referenceEscaped += reference[col] < view.limit;
            }
            inSet += imageWidth - referenceEscaped;
            outside += referenceEscaped;
            // One run for the whole row, as the serial renderer asks, and the blocks of teams of
            // several sizes, as the row-parallel one does: short runs end with lanes left empty.
            for (int threads : {1, 2, 3, 15, 64}) {
                std::vector<int> counts(imageWidth, -1);
                const int escaped = RunRow(row, threads, counts);
                ASSERT_EQ(escaped, referenceEscaped) << "row " << row << ", team of " << threads;
                for (int col = 0; col < imageWidth; ++col)
                    ASSERT_EQ(counts[col], reference[col])
                        << "pixel (" << col << ", " << row << "), team of " << threads;
            }
        }
        // Each view must show both kinds of pixel, or it would test only half of the kernel.
        EXPECT_GT(inSet, 0);
        EXPECT_GT(outside, 0);
    }
}

TEST_P(KernelTest, StartViewTakesItsKnownNumberOfSteps)
{
    // The whole start view at 1000: its escaped pixels and the sum of all counts, which the
    // reference gives too (checked once; too slow to repeat here for every pixel).
    long long steps = 0;
    int escaped = 0;
    std::vector<int> counts(imageWidth);
    for (int row = 0; row < imageHeight; ++row) {
        escaped += Run(row, 0, imageWidth, counts.data());
        for (int count : counts) steps += count;
    }
    EXPECT_EQ(escaped, startEscaped);
    EXPECT_EQ(steps, 157819835);
}

TEST_P(KernelTest, LimitsAtAndBelowOneTakeAtMostOneStep)
{
    ResetView();
    for (int limit : {1, 0, -3}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        maxIterations = limit;
        std::vector<int> counts(imageWidth, -1);
        int referenceEscaped = 0;
        for (int col = 0; col < imageWidth; ++col) referenceEscaped += IteratePixel(col, 384) < limit;
        EXPECT_EQ(Run(384, 0, imageWidth, counts.data()), referenceEscaped);
        for (int col = 0; col < imageWidth; ++col) ASSERT_EQ(counts[col], IteratePixel(col, 384)) << "column " << col;
    }
}
