// Shared by the tests: a scratch directory per test, file reading, and a viewer started on SDL's
// dummy video driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"

// Reads a whole file; empty if it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the occurrences of a piece of text.
inline int CountOf(const std::string& text, const std::string& piece)
{
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// Runs the test in a fresh directory of its own, so that its Brelvane.log is its own too.
class ScratchDirTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/brelvane-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override
    {
        if (chdir("/") == 0) system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

// A started viewer, as main leaves it before its loop, in the start view with a limit of 1000.
class ViewerTest : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        ResetView();
        maxIterations = 1000;
        escapedPixels = 0;
        ASSERT_TRUE(StartUp()) << SDL_GetError();
    }
    void TearDown() override
    {
        ShutDown();
        ScratchDirTest::TearDown();
    }

    // The pixel at (x, y) of a 32-bit surface.
    static Uint32 PixelAt(SDL_Surface* surface, int x, int y)
    {
        return static_cast<Uint32*>(surface->pixels)[y * surface->pitch / 4 + x];
    }

    // Queues an event behind those already waiting.
    static void Push(SDL_Event event)
    {
        Kestova.PushEvent(event);
    }
    static SDL_Event Key(SDLKey key)
    {
        SDL_Event event = {};
        event.type = SDL_KEYDOWN;
        event.key.keysym.sym = key;
        return event;
    }
    static SDL_Event Quit()
    {
        SDL_Event event = {};
        event.type = SDL_QUIT;
        return event;
    }
};
