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

// Fire's red and green for every m = k mod 255, as the Linux build gives them. They come from the C
// library's cos and sin, which are not the same on every system: mingw-w64's cos differs from
// glibc's in the last bit at m = 50, 95 and 181 (there it is the correctly rounded one). Yet no
// component of the band lies within 0.0018 of a whole number, but for m = 0's red, which is 255
// exactly wherever cos(0) is 1: every build must give these colours.
static const Uint8 fireRedGreen[255][2] = {
    {255, 127}, {254, 130}, {254, 133}, {254, 136}, {254, 140}, {254, 143}, {253, 146}, {253, 149}, {252, 152},
    {251, 155}, {251, 158}, {250, 161}, {249, 164}, {248, 167}, {247, 170}, {246, 173}, {245, 176}, {243, 179},
    {242, 182}, {241, 185}, {239, 187}, {238, 190}, {236, 193}, {235, 195}, {233, 198}, {231, 201}, {229, 203},
    {227, 206}, {225, 208}, {223, 211}, {221, 213}, {219, 215}, {217, 217}, {215, 220}, {212, 222}, {210, 224},
    {208, 226}, {205, 228}, {203, 230}, {200, 232}, {197, 233}, {195, 235}, {192, 237}, {189, 238}, {187, 240},
    {184, 241}, {181, 242}, {178, 244}, {175, 245}, {172, 246}, {169, 247}, {166, 248}, {163, 249}, {160, 250},
    {157, 251}, {154, 252}, {151, 252}, {148, 253}, {145, 253}, {142, 254}, {139, 254}, {136, 254}, {133, 254},
    {129, 254}, {126, 254}, {123, 254}, {120, 254}, {117, 254}, {114, 254}, {111, 253}, {107, 253}, {104, 252},
    {101, 252}, {98, 251},  {95, 250},  {92, 250},  {89, 249},  {86, 248},  {83, 247},  {80, 246},  {77, 244},
    {74, 243},  {72, 242},  {69, 240},  {66, 239},  {63, 237},  {61, 236},  {58, 234},  {55, 232},  {53, 231},
    {50, 229},  {48, 227},  {45, 225},  {43, 223},  {41, 221},  {38, 219},  {36, 216},  {34, 214},  {32, 212},
    {30, 209},  {28, 207},  {26, 204},  {24, 202},  {22, 199},  {20, 197},  {19, 194},  {17, 191},  {15, 189},
    {14, 186},  {13, 183},  {11, 180},  {10, 177},  {9, 175},   {8, 172},   {6, 169},   {6, 166},   {5, 163},
    {4, 160},   {3, 157},   {2, 154},   {2, 150},   {1, 147},   {1, 144},   {0, 141},   {0, 138},   {0, 135},
    {0, 132},   {0, 129},   {0, 125},   {0, 122},   {0, 119},   {0, 116},   {0, 113},   {1, 110},   {1, 107},
    {2, 104},   {2, 101},   {3, 97},    {4, 94},    {5, 91},    {5, 88},    {6, 85},    {8, 82},    {9, 79},
    {10, 77},   {11, 74},   {13, 71},   {14, 68},   {15, 65},   {17, 63},   {19, 60},   {20, 57},   {22, 55},
    {24, 52},   {26, 50},   {28, 47},   {30, 45},   {32, 42},   {34, 40},   {36, 38},   {38, 35},   {41, 33},
    {43, 31},   {45, 29},   {48, 27},   {50, 25},   {53, 23},   {55, 22},   {58, 20},   {61, 18},   {63, 17},
    {66, 15},   {69, 14},   {72, 12},   {74, 11},   {77, 10},   {80, 8},    {83, 7},    {86, 6},    {89, 5},
    {92, 4},    {95, 4},    {98, 3},    {101, 2},   {104, 2},   {107, 1},   {111, 1},   {114, 0},   {117, 0},
    {120, 0},   {123, 0},   {126, 0},   {129, 0},   {132, 0},   {136, 0},   {139, 0},   {142, 0},   {145, 1},
    {148, 1},   {151, 2},   {154, 2},   {157, 3},   {160, 4},   {163, 5},   {166, 6},   {169, 7},   {172, 8},
    {175, 9},   {178, 10},  {181, 11},  {184, 13},  {187, 14},  {189, 16},  {192, 17},  {195, 19},  {197, 21},
    {200, 22},  {203, 24},  {205, 26},  {208, 28},  {210, 30},  {212, 32},  {215, 34},  {217, 37},  {219, 39},
    {221, 41},  {223, 43},  {225, 46},  {227, 48},  {229, 51},  {231, 53},  {233, 56},  {235, 59},  {236, 61},
    {238, 64},  {239, 67},  {241, 69},  {242, 72},  {243, 75},  {245, 78},  {246, 81},  {247, 84},  {248, 87},
    {249, 90},  {250, 93},  {251, 96},  {251, 99},  {252, 102}, {253, 105}, {253, 108}, {254, 111}, {254, 114},
    {254, 118}, {254, 121}, {254, 124}};

TEST(Colour, FireGivesTheSameColoursOnEverySystem)
{
    maxIterations = 1000;
    for (int m = 0; m < 255; ++m)
        EXPECT_EQ(Text(ColourOf(m, 5)), Text({fireRedGreen[m][0], fireRedGreen[m][1], Uint8(m + 16)})) << "m " << m;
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
