// Start-up when the offscreen image cannot be made: a clear message, the library shut down, and no
// image to draw into.
#include <dlfcn.h>

#include "support.h"

// While set, SDL_CreateRGBSurface fails as if memory ran out, once the window is open: SDL makes
// surfaces of its own while it opens it.
static bool refuseSurfaces = false;

// Stands in for SDL's own, which the program's calls reach first: this test program defines it.
extern "C" SDL_Surface* SDL_CreateRGBSurface(Uint32 flags, int width, int height, int depth, Uint32 rmask, Uint32 gmask,
                                             Uint32 bmask, Uint32 amask)
{
    if (refuseSurfaces && Kestova.screen) {
        SDL_SetError("Out of memory");
        return nullptr;
    }
    using Create = SDL_Surface* (*)(Uint32, int, int, int, Uint32, Uint32, Uint32, Uint32);
    static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "SDL_CreateRGBSurface"));
    return create(flags, width, height, depth, rmask, gmask, bmask, amask);
}

using StartUpTest = ScratchDirTest;

TEST_F(StartUpTest, WithoutAnOffscreenImageItReportsAndShutsDown)
{
    refuseSurfaces = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartUp());
    const std::string errors = testing::internal::GetCapturedStderr();
    refuseSurfaces = false;
    EXPECT_EQ(errors, std::string(program_invocation_short_name) +
                          ": cannot create the 1024x768 offscreen image: Out of memory\n");
    EXPECT_EQ(offscreenSurface, nullptr);
    EXPECT_EQ(Kestova.screen, nullptr);  // the library is shut down

    // And a start after that, with memory to spare, works.
    ASSERT_TRUE(StartUp()) << SDL_GetError();
    EXPECT_NE(offscreenSurface, nullptr);
    ShutDown();
}
