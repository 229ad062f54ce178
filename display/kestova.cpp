// Kestova over SDL 1.2: the window and its presentation, the event queue with the notification
// event, the clock, the log file and the two drawing primitives.
#include "display/kestova.h"
#include "launcher/launcher.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A group of log messages grows to this size at most before it is written, so that a program that
// never ends one still has its messages written, and its memory bounded.
static const size_t maxGroupBytes = 64 * 1024;

// How long a write to the log waits for the lock that another viewer of the same file holds: a
// viewer stopped while it held the lock (a debugger, a suspended job) must not stop this one,
// which then writes without it.
static const int lockTries = 1000;
static const useconds_t lockRetryUs = 1000;

static const char noDisplayReason[] = "no display to open it on (is DISPLAY set?)";

// ---------------------------------------------------------------------------------------------
// Globals

Kestova_Main Kestova;
Kestova_ILogSystem ILogSystem;

static Kestova_ITimeSystem timeSystem;
static Kestova_IPrimitives primitives;
Kestova_ITimeSystem* ITimeSystem = &timeSystem;
Kestova_IPrimitives* IPrimitives = &primitives;

// The library's own state. Main thread only, but for the two drawn flags, which PutPixelRGBA also
// sets from workers; they call it one at a time.
static struct {
    std::deque<SDL_Event> queue;      // events not yet handed out, oldest first
    bool presentRequested = false;    // RenderNeeded was called since the last Update
    bool drawnSinceFlip = true;       // the screen may differ from what the display shows
    bool drawnSinceNotice = true;     // something was drawn since the last notification
    bool idle = false;                // the last Update returned 0
    Uint32 lastNoticeMs = 0;          // SDL ticks at the last notification
    Uint32 lastPumpMs = 0;            // SDL ticks when SDL's events were last taken
    Uint32 noticePeriodMs = 50;       // shortest time between two notifications
    Uint32 clockOffsetMs = 0;         // GetTimeNow minus SDL's ticks, modulo 2^32
    bool driverChosenByUser = false;  // SDL_VIDEODRIVER was set when Init ran
    char initError[256] = "";         // why SDL_Init failed, if it did
} lib;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Marks that a drawing call may have changed what the screen should show.
static void MarkDrawn()
{
    lib.drawnSinceFlip = true;
    lib.drawnSinceNotice = true;
}

// Milliseconds until the notification is due; 0 when it is due now.
static Uint32 TimeToNotice(Uint32 now)
{
    const Uint32 period = lib.drawnSinceNotice ? lib.noticePeriodMs : idleNoticePeriodMs;
    const Uint32 elapsed = now - lib.lastNoticeMs;
    return elapsed >= period ? 0 : period - elapsed;
}

static bool NoticeDue(Uint32 now)
{
    return TimeToNotice(now) == 0;
}

// Moves SDL's pending events into the library's queue, which has no size limit.
static void TakeSdlEvents()
{
    lib.lastPumpMs = SDL_GetTicks();
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        // The window system lost part of the window's picture: it must be presented again.
        if (event.type == SDL_VIDEOEXPOSE) MarkDrawn();
        lib.queue.push_back(event);
    }
}

// Brings the screen surface to the display, unless it holds nothing new: a flip costs milliseconds.
static void PresentScreen()
{
    lib.presentRequested = false;
    if (!lib.drawnSinceFlip || !Kestova.screen) return;
    SDL_Flip(Kestova.screen);
    lib.drawnSinceFlip = false;
}

// X11 clients find their server through DISPLAY and Wayland clients through WAYLAND_DISPLAY; an
// empty value names none.
static bool HasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// Tells whether SDL may look for a window at all: on a display named in the environment, or on a
// driver the user named. Anything else is a fallback of SDL's own, and classic SDL 1.2 falls back
// on drivers that draw into the terminal (libcaca, aalib) or take the console over (fbcon), some
// as soon as its video starts.
static bool MayOpenWindow()
{
    return lib.driverChosenByUser || HasDisplay();
}

// Tells whether SDL, with no display to use, fell back on a driver that shows nothing. A user who
// chose that driver by name gets it.
static bool IsHiddenFallbackDriver()
{
    if (lib.driverChosenByUser) return false;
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

// Xlib's hooks for a lost connection, reached at run time: SDL loads Xlib itself, and only when it
// opens a window on X11. A Display is only passed through, so it needs no type of its own here.
using XIOErrorHandler = int (*)(void* display);
static const char* (*xDisplayString)(void* display) = nullptr;

// Xlib calls this when the connection to the X server breaks (the server ended, or was killed),
// and would end the program with a message of its own unless the handler does. The exit status
// stays Xlib's: 1.
static int ExitOnDisplayLost(void* display)
{
    // An exit handler that touches the display again would come back here.
    static bool exiting = false;
    if (exiting) _exit(1);
    exiting = true;
    const char* name = xDisplayString && display ? xDisplayString(display) : nullptr;
    fprintf(stderr, "%s: lost the connection to the display %s\n", program_invocation_short_name,
            name && *name ? name : "(unknown)");
    exit(1);
}

// Puts ExitOnDisplayLost in Xlib's place, if SDL opened the window through Xlib.
static void CatchDisplayLoss()
{
    void* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (!x11) return;  // another video driver: Wayland, or one without a window
    // The handle stays open, so that the functions stay loaded should SDL close its own.
    const auto setHandler = reinterpret_cast<XIOErrorHandler (*)(XIOErrorHandler)>(dlsym(x11, "XSetIOErrorHandler"));
    xDisplayString = reinterpret_cast<const char* (*)(void*)>(dlsym(x11, "XDisplayString"));
    if (setHandler) setHandler(ExitOnDisplayLost);
}

// Says something on stderr in one write. A stderr that is closed, full, or a pipe with no reader
// must not stop the program, so whatever the write gives is ignored.
static void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Warn(const char* format, ...)
{
    char text[4096 + 512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length <= 0) return;
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, std::min(size_t(length), sizeof text - 1));
}

// Keeps whatever the program and its libraries write on stdout and stderr out of the log, and
// returns the log's descriptor. A log that took a standard stream's number (the stream was closed
// at start) moves above them; a stream that is the log file itself (2>>Brelvane.log) is pointed at
// /dev/null: what it says would land between the reports.
static int KeepStreamsOutOf(int log)
{
    if (log <= STDERR_FILENO) {
        const int moved = fcntl(log, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return log;
        ReopenStandardStream(log);
        log = moved;
    }
    struct stat logFile;
    if (fstat(log, &logFile) != 0) return log;
    for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat streamFile;
        if (fstat(stream, &streamFile) == 0 && streamFile.st_dev == logFile.st_dev &&
            streamFile.st_ino == logFile.st_ino)
            ReopenStandardStream(stream);
    }
    return log;
}

// Takes the log's lock, waiting a little while another viewer of the same file holds it; false
// when it is not taken.
static bool LockLog(int log)
{
    for (int tries = 0; tries < lockTries; ++tries) {
        if (flock(log, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;  // a file that takes no locks
        usleep(lockRetryUs);
    }
    return false;
}

// Takes the part of a group that a failed write left at the log's end off again, but only while
// nothing follows it: lines after it would be another program's.
static void TakeOffPartialGroup(int log, size_t written)
{
    const off_t end = lseek(log, 0, SEEK_CUR);  // after an appending write: the end of what it wrote
    struct stat file;
    if (end < off_t(written) || fstat(log, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size != end) return;
    [[maybe_unused]] const int cut = ftruncate(log, end - off_t(written));
}

// Packs a colour into a 32-bit pixel of the given format, as SDL_MapRGBA would. Inlined by force:
// clang would call it once for every pixel.
static inline __attribute__((always_inline)) Uint32 PackPixel32(const SDL_PixelFormat* f, Uint8 r, Uint8 g, Uint8 b,
                                                                Uint8 a)
{
    return (Uint32(r >> f->Rloss) << f->Rshift) | (Uint32(g >> f->Gloss) << f->Gshift) |
           (Uint32(b >> f->Bloss) << f->Bshift) | ((Uint32(a >> f->Aloss) << f->Ashift) & f->Amask);
}

// 16- and 32-bit pixels are native integers, but a 24-bit one has no integer type: its bytes go
// in SDL's byte order, the most significant first on a big-endian machine.
static void StorePixel(Uint8* p, int bytesPerPixel, Uint32 pixel)
{
    switch (bytesPerPixel) {
    case 1: *p = Uint8(pixel); break;
    case 2: {
        const Uint16 pixel16 = Uint16(pixel);
        memcpy(p, &pixel16, 2);
        break;
    }
    case 3:
        if (SDL_BYTEORDER == SDL_BIG_ENDIAN) {
            p[0] = Uint8(pixel >> 16), p[1] = Uint8(pixel >> 8), p[2] = Uint8(pixel);
        } else {
            p[0] = Uint8(pixel), p[1] = Uint8(pixel >> 8), p[2] = Uint8(pixel >> 16);
        }
        break;
    default: memcpy(p, &pixel, 4); break;
    }
}

// ---------------------------------------------------------------------------------------------
// Kestova_Main

int Kestova_Main::Init(Uint32 sdlFlags)
{
    for (const KestovaHint& hint : presentationHints) setenv(hint.name, hint.value, 0);  // the user's own choice wins

    const char* chosen = getenv("SDL_VIDEODRIVER");
    lib.driverChosenByUser = chosen && *chosen;
    if ((sdlFlags & SDL_INIT_VIDEO) && !MayOpenWindow()) {
        // Video is left out, and SetVideoMode refuses the window; the rest still starts.
        if (SDL_Init(sdlFlags & ~SDL_INIT_VIDEO) == 0) SDL_SetError("%s", noDisplayReason);
        snprintf(lib.initError, sizeof lib.initError, "%s", SDL_GetError());
        return -1;
    }
    // Without a Wayland display or a runtime directory Wayland cannot connect, and libwayland would
    // say so on stderr unasked: SDL goes straight to X11 instead, for this call only.
    const bool onlyX11 = !lib.driverChosenByUser && !getenv("WAYLAND_DISPLAY") && !getenv("XDG_RUNTIME_DIR");
    if (onlyX11) setenv("SDL_VIDEODRIVER", "x11", 1);
    const int result = SDL_Init(sdlFlags);
    snprintf(lib.initError, sizeof lib.initError, "%s", result < 0 ? SDL_GetError() : "");
    if (onlyX11) unsetenv("SDL_VIDEODRIVER");
    return result;
}

#include "display/icon_pixels.inc"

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

int Kestova_Main::SetVideoMode()
{
    // Without a display Init leaves video out, and nothing of SDL's video may be touched.
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return RefuseVideoMode(lib.initError);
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
    MarkDrawn();
    return 1;
}

int Kestova_Main::Update(SDL_Event* event)
{
    // The program's messages so far, such as the report of the render that has just ended, are
    // whole: they are written now, as one group, and the next ones begin a group of their own.
    ILogSystem.EndGroup();
    if (lib.presentRequested) PresentScreen();
    TakeSdlEvents();

    Uint32 now = SDL_GetTicks();
    if (lib.idle && lib.queue.empty() && !NoticeDue(now)) {
        // Called again right after reporting an empty queue: the caller is idling, so wait a little.
        SDL_Delay(std::min(idleSliceMs, TimeToNotice(now)));
        TakeSdlEvents();
        now = SDL_GetTicks();
    }

    if (!lib.queue.empty()) {
        *event = lib.queue.front();
        lib.queue.pop_front();
        lib.idle = false;
        return 1;
    }
    if (NoticeDue(now)) {
        memset(event, 0, sizeof *event);
        event->user.type = KESTOVA_NOTIFYEVENT;
        event->user.code = 1;
        lib.lastNoticeMs = now;
        lib.drawnSinceNotice = false;
        lib.idle = false;
        return 1;
    }
    lib.idle = true;
    return 0;
}

void Kestova_Main::PumpEvents()
{
    if (SDL_GetTicks() - lib.lastPumpMs >= pumpPeriodMs) TakeSdlEvents();
}

int Kestova_Main::PushEvent(const SDL_Event& event)
{
    TakeSdlEvents();  // so that the new event queues up behind the ones already waiting in SDL
    lib.queue.push_back(event);
    return 0;
}

void Kestova_Main::RenderNeeded(int needed)
{
    if (needed) lib.presentRequested = true;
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
    lib.queue.clear();
    lib.presentRequested = false;
    lib.idle = false;
    MarkDrawn();
}

// ---------------------------------------------------------------------------------------------
// Kestova_ILogSystem

void Kestova_ILogSystem::Init(const char* fileName, Uint8 fileLevelIn, Uint8, const char* title, const char* text1,
                              const char* text2, const char* text3)
{
    if (fd >= 0) close(fd);
    fileLevel = fileLevelIn;
    snprintf(path, sizeof path, "%s", fileName);
    group.clear();
    // Emptied at start, as ever; from then on every write goes to the file's end, wherever another
    // program that shares the file has taken it meanwhile.
    fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int error = errno;
        Warn("%s: cannot open the log file %s: %s; running without a log\n", program_invocation_short_name, fileName,
             strerror(error));
        return;
    }
    fd = KeepStreamsOutOf(fd);
    char stamp[32] = "date unknown";  // a clock beyond what the calendar can say, or no time zone data
    const time_t now = time(nullptr);
    if (const struct tm* local = localtime(&now)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    group = std::string(title ? title : "") + " - " + stamp;
    for (const char* text : {text1, text2, text3})
        if (text) group += std::string(" - ") + text;
    group += '\n';
    WriteGroup();
}

void Kestova_ILogSystem::Msg(Uint8 level, const char* format, ...)
{
    if (fd < 0 || level > fileLevel) return;
    va_list args;
    va_start(args, format);
    char text[512];
    va_list again;
    va_copy(again, args);
    const int length = vsnprintf(text, sizeof text, format, args);
    if (length >= 0 && size_t(length) < sizeof text)
        group.append(text, size_t(length));
    else if (length >= 0) {
        const size_t start = group.size();
        group.resize(start + size_t(length) + 1);
        vsnprintf(&group[start], size_t(length) + 1, format, again);
        group.resize(start + size_t(length));
    }
    va_end(again);
    va_end(args);
    if (group.size() > maxGroupBytes) WriteGroup();
}

void Kestova_ILogSystem::EndGroup()
{
    if (fd >= 0 && !group.empty()) WriteGroup();
}

void Kestova_ILogSystem::WriteGroup()
{
    // Other viewers of the same file take the lock too: none appends between the parts of a short
    // write, and none while a failed group is being taken off again.
    const bool locked = LockLog(fd);
    size_t done = 0;
    int error = 0;
    while (done < group.size()) {
        const ssize_t n = write(fd, group.data() + done, group.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            error = n < 0 ? errno : ENOSPC;  // nothing written, and no reason given: the disk took nothing
            break;
        }
    }
    if (error && done > 0) TakeOffPartialGroup(fd, done);
    if (locked) flock(fd, LOCK_UN);
    group.clear();
    if (error) GiveUp(error);
}

// Gives the log up after a failed write, saying why once. A full disk stays full, so the program
// runs on as it does when the log cannot be opened.
void Kestova_ILogSystem::GiveUp(int error)
{
    Warn("%s: cannot write the log file %s: %s\n", program_invocation_short_name, path, strerror(error));
    close(fd);
    fd = -1;
    group.clear();
}

Kestova_ILogSystem::~Kestova_ILogSystem()
{
    EndGroup();
    if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------------------------------------
// Kestova_ITimeSystem

void Kestova_ITimeSystem::Init(int startMs)
{
    // In unsigned arithmetic, which wraps where SDL's clock does: past 2^31 ms (24.8 days) an int
    // would overflow.
    lib.clockOffsetMs = Uint32(startMs) - SDL_GetTicks();
}

void Kestova_ITimeSystem::SetRate(unsigned timer, unsigned perSecond)
{
    if (timer != 0) return;  // the notification is the only timed thing the library has
    lib.noticePeriodMs = 1000 / std::max(1u, std::min(perSecond, 1000u));
}

int Kestova_ITimeSystem::GetTimeNow()
{
    return int(SDL_GetTicks() + lib.clockOffsetMs);  // converted once, from the sum taken modulo 2^32
}

// ---------------------------------------------------------------------------------------------
// Kestova_IPrimitives

void Kestova_IPrimitives::PutPixelRGBA(SDL_Surface* surface, Sint16 x, Sint16 y, Uint8 r, Uint8 g, Uint8 b, Uint8 a,
                                       Uint8 autoLock)
{
    if (!surface) return;
    const SDL_Rect& clip = surface->clip_rect;
    if (x < clip.x || y < clip.y || x >= clip.x + clip.w || y >= clip.y + clip.h) return;

    const bool lock = autoLock && SDL_MUSTLOCK(surface);
    if (lock && SDL_LockSurface(surface) < 0) return;
    const SDL_PixelFormat* format = surface->format;
    Uint8* p = static_cast<Uint8*>(surface->pixels) + y * surface->pitch + x * format->BytesPerPixel;
    // The common case is written directly: it runs once for every pixel of every image.
    if (format->BytesPerPixel == 4) {
        const Uint32 pixel = PackPixel32(format, r, g, b, a);
        memcpy(p, &pixel, 4);
    } else
        StorePixel(p, format->BytesPerPixel, SDL_MapRGBA(surface->format, r, g, b, a));
    if (lock) SDL_UnlockSurface(surface);
    MarkDrawn();
}

void Kestova_IPrimitives::BoxColor(SDL_Surface* surface, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint32 colour)
{
    if (!surface) return;
    // Clipped here, in int, because SDL_Rect's 16-bit width cannot hold every box.
    const SDL_Rect& clip = surface->clip_rect;
    const int left = std::max<int>(std::min(x1, x2), clip.x);
    const int top = std::max<int>(std::min(y1, y2), clip.y);
    const int right = std::min<int>(std::max(x1, x2), clip.x + clip.w - 1);
    const int bottom = std::min<int>(std::max(y1, y2), clip.y + clip.h - 1);
    if (left > right || top > bottom) return;

    SDL_Rect box = {Sint16(left), Sint16(top), Uint16(right - left + 1), Uint16(bottom - top + 1)};
    SDL_FillRect(surface, &box, colour);
    MarkDrawn();
}
