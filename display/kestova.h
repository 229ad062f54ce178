// Kestova: the small game library Brelvane runs on. It opens the window, hands out SDL 1.2 events
// (with a notification event of its own), keeps time, writes the log and draws pixels and boxes.
//
// Everything is reached through four global objects, each in a module of its own: Kestova
// (display/window.cpp: the window, its presentation and the events), ILogSystem (display/log.cpp,
// with the standard streams), ITimeSystem (display/time.cpp) and IPrimitives (display/primitives.cpp).
// Each module keeps its state file-static; the little that two of them share, the drawn flags and
// the notification's period, is in display/shared.h, which no other folder includes.
//
// Error convention, the same for every call: results follow SDL's habit. A call that returns int
// returns 0 on success and -1 on failure, except SetVideoMode and Update, which return nonzero on
// success (a window, an event). The reason for a failure is in SDL_GetError(). Nothing throws.
// The one failure that no call returns: once a window is open on X11, a lost connection to the X
// server (it ended, or was killed) ends the program with status 1 and a line on stderr.
//
// Threads: only the main thread may call Kestova's and SDL's video and event functions. PutPixelRGBA
// is the exception: it only writes memory, so workers may call it on a software surface, one at a
// time.
#pragma once

#include <SDL.h>

#include <string>

#include "platform/platform.h"

// The event type of the library's notification, and its user.code. Update raises it after drawing,
// at most at the rate given to ITimeSystem->SetRate (and now and then while idle), so that the
// program can bring its latest image to the screen.
constexpr Uint8 KESTOVA_NOTIFYEVENT = 30;
constexpr int KESTOVA_NOTIFYCODE = 1;

// The presentation hints Kestova_Main::Init sets in the environment, each only when the user has
// not: sdl12-compat presents through OpenGL by default, which under a software GL (no GPU) costs
// several times more per flip, and memory.
struct KestovaHint {
    const char* name;
    const char* value;
};
inline constexpr KestovaHint presentationHints[] = {
    {"SDL12COMPAT_OPENGL_SCALING", "0"},
    {"SDL_RENDER_DRIVER", "software"},
    {"SDL_FRAMEBUFFER_ACCELERATION", "0"},
};

class Kestova_Main {
  public:
    // Sets the presentationHints above, then SDL_Init. With no display named in the environment and no
    // SDL_VIDEODRIVER chosen, video is left out (-1), and SetVideoMode refuses the window.
    int Init(Uint32 sdlFlags);
    int SetVideoMode();                     // opens the window from the video settings below; 0: refused
    int Update(SDL_Event* event);           // next event in arrival order; 0 once none is pending
    void PumpEvents();                      // during long work: takes in SDL's events, at most every few ms
    int PushEvent(const SDL_Event& event);  // appends an event to the queue; unlike SDL's, it never fills
    void RenderNeeded(int needed);          // nonzero: bring the screen to the display at the next Update
    int Blit(SDL_Surface* src, SDL_Rect* srcRect, SDL_Surface* dst, SDL_Rect* dstRect);  // null rect: whole
    void FreeSurface(SDL_Surface*& surface);  // releases the surface and nulls the handle
    void Quit();                              // closes the window and shuts SDL down

    // Video settings, read by SetVideoMode.
    const char* videoTitle = "";  // window title
    Uint16 videoWidth = 640;      // window size in pixels
    Uint16 videoHeight = 480;
    Uint8 videoWindowed = 1;  // 1: a window; 0: full screen
    Uint8 videoSoftware = 1;  // 1: a software screen surface; 0: ask for a hardware one

    SDL_Surface* screen = nullptr;  // the window's surface while a video mode is set
};

class Kestova_ILogSystem {
  public:
    // Creates or empties the log and writes a header line: the title, then the date and time, then
    // any of the three texts that is not null. Messages up to fileLevel are written. A log that
    // cannot be opened, or later cannot be written (a full disk), is reported once on stderr, and
    // the program runs on without it. Nothing but the log's own lines reaches the log: a stdout or
    // stderr that is the log file itself is pointed at /dev/null, and a log that would take a
    // standard stream's number (one closed at start) moves above them.
    //
    // The messages between two calls of EndGroup (Kestova.Update makes one) form a group, such as
    // the three lines of a report. A group reaches the file when it ends, in one write at the file's
    // end (O_APPEND): other programs that write the same file, another viewer among them, neither
    // overwrite it nor come in the middle of it. A short write is continued, under a lock (flock)
    // that the other viewers of the file take for their groups as well. When a write fails, a
    // part of the group that did reach the file is taken off again, unless something was written
    // after it, so that the log ends with a whole group, never with part of one. Every message is
    // written at its group's end whatever its level, so flushLevel changes nothing. A group that
    // grows past 64 KiB is written then, as if it had ended.
    void Init(const char* fileName, Uint8 fileLevel, Uint8 flushLevel, const char* title, const char* text1,
              const char* text2, const char* text3);
    void Msg(Uint8 level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void EndGroup();  // writes the group's messages; the next ones start a new group
    ~Kestova_ILogSystem();

  private:
    void WriteGroup();       // the group to the file's end in one write, continued when short
    void GiveUp(int error);  // after a failed write: says why once, and closes the log
    AppendFile file;         // the log, opened for appending; its handle -1 when there is none
    char path[4096] = "";    // the log's name as given, for the warning when a write fails
    Uint8 fileLevel = 0;
    std::string group;  // the current group's messages, not yet written
};

class Kestova_ITimeSystem {
  public:
    void Init(int startMs);                            // the clock reads startMs now
    void SetRate(unsigned timer, unsigned perSecond);  // timer 0 paces the notification event
    int GetTimeNow();                                  // milliseconds; past INT_MAX it wraps to INT_MIN
};

// The milliseconds from the GetTimeNow reading startMs to the later one endMs, right even when the
// readings wrapped between them (a span under 24.8 days).
inline int GetTimeBetween(int startMs, int endMs)
{
    return int(Uint32(endMs) - Uint32(startMs));
}

class Kestova_IPrimitives {
  public:
    // Both clip to the surface's clip rectangle: a coordinate outside it writes nothing.
    // autoLock 1: the call locks the surface itself when SDL says it must be locked.
    void PutPixelRGBA(SDL_Surface* surface, Sint16 x, Sint16 y, Uint8 r, Uint8 g, Uint8 b, Uint8 a, Uint8 autoLock);
    // Fills the box between the two corners, both included; colour is a pixel value of the surface's format.
    void BoxColor(SDL_Surface* surface, Sint16 x1, Sint16 y1, Sint16 x2, Sint16 y2, Uint32 colour);
};

extern Kestova_Main Kestova;
extern Kestova_ILogSystem ILogSystem;
extern Kestova_ITimeSystem* ITimeSystem;
extern Kestova_IPrimitives* IPrimitives;
