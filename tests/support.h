// Shared by the tests: a scratch directory per test, file reading, and a viewer started on SDL's
// dummy video driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "colour/colour.h"
#include "display/kestova.h"
#include "fractal/fractal.h"

extern char** environ;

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

// This process's environment less every variable whose "NAME=value" starts with one of the prefixes,
// for a program the test starts.
inline std::vector<std::string> EnvironmentWithout(std::initializer_list<const char*> prefixes)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool dropped = false;
        for (const char* prefix : prefixes) dropped |= text.rfind(prefix, 0) == 0;
        if (!dropped) environment.push_back(text);
    }
    return environment;
}

// Tells whether two views hold the same bits.
inline bool SameView(const ViewWindow& a, const ViewWindow& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Ends the loop with a window close once the log holds a number of reports; a quit queued with the
// events would win over the render the test waits for. If the reports never come, it quits after a
// generous while so that the test fails instead of hanging.
class QuitAfterReports {
  public:
    explicit QuitAfterReports(int reports)
        : watcher([reports] {
              for (int waited = 0; waited < 120000; waited += 5) {
                  if (CountOf(ReadFile("Brelvane.log"), "calculated in") >= reports) break;
                  SDL_Delay(5);
              }
              SDL_Event quit = {};
              quit.type = SDL_QUIT;
              SDL_PushEvent(&quit);  // SDL's own queue takes events from any thread
          })
    {
    }
    ~QuitAfterReports()
    {
        watcher.join();
    }

  private:
    std::thread watcher;
};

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
