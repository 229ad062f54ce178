// Start-up when the offscreen image cannot be made: a clear message, the library shut down, and no
// image to draw into. And start-up with no display: SDL's video is never started.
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

// What the program asked of SDL's video.
static int videoInits = 0, videoModes = 0;

extern "C" int SDL_Init(Uint32 flags)
{
    if (flags & SDL_INIT_VIDEO) ++videoInits;
    static const auto init = reinterpret_cast<int (*)(Uint32)>(dlsym(RTLD_NEXT, "SDL_Init"));
    return init(flags);
}

extern "C" SDL_Surface* SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags)
{
    ++videoModes;
    using SetMode = SDL_Surface* (*)(int, int, int, Uint32);
    static const SetMode setMode = reinterpret_cast<SetMode>(dlsym(RTLD_NEXT, "SDL_SetVideoMode"));
    return setMode(width, height, bpp, flags);
}

using StartUpTest = ScratchDirTest;

// Another SDL 1.2 than the one at hand may fall back, with no display, on a driver that draws into
// the terminal, and may start it with its video. Only a driver the user names is used then.
TEST_F(StartUpTest, WithoutADisplaySdlsVideoIsNeverStartedUnlessADriverIsNamed)
{
    struct {
        const char* what;
        const char* display;  // DISPLAY and WAYLAND_DISPLAY; null: unset
        const char* driver;   // SDL_VIDEODRIVER; null: unset
        bool opens;
    } cases[] = {
        {"nothing set", nullptr, nullptr, false},
        {"everything set empty", "", "", false},
        {"a driver named", nullptr, "dummy", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) c.display ? setenv(name, c.display, 1) : unsetenv(name);
        c.driver ? setenv("SDL_VIDEODRIVER", c.driver, 1) : unsetenv("SDL_VIDEODRIVER");
        videoInits = videoModes = 0;
        testing::internal::CaptureStderr();
        const bool started = StartUp();
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, c.opens);
        EXPECT_EQ(videoInits, c.opens ? 1 : 0);
        EXPECT_EQ(videoModes, c.opens ? 1 : 0);
        if (started) {
            EXPECT_EQ(errors, "");
            ShutDown();
        } else
            EXPECT_EQ(errors, std::string(program_invocation_short_name) +
                                  ": cannot open a 1024x768 window: no display to open it on (is DISPLAY set?)\n");
    }
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

// Without a display, and without a driver chosen by name, start-up fails loudly and leaves nothing open.
TEST_F(StartUpTest, RefusesToRunWithoutADisplay)
{
    unsetenv("SDL_VIDEODRIVER");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(StartUp());
    const std::string errors = testing::internal::GetCapturedStderr();
    // SDL's own probes may print before it; the program's line is one of its own.
    const std::string line = std::string(program_invocation_short_name) + ": cannot open a 1024x768 window: ";
    EXPECT_TRUE(errors.rfind(line, 0) == 0 || errors.find("\n" + line) != std::string::npos) << errors;
    EXPECT_EQ(Kestova.screen, nullptr);
    EXPECT_EQ(offscreenSurface, nullptr);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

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
