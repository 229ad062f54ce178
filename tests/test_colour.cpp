// The colormaps, the pixel write and the band-by-band presentation.
#include "bench/flip_counter.h"
#include "support.h"

struct ColourRow {
    int k;
    Colour byColormap[colormapCount];  // Default, Red plasma, Green plasma, Blue plasma, Plasma, Fire, Earth
};

// With a limit of 1000.
static const ColourRow colourTable[] = {
    {0, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {255, 127, 16}, {64, 127, 192}}},
    {1, {{144, 66, 78}, {0, 3, 12}, {0, 3, 12}, {0, 3, 12}, {64, 0, 0}, {254, 130, 17}, {64, 127, 192}}},
    {3, {{176, 70, 106}, {0, 9, 6}, {0, 9, 6}, {0, 9, 6}, {189, 0, 96}, {254, 136, 19}, {255, 127, 0}}},
    {6, {{224, 76, 148}, {253, 9, 0}, {9, 253, 0}, {0, 9, 253}, {156, 0, 192}, {253, 146, 22}, {151, 99, 56}}},
    {9, {{255, 82, 173}, {226, 0, 253}, {0, 226, 253}, {253, 0, 226}, {159, 0, 32}, {251, 155, 25}, {152, 101, 53}}},
    {100, {{255, 8, 247}, {209, 0, 14}, {0, 209, 14}, {14, 0, 209}, {250, 0, 128}, {28, 207, 116}, {183, 146, 218}}},
    {254, {{255, 60, 195}, {3, 0, 220}, {0, 3, 220}, {220, 0, 3}, {148, 0, 192}, {254, 124, 14}, {234, 223, 64}}},
    {255, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {255, 127, 16}, {64, 127, 192}}},
    {999, {{255, 20, 235}, {63, 0, 160}, {0, 63, 160}, {160, 0, 63}, {128, 0, 64}, {238, 64, 250}, {227, 213, 84}}},
    {1000, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
};

static std::string Text(Colour c)
{
    return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

TEST(Colour, CountsGiveTheTableColours)
{
    maxIterations = 1000;
    for (const ColourRow& row : colourTable)
        for (int colormap = 0; colormap < colormapCount; ++colormap)
            EXPECT_EQ(Text(ColourOf(row.k, colormap)), Text(row.byColormap[colormap]))
                << "k " << row.k << ", colormap \"" << colormapNames[colormap].name << "\"";
}

TEST(Colour, IndicesOutsideTheTableColourLikeDefault)
{
    maxIterations = 1000;
    for (int k = 0; k <= 1000; ++k) {
        ASSERT_EQ(Text(ColourOf(k, colormapCount)), Text(ColourOf(k, 0))) << "k " << k;
        ASSERT_EQ(Text(ColourOf(k, -1)), Text(ColourOf(k, 0))) << "k " << k;
    }
}

TEST(Colour, InteriorFollowsTheLimit)
{
    maxIterations = 300;
    EXPECT_EQ(Text(ColourOf(299, 5)), Text({187, 240, 60}));  // Fire at m = 44: not yet the interior
    EXPECT_EQ(Text(ColourOf(300, 5)), Text({0, 0, 0}));
    EXPECT_EQ(Text(ColourOf(300, 6)), Text({0, 0, 0}));
}

TEST(Colour, NamesAreTheSevenColormaps)
{
    const char* const expected[colormapCount] = {"Default", "Red plasma", "Green plasma", "Blue plasma",
                                                 "Plasma",  "Fire",       "Earth"};
    for (int i = 0; i < colormapCount; ++i) EXPECT_STREQ(colormapNames[i].name, expected[i]);
}

// PlotPixel against a started viewer's offscreen image and screen.
using PlotPixelTest = ViewerTest;

TEST_F(PlotPixelTest, WritesTheColourOpaque)
{
    // An image with an alpha channel shows the alpha byte that is written.
    SDL_Surface* withAlpha = SDL_CreateRGBSurface(0, 4, 4, 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000);
    ASSERT_NE(withAlpha, nullptr);
    std::swap(withAlpha, offscreenSurface);
    PlotPixel(6, 4, 2, 1);  // Plasma (156, 0, 192)
    EXPECT_EQ(PixelAt(offscreenSurface, 2, 1), 0xff9c00c0u);
    EXPECT_EQ(PixelAt(offscreenSurface, 1, 2), 0u);
    std::swap(withAlpha, offscreenSurface);
    SDL_FreeSurface(withAlpha);
}

TEST_F(PlotPixelTest, PresentsOnThe16385thPixelAndNotBefore)
{
    SDL_Surface* screen = Kestova.screen;
    const Uint32 plasma = SDL_MapRGB(screen->format, 64, 0, 0);  // k = 1
    pixelsSincePresent = 0;
    const int before = flipCount;
    for (int i = 0; i < 16 * imageWidth; ++i) PlotPixel(1, 4, i % imageWidth, i / imageWidth);
    EXPECT_EQ(flipCount, before);
    EXPECT_NE(PixelAt(screen, 0, 0), plasma);  // not on the screen yet

    PlotPixel(1, 4, 0, 16);
    EXPECT_EQ(flipCount, before + 1);
    EXPECT_EQ(pixelsSincePresent, 0);
    EXPECT_EQ(PixelAt(screen, 0, 0), plasma);
    EXPECT_EQ(PixelAt(screen, 0, 16), plasma);  // the pixel that triggered it is shown too
}
