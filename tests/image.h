// The window's pixels as the end-to-end tests see them: an image read from ImageMagick's PPM, the
// image a view must give, and how two images differ.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "colour/colour.h"
#include "fractal/fractal.h"

// An RGB image, 8 bits a component, rows top first.
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;

    Colour At(int x, int y) const
    {
        const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// A binary PPM of 8 bits a component ("import ... -depth 8 ppm:-"); an empty image when it is not one.
inline Image ImageFromPpm(const std::string& ppm)
{
    Image image;
    // "P6", width, height, maximum value, each followed by one white-space character, then the pixels.
    size_t at = 0;
    auto field = [&]() {
        while (at < ppm.size() && isspace(static_cast<unsigned char>(ppm[at]))) ++at;
        const size_t begin = at;
        while (at < ppm.size() && !isspace(static_cast<unsigned char>(ppm[at]))) ++at;
        return ppm.substr(begin, at - begin);
    };
    if (field() != "P6") return image;
    const int width = std::stoi(field()), height = std::stoi(field());
    if (field() != "255" || ppm.size() != at + 1 + size_t(width) * height * 3) return image;
    image.width = width;
    image.height = height;
    image.rgb.assign(ppm.begin() + long(at) + 1, ppm.end());
    return image;
}

// What the window must show for the current view and limit of this process: every pixel's count
// from the plain reference iteration, coloured by the colormap.
inline Image ExpectedImage(int colormapIndex, int* escaped = nullptr)
{
    Image image;
    image.width = imageWidth;
    image.height = imageHeight;
    image.rgb.reserve(size_t(imageWidth) * imageHeight * 3);
    int escapedCount = 0;
    for (int row = 0; row < imageHeight; ++row)
        for (int col = 0; col < imageWidth; ++col) {
            const int k = IteratePixel(col, row);
            escapedCount += k < maxIterations;
            const Colour colour = ColourOf(k, colormapIndex);
            image.rgb.insert(image.rgb.end(), {colour.r, colour.g, colour.b});
        }
    if (escaped) *escaped = escapedCount;
    return image;
}

// Empty when the images are equal; otherwise how many pixels differ, and the first few of them.
inline std::string Differences(const Image& shown, const Image& expected)
{
    if (shown.width != expected.width || shown.height != expected.height)
        return "the window shows " + std::to_string(shown.width) + "x" + std::to_string(shown.height) +
               " pixels, not " + std::to_string(expected.width) + "x" + std::to_string(expected.height);
    int count = 0;
    std::string first;
    for (int y = 0; y < shown.height; ++y)
        for (int x = 0; x < shown.width; ++x) {
            const Colour s = shown.At(x, y), e = expected.At(x, y);
            if (s.r == e.r && s.g == e.g && s.b == e.b) continue;
            if (++count > 5) continue;
            char text[96];
            snprintf(text, sizeof text, " (%d,%d) is (%d,%d,%d), not (%d,%d,%d);", x, y, s.r, s.g, s.b, e.r, e.g, e.b);
            first += text;
        }
    return count ? std::to_string(count) + " pixels differ:" + first : "";
}
