// Shared by the tests: the start view's known figures, file reading, a child's environment, SDL
// events, a scratch directory per test, and a viewer started on SDL's dummy video driver.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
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
#include "report.h"

// ---------------------------------------------------------------------------------------------
// The start view, as the tests know it apart from the program, and what its render at the start
// limit of 1000 finds

constexpr double startXMin = -2.2, startXMax = 1.0, startYMin = -1.2;
constexpr double startYMax = 1.2000000000000004;  // as the aspect ratio gives it: 1.2, but for rounding
constexpr int startInSet = 154295;                // pixels of the set
constexpr int startEscaped = 632137;              // pixels that escape
static const char startInSetPercent[] = "19.62", startEscapedPercent[] = "80.38";  // as a report prints them
static const char startWindowText[] = "(-2.200,1.200i)(1.000,-1.200i)";            // as a report prints it

// Checks a report's pixel counts and shares against those of the start view.
inline void ExpectStartCounts(const Report& report)
{
    EXPECT_EQ(report.inSet, startInSet);
    EXPECT_EQ(report.inSetPercent, startInSetPercent);
    EXPECT_EQ(report.escaped, startEscaped);
    EXPECT_EQ(report.escapedPercent, startEscapedPercent);
}

// ---------------------------------------------------------------------------------------------
// Files and processes

// Reads a whole file; empty if it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole reports in the log of the test's working directory.
inline std::vector<Report> ReportsInLog()
{
    return ReadReports("Brelvane.log");
}

// Occurrences that do not overlap: "aaaa" holds "aa" twice.
inline int CountOf(const std::string& text, const std::string& piece)
{
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

#ifndef _WIN32
// For the tests that start programs with execve, which are Linux's.
extern char** environ;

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

// What execve takes as a program's environment: pointers into `environment`, which must outlive
// them, and a null pointer after the last.
inline std::vector<char*> EnvironmentPointers(std::vector<std::string>& environment)
{
    std::vector<char*> pointers;
    for (std::string& text : environment) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}
#endif

// ---------------------------------------------------------------------------------------------
// Views, pixels and events

// Tells whether two views hold the same bits.
inline bool SameView(const ViewWindow& a, const ViewWindow& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The pixel at (x, y) of a 32-bit surface.
inline Uint32 PixelAt(SDL_Surface* surface, int x, int y)
{
    return static_cast<Uint32*>(surface->pixels)[y * surface->pitch / 4 + x];
}

// Events as SDL gives them to the loop; every byte that the event does not set is 0.
inline SDL_Event KeyEvent(Uint8 type, SDLKey key)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.key.keysym.sym = key;
    return event;
}
inline SDL_Event ButtonEvent(Uint8 type, Uint8 button, Uint16 x, Uint16 y)
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = type;
    event.button.button = button;
    event.button.x = x;
    event.button.y = y;
    return event;
}
inline SDL_Event QuitEvent()
{
    SDL_Event event;
    std::memset(&event, 0, sizeof event);
    event.type = SDL_QUIT;
    return event;
}

// ---------------------------------------------------------------------------------------------
// Fixtures

// Ends the loop with a window close once the log holds a number of reports; a quit queued with the
// events would win over the render the test waits for. If the reports never come, it quits after a
// generous while so that the test fails instead of hanging.
class QuitAfterReports {
  public:
    explicit QuitAfterReports(int reports)
        : watcher([reports] {
              // Each look runs the report reader, a shell: often enough, and no busier.
              for (int waited = 0; waited < 120000; waited += 20) {
                  if (ReportsInLog().size() >= size_t(reports)) break;
                  SDL_Delay(20);
              }
              SDL_Event quit = QuitEvent();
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
        dir = NewScratchFolder("brelvane-test-");
        ASSERT_NE(dir, "");
        std::error_code error;
        std::filesystem::current_path(dir, error);
        ASSERT_FALSE(error) << dir << ": " << error.message();
    }
    void TearDown() override
    {
        // A folder in use as the working directory cannot be removed on Windows.
        std::error_code error;
        std::filesystem::current_path(std::filesystem::temp_directory_path(error), error);
        std::filesystem::remove_all(dir, error);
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

    // Queues an event behind those already waiting.
    static void Push(SDL_Event event)
    {
        Kestova.PushEvent(event);
    }
};
