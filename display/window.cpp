// Kestova_Main: the window and its presentation, and the event queue with the notification event.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <unistd.h>

// Each system's own headers: Windows's window handle, and the run-time look-up of Xlib on Linux.
#ifdef _WIN32
#include <SDL_syswm.h>
#else
#include <dlfcn.h>
#endif

#include "display/kestova.h"
#include "display/shared.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// How long Update may sleep in one call when nothing is pending. Short enough that input feels
// immediate, long enough that an idle viewer costs next to nothing.
static const Uint32 idleSliceMs = 25;

// While nothing is drawn the notification is raised only this often: it has nothing new to show.
static const Uint32 idleNoticePeriodMs = 1000;

// During long work SDL's events are taken into the library's queue at most this often. SDL's own
// queue holds 128 events: that many would have to come within this time to overflow it, and a
// look at SDL's queue costs microseconds, next to nothing at this rate.
static const Uint32 pumpPeriodMs = 5;

static const char noDisplayReason[] = "no display to open it on (is DISPLAY set?)";

// ---------------------------------------------------------------------------------------------
// Types

// Xlib's hook for a lost connection, reached at run time: SDL loads Xlib itself, and only when it
// opens a window on X11. A Display is only passed through, so it needs no type of its own here.
using XIOErrorHandler = int (*)(void* display);

// ---------------------------------------------------------------------------------------------
// Globals

Kestova_Main Kestova;

DrawnFlags kestovaDrawn;
Uint32 kestovaNoticePeriodMs = 50;

// The window's and the queue's state; main thread only.
static struct {
    std::deque<SDL_Event> queue;      // events not yet handed out, oldest first
    bool presentRequested = false;    // RenderNeeded was called since the last Update
    bool idle = false;                // the last Update returned 0
    Uint32 lastNoticeMs = 0;          // SDL ticks at the last notification
    Uint32 lastPumpMs = 0;            // SDL ticks when SDL's events were last taken
    bool driverChosenByUser = false;  // SDL_VIDEODRIVER was set when Init ran
    char initError[256] = "";         // why SDL_Init failed, if it did
} window;

static const char* (*xDisplayString)(void* display) = nullptr;  // Xlib's, once a window is open on X11

#include "display/icon_pixels.inc"

// ---------------------------------------------------------------------------------------------
// Internal functions

// Milliseconds until the notification is due; 0 when it is due now.
static Uint32 TimeToNotice(Uint32 now)
{
    const Uint32 period = kestovaDrawn.sinceNotice ? kestovaNoticePeriodMs : idleNoticePeriodMs;
    const Uint32 elapsed = now - window.lastNoticeMs;
    return elapsed >= period ? 0 : period - elapsed;
}

static bool NoticeDue(Uint32 now)
{
    return TimeToNotice(now) == 0;
}

// Moves SDL's pending events into the library's queue, which has no size limit.
static void TakeSdlEvents()
{
    window.lastPumpMs = SDL_GetTicks();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        // The window system lost part of the window's picture: it must be presented again.
        if (event.type == SDL_VIDEOEXPOSE) MarkDrawn();
        window.queue.push_back(event);
    }
}

// Brings the screen surface to the display when RenderNeeded asked for it, unless it holds nothing
// new: a flip costs milliseconds.
static void PresentIfRequested()
{
    if (!window.presentRequested) return;
    window.presentRequested = false;
    if (!kestovaDrawn.sinceFlip || !Kestova.screen) return;
    SDL_Flip(Kestova.screen);
    kestovaDrawn.sinceFlip = false;
}

// When Update is called again right after it reported an empty queue, and nothing has come in
// since, its caller is idling: it waits a little, never past the notification, and takes in what
// came meanwhile. Returns SDL's ticks.
static Uint32 WaitWhileIdle()
{
    const Uint32 now = SDL_GetTicks();
    if (!window.idle || !window.queue.empty() || NoticeDue(now)) return now;
    SDL_Delay(std::min(idleSliceMs, TimeToNotice(now)));
    TakeSdlEvents();
    return SDL_GetTicks();
}

// Hands out the oldest event of the library's queue; false when it is empty.
static bool HandOutQueuedEvent(SDL_Event* event)
{
    if (window.queue.empty()) return false;
    *event = window.queue.front();
    window.queue.pop_front();
    return true;
}

// Gives out the notification when it is due, so that the program brings its latest image to the
// screen; false when it is not due.
static bool RaiseNotification(SDL_Event* event, Uint32 now)
{
    if (!NoticeDue(now)) return false;
    memset(event, 0, sizeof *event);
    event->user.type = KESTOVA_NOTIFYEVENT;
    event->user.code = KESTOVA_NOTIFYCODE;
    window.lastNoticeMs = now;
    kestovaDrawn.sinceNotice = false;
    return true;
}

// X11 clients find their server through DISPLAY and Wayland clients through WAYLAND_DISPLAY; an
// empty value names none. Windows has its desktop, and no such variable.
static bool HasDisplay()
{
#ifdef _WIN32
    return true;
#else
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv(name);
        if (value && *value) return true;
    }
    return false;
#endif
}

// Tells whether SDL may look for a window at all: on a display named in the environment, or on a
// driver the user named. Anything else is a fallback of SDL's own, and classic SDL 1.2 falls back
// on drivers that draw into the terminal (libcaca, aalib) or take the console over (fbcon), some
// as soon as its video starts.
static bool MayOpenWindow()
{
    return window.driverChosenByUser || HasDisplay();
}

// Tells whether SDL, with no display to use, fell back on a driver that shows nothing. A user who
// chose that driver by name gets it.
static bool IsHiddenFallbackDriver()
{
    if (window.driverChosenByUser) return false;
    char name[32];
    if (!SDL_VideoDriverName(name, sizeof name)) return false;
    return strcmp(name, "offscreen") == 0 || strcmp(name, "dummy") == 0;
}

// Refuses the video mode, saying why. Without a display SDL's own reason would only puzzle.
static int RefuseVideoMode(const char* reason)
{
    char copy[256];
    snprintf(copy, sizeof copy, "%s", reason);
    if (!MayOpenWindow())
        SDL_SetError("%s", noDisplayReason);
    else
        SDL_SetError("%s", *copy ? copy : "SDL gave no reason");
    return 0;
}

// Xlib calls this when the connection to the X server breaks (the server ended, or was killed),
// and would end the program with a message of its own unless the handler does. The exit status
// stays Xlib's: 1. Windows's window has no connection to lose, and nothing there calls it.
[[maybe_unused]] static int ExitOnDisplayLost(void* display)
{
    // An exit handler that touches the display again would come back here.
    static bool exiting = false;
    if (exiting) _exit(1);
    exiting = true;
    const char* name = xDisplayString && display ? xDisplayString(display) : nullptr;
    fprintf(stderr, "%s: lost the connection to the display %s\n", ProgramName(), name && *name ? name : "(unknown)");
    exit(1);
}

// Without a Wayland display or a runtime directory Wayland cannot connect, and libwayland would say
// so on stderr unasked: SDL goes straight to X11 instead. Windows's SDL has its own one driver.
static bool OnlyX11CanConnect()
{
#ifdef _WIN32
    return false;
#else
    return !getenv("WAYLAND_DISPLAY") && !getenv("XDG_RUNTIME_DIR");
#endif
}

// Puts ExitOnDisplayLost in Xlib's place, if SDL opened the window through Xlib. Windows's window
// has no connection to lose.
static void CatchDisplayLoss()
{
#ifndef _WIN32
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11) return;  // another video driver: Wayland, or one without a window
    // The handle stays open, so that the functions stay loaded should SDL close its own.
    const auto setHandler = reinterpret_cast<XIOErrorHandler (*)(XIOErrorHandler)>(dlsym(x11, "XSetIOErrorHandler"));
    xDisplayString = reinterpret_cast<const char* (*)(void*)>(dlsym(x11, "XDisplayString"));
    if (setHandler) setHandler(ExitOnDisplayLost);
#endif
}

// The window's own handle, for the platform's calls that take one: Windows's HWND. Linux's calls
// take none, and X11's window is no pointer.
static void* NativeWindow()
{
#ifdef _WIN32
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    return SDL_GetWMInfo(&info) > 0 ? info.window : nullptr;
#else
    return nullptr;
#endif
}

// Gives the window the installed icons' artwork, for task bars and window switchers; SDL takes it
// only before the video mode. The surface is made once and kept: SDL 1.2 may hold on to it.
static void SetWindowIcon()
{
    static SDL_Surface* icon = nullptr;
    if (!icon) {
        // The pixels are bytes in the order red, green, blue, alpha, whatever the machine's byte order.
        const bool big = SDL_BYTEORDER == SDL_BIG_ENDIAN;
        icon = SDL_CreateRGBSurfaceFrom(const_cast<unsigned char*>(iconPixels), iconSide, iconSide, 32, iconSide * 4,
                                        big ? 0xff000000 : 0x000000ff, big ? 0x00ff0000 : 0x0000ff00,
                                        big ? 0x0000ff00 : 0x00ff0000, big ? 0x000000ff : 0xff000000);
    }
    // Without it the window still opens, with the window manager's own icon.
    if (icon) SDL_WM_SetIcon(icon, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Module functions

int Kestova_Main::Init(Uint32 sdlFlags)
{
    for (const KestovaHint& hint : presentationHints)
        if (!getenv(hint.name)) SetEnvironment(hint.name, hint.value);  // the user's own choice wins

    const char* chosen = getenv("SDL_VIDEODRIVER");
    window.driverChosenByUser = chosen && *chosen;
    if ((sdlFlags & SDL_INIT_VIDEO) && !MayOpenWindow()) {
        // Video is left out, and SetVideoMode refuses the window; the rest still starts.
        if (SDL_Init(sdlFlags & ~SDL_INIT_VIDEO) == 0) SDL_SetError("%s", noDisplayReason);
        snprintf(window.initError, sizeof window.initError, "%s", SDL_GetError());
        return -1;
    }
    const bool onlyX11 = !window.driverChosenByUser && OnlyX11CanConnect();
    if (onlyX11) SetEnvironment("SDL_VIDEODRIVER", "x11");
    const int result = SDL_Init(sdlFlags);
    snprintf(window.initError, sizeof window.initError, "%s", result < 0 ? SDL_GetError() : "");
    if (onlyX11) SetEnvironment("SDL_VIDEODRIVER", nullptr);
    return result;
}

int Kestova_Main::SetVideoMode()
{
    // Without a display Init leaves video out, and nothing of SDL's video may be touched.
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return RefuseVideoMode(window.initError);
    SDL_WM_SetCaption(videoTitle, videoTitle);
    SetWindowIcon();
    const Uint32 flags = (videoSoftware ? SDL_SWSURFACE : SDL_HWSURFACE) | (videoWindowed ? 0 : SDL_FULLSCREEN);
    SDL_ClearError();
    screen = SDL_SetVideoMode(videoWidth, videoHeight, 32, flags);
    if (!screen) return RefuseVideoMode(SDL_GetError());
    if (IsHiddenFallbackDriver()) {
        // Without this the program would run on with no window, and no way to close it.
        screen = nullptr;
        return RefuseVideoMode("SDL fell back to a driver that shows nothing");
    }
    CatchDisplayLoss();
    // A full screen has no frame, and its mode is the image's size.
    if (videoWindowed) KeepClientAreaOnEveryScale(NativeWindow(), videoWidth, videoHeight);
    MarkDrawn();
    return 1;
}

int Kestova_Main::Update(SDL_Event* event)
{
    // The program's messages so far, such as the report of the render that has just ended, are
    // whole: they are written now, as one group, and the next ones begin a group of their own.
    ILogSystem.EndGroup();
    PresentIfRequested();
    TakeSdlEvents();
    const Uint32 now = WaitWhileIdle();
    const bool handedOut = HandOutQueuedEvent(event) || RaiseNotification(event, now);
    window.idle = !handedOut;
    return handedOut ? 1 : 0;
}

void Kestova_Main::PumpEvents()
{
    if (SDL_GetTicks() - window.lastPumpMs >= pumpPeriodMs) TakeSdlEvents();
}

int Kestova_Main::PushEvent(const SDL_Event& event)
{
    TakeSdlEvents();  // so that the new event queues up behind the ones already waiting in SDL
    window.queue.push_back(event);
    return 0;
}

void Kestova_Main::RenderNeeded(int needed)
{
    if (needed) window.presentRequested = true;
}

int Kestova_Main::Blit(SDL_Surface* src, SDL_Rect* srcRect, SDL_Surface* dst, SDL_Rect* dstRect)
{
    if (!src || !dst) {
        SDL_SetError("Kestova.Blit: no surface");
        return -1;
    }
    // A presentation comes in the middle of long work: SDL's events are taken here as well, to keep
    // SDL's own queue, which holds 128 and drops the rest, from filling up.
    if (dst == screen) TakeSdlEvents();
    return SDL_BlitSurface(src, srcRect, dst, dstRect);
}

void Kestova_Main::FreeSurface(SDL_Surface*& surface)
{
    SDL_FreeSurface(surface);
    surface = nullptr;
}

void Kestova_Main::Quit()
{
    SDL_Quit();
    screen = nullptr;
    window.queue.clear();
    window.presentRequested = false;
    window.idle = false;
    MarkDrawn();
}