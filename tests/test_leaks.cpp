// Leaks: a start-up, a render and a shutdown, checked by LeakSanitizer in the sanitizer build.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support.h"

using LeakTest = ScratchDirTest;

#if defined(__SANITIZE_ADDRESS__)
// A block that only this hides from the leak checker: it holds the address XORed with a mask, so
// no word in memory points at the block. Shows that the checker is on and would see a leak.
static uintptr_t hiddenBlock;
static const uintptr_t hidingMask = uintptr_t(0x5a5a5a5a5a5a5a5aull);

__attribute__((noinline)) static void LoseABlock()
{
    hiddenBlock = reinterpret_cast<uintptr_t>(malloc(123457)) ^ hidingMask;
}

__attribute__((noinline)) static void FindTheBlockAgain()
{
    free(reinterpret_cast<void*>(hiddenBlock ^ hidingMask));
    hiddenBlock = 0;
}
#endif

TEST_F(LeakTest, StartUpRenderAndShutDownLeaveNothingBehind)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs the sanitizer build (-DBRELVANE_SANITIZE=ON)";
#else
    ResetView();
    maxIterations = 1000;
    ASSERT_TRUE(StartUp()) << SDL_GetError();
    LoopState state;
    Kestova.PushEvent(
        KeyEvent(SDL_KEYDOWN, SDLK_RIGHT));  // waits for the first render, then ends the loop with a change
    Kestova.PushEvent(KeyEvent(SDL_KEYDOWN, SDLK_ESCAPE));  // pending: quitting wins
    RunMainLoop(state);
    ShutDown();
    ASSERT_EQ(ReportsInLog().size(), 1u);
    EXPECT_EQ(offscreenSurface, nullptr);
    EXPECT_EQ(Kestova.screen, nullptr);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer's report is on stderr";

    fprintf(stderr, "The leak report that follows, if any, is the test's own deliberate one.\n");
    LoseABlock();
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0) << "the leak checker is off: it missed a deliberate leak";
    FindTheBlockAgain();
#endif
}
