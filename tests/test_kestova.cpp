// The library layer: pixel and box drawing, the log, the event queue and its notification, and the
// presentation hints.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>

#include "support.h"

// ---------------------------------------------------------------------------------------------
// Drawing

struct Format {
    const char* what;
    int bits;
    Uint32 r, g, b, a;
};

static const Format formats[] = {
    {"32-bit XRGB", 32, 0x00ff0000, 0x0000ff00, 0x000000ff, 0},
    {"32-bit ABGR", 32, 0x000000ff, 0x0000ff00, 0x00ff0000, 0xff000000},
    {"32-bit RGBA", 32, 0xff000000, 0x00ff0000, 0x0000ff00, 0x000000ff},
    {"24-bit RGB", 24, 0x00ff0000, 0x0000ff00, 0x000000ff, 0},
    {"16-bit RGB565", 16, 0xf800, 0x07e0, 0x001f, 0},
};

static Uint32 ReadPixel(SDL_Surface* s, int x, int y)
{
    Uint32 pixel = 0;
    std::memcpy(&pixel, static_cast<Uint8*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    return pixel;
}

TEST(Primitives, PutPixelWritesWhatSdlWouldMapInEveryFormat)
{
    for (const Format& f : formats) {
        SCOPED_TRACE(f.what);
        SDL_Surface* s = SDL_CreateRGBSurface(0, 8, 8, f.bits, f.r, f.g, f.b, f.a);
        ASSERT_NE(s, nullptr);
        const Uint8 colours[][4] = {{255, 127, 16, 255}, {1, 2, 3, 255}, {0, 0, 0, 255}, {200, 100, 50, 7}};
        for (int i = 0; i < 4; ++i) {
            const Uint8* c = colours[i];
            IPrimitives->PutPixelRGBA(s, Sint16(i), Sint16(i + 1), c[0], c[1], c[2], c[3], 1);
            const int bits = 8 * s->format->BytesPerPixel;
            const Uint32 mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
            EXPECT_EQ(ReadPixel(s, i, i + 1), SDL_MapRGBA(s->format, c[0], c[1], c[2], c[3]) & mask) << i;
        }
        EXPECT_EQ(ReadPixel(s, 7, 7), 0u);  // its neighbours untouched
        SDL_FreeSurface(s);
    }
}

TEST(Primitives, DrawingOutsideTheSurfaceWritesNothing)
{
    SDL_Surface* s = SDL_CreateRGBSurface(0, 6, 4, 32, 0xff0000, 0xff00, 0xff, 0);
    ASSERT_NE(s, nullptr);
    const int outside[][2] = {{-1, 0}, {0, -1}, {6, 0}, {0, 4}, {6, 4}, {-32768, -32768}, {32767, 32767}};
    for (const auto& p : outside) IPrimitives->PutPixelRGBA(s, Sint16(p[0]), Sint16(p[1]), 255, 255, 255, 255, 1);
    IPrimitives->BoxColor(s, 6, 0, 100, 100, 0xffffff);
    IPrimitives->BoxColor(s, -50, -50, -1, 3, 0xffffff);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) ASSERT_EQ(ReadPixel(s, x, y), 0u) << x << "," << y;

    SDL_Rect clip = {1, 1, 2, 2};  // the clip rectangle bounds drawing too
    SDL_SetClipRect(s, &clip);
    IPrimitives->PutPixelRGBA(s, 0, 0, 255, 255, 255, 255, 1);
    IPrimitives->PutPixelRGBA(s, 3, 3, 255, 255, 255, 255, 1);
    EXPECT_EQ(ReadPixel(s, 0, 0), 0u);
    EXPECT_EQ(ReadPixel(s, 3, 3), 0u);
    IPrimitives->PutPixelRGBA(s, 2, 2, 255, 255, 255, 255, 1);
    EXPECT_EQ(ReadPixel(s, 2, 2), 0xffffffu);
    SDL_FreeSurface(s);
}

TEST(Primitives, BoxFillsBothCornersAndClipsTheFarOne)
{
    SDL_Surface* s = SDL_CreateRGBSurface(0, 6, 4, 32, 0xff0000, 0xff00, 0xff, 0);
    ASSERT_NE(s, nullptr);
    IPrimitives->BoxColor(s, 4, 2, 1, 1, 0x123456);  // corners in either order, both included
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(ReadPixel(s, x, y), (x >= 1 && x <= 4 && y >= 1 && y <= 2) ? 0x123456u : 0u) << x << "," << y;

    IPrimitives->BoxColor(s, 0, 0, Sint16(s->w), Sint16(s->h), 0xabcdef);  // how the screen is cleared
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(ReadPixel(s, x, y), 0xabcdefu);
    SDL_FreeSurface(s);
}

// ---------------------------------------------------------------------------------------------
// Log

using LogTest = ScratchDirTest;

TEST_F(LogTest, HeaderThenMessagesUnchangedAndInTheFileOnceTheirGroupEnds)
{
    ASSERT_EQ(system("echo stale > test.log"), 0);
    Kestova_ILogSystem log;
    log.Init("test.log", 2, 2, "Title v1", nullptr, "extra", nullptr);
    log.Msg(2, "\n  %s %d %.2f%%\n", "value", 42, 12.345);
    log.Msg(3, "too verbose\n");
    EXPECT_EQ(CountOf(ReadFile("test.log"), "\n"), 1) << "a group is written only once it ends";
    log.EndGroup();
    const std::string text = ReadFile("test.log");  // read while the log is still open
    const size_t headerEnd = text.find('\n');
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_EQ(text.rfind("Title v1 - ", 0), 0u) << text;
    EXPECT_NE(text.substr(0, headerEnd).find(" - extra"), std::string::npos) << text;
    EXPECT_EQ(text.substr(headerEnd + 1), "\n  value 42 12.35%\n");
}

TEST_F(LogTest, UnwritableLogWarnsOnceAndTheProgramRunsOn)
{
    ASSERT_EQ(mkdir("Brelvane.log", 0755), 0);  // a directory cannot be opened as the log, even by root
    Kestova_ILogSystem log;
    testing::internal::CaptureStderr();
    log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
    log.Msg(2, "lost\n");
    log.Msg(2, "lost too\n");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(errors, "\n"), 1) << errors;
    EXPECT_NE(errors.find("Brelvane.log"), std::string::npos) << errors;
    EXPECT_NE(errors.find(strerror(EISDIR)), std::string::npos) << errors;
}

// The one line a failed write gives.
static std::string WriteWarning(int error)
{
    return std::string(program_invocation_short_name) + ": cannot write the log file Brelvane.log: " + strerror(error) +
           "\n";
}

TEST_F(LogTest, FullDiskWarnsOnceAndTheProgramRunsOn)
{
    ASSERT_EQ(symlink("/dev/full", "Brelvane.log"), 0);  // what a full disk does
    Kestova_ILogSystem log;
    testing::internal::CaptureStderr();
    log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
    for (int i = 0; i < 3; ++i) log.Msg(2, "report %d\n", i);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(ENOSPC));
}

// A disk that fills up while the program runs, here a file size limit that the second message
// passes: the log is given up from there on, even once there would be room again. The first
// message is a group of its own, as a report is once the loop calls Update after it.
TEST_F(LogTest, LogThatFillsUpLaterWarnsOnceAndWritesNoMore)
{
    rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limited = unlimited;
    limited.rlim_cur = 200;  // the header and the first message fit, and so does the warning's capture
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);  // past the limit a write fails instead of killing
    Kestova_ILogSystem log;
    testing::internal::CaptureStderr();
    log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    log.Msg(2, "first\n");
    log.EndGroup();
    log.Msg(2, "%s\n", std::string(300, 'x').c_str());
    log.EndGroup();
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, oldHandler);
    log.Msg(2, "later\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(EFBIG));
    const std::string text = ReadFile("Brelvane.log");
    EXPECT_NE(text.find("\nfirst\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("later"), std::string::npos) << text;
}

// Runs `body` with the process's file size limit `bytes` above the size `path` has now. Past the
// limit a write fails with EFBIG, as on a full disk, instead of raising SIGXFSZ, which would end
// the test.
template <typename Body> static void WithRoomFor(const char* path, size_t bytes, Body body)
{
    struct stat file;
    ASSERT_EQ(stat(path, &file), 0);
    rlimit unlimited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    rlimit limited = unlimited;
    limited.rlim_cur = rlim_t(file.st_size) + bytes;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    body();
    setrlimit(RLIMIT_FSIZE, &unlimited);
    signal(SIGXFSZ, oldHandler);
}

// A group of three messages on a disk with room for only part of it, wherever the room ends: the
// log ends with the group before, whole. The first group is of a message more verbose than the
// flush level, which waits in memory until the group ends.
TEST_F(LogTest, GroupThatDoesNotFitIsCutBackWholeWhereverTheDiskFillsUp)
{
    const char* messages[] = {"\n  one one\n", "  two two two\n", "  three\n"};
    const size_t one = strlen(messages[0]), two = strlen(messages[1]), all = one + two + strlen(messages[2]);
    // The title makes the file long enough for the warning's capture, which the limit bounds too.
    const std::string title(200, 'T');
    const size_t rooms[] = {0, 1, one - 1, one, one + 1, one + two, all - 1};
    for (size_t room : rooms) {
        SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(all) + " bytes");
        Kestova_ILogSystem log;
        log.Init("Brelvane.log", 3, 2, title.c_str(), nullptr, nullptr, nullptr);
        log.Msg(3, "\n  zero\n");
        log.EndGroup();
        const std::string before = ReadFile("Brelvane.log");
        ASSERT_EQ(before.substr(before.size() - 8), "\n  zero\n");
        testing::internal::CaptureStderr();
        WithRoomFor("Brelvane.log", room, [&] {
            for (const char* message : messages) log.Msg(2, "%s", message);
            log.EndGroup();
        });
        log.Msg(2, "later\n");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(EFBIG));
        EXPECT_EQ(ReadFile("Brelvane.log"), before);
    }
}

// Two viewers in one folder: the second empties the file at its start, and from then on each
// one's groups go to the file's end, whatever the other has written meanwhile.
TEST_F(LogTest, TwoLogsOfOneFileKeepEachOthersGroupsInTheOrderWritten)
{
    Kestova_ILogSystem first, second;
    first.Init("Brelvane.log", 2, 2, "first", nullptr, nullptr, nullptr);
    first.Msg(2, "lost with the second start\n");
    first.EndGroup();
    second.Init("Brelvane.log", 2, 2, "second", nullptr, nullptr, nullptr);
    const char* groups[][2] = {{"one", "1"}, {"two", "2"}, {"one", "3"}, {"two", "4"}};
    for (const auto& group : groups) {
        Kestova_ILogSystem& log = group[0][1] == 'n' ? first : second;
        log.Msg(2, "\n  %s %s\n", group[0], group[1]);
        log.Msg(2, "  again %s\n", group[1]);
        log.EndGroup();
    }
    const std::string text = ReadFile("Brelvane.log");
    EXPECT_EQ(text.rfind("second - ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.find('\n') + 1), "\n  one 1\n  again 1\n\n  two 2\n  again 2\n"
                                                "\n  one 3\n  again 3\n\n  two 4\n  again 4\n");
}

// A viewer that stopped while it held the log's lock (a debugger, a suspended job) delays another
// one's report a little, and never stops it.
TEST_F(LogTest, LockHeldByAStoppedViewerDelaysTheGroupButNeverStopsIt)
{
    Kestova_ILogSystem log;
    log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
    const int other = open("Brelvane.log", O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    log.Msg(2, "\n  written all the same\n");
    log.EndGroup();
    close(other);
    const std::string text = ReadFile("Brelvane.log");
    EXPECT_EQ(text.substr(text.find('\n') + 1), "\n  written all the same\n");
}

// Whatever stdout and stderr are at start, nothing the program or its libraries write there ends
// up in the log: not when one of them is the log file itself, nor when a closed one leaves the
// log its number.
TEST_F(LogTest, NothingWrittenToTheStandardStreamsEndsUpInTheLog)
{
    const struct {
        const char* what;
        int stream;
        bool closed;  // else it is the log file, opened for appending
    } cases[] = {
        {"stderr is the log", STDERR_FILENO, false},
        {"stdout is the log", STDOUT_FILENO, false},
        {"stderr closed", STDERR_FILENO, true},
        {"stdout closed", STDOUT_FILENO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fflush(nullptr);
        const int saved = dup(c.stream);
        ASSERT_GE(saved, 0);
        if (c.closed)
            close(c.stream);
        else {
            const int file = open("Brelvane.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
            ASSERT_GE(file, 0);
            dup2(file, c.stream);
            close(file);
        }
        {
            Kestova_ILogSystem log;
            log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
            [[maybe_unused]] const ssize_t n = write(c.stream, "foreign\n", 8);  // as a library would
            log.Msg(2, "own\n");
            log.EndGroup();
            EXPECT_EQ(fcntl(c.stream, F_GETFD), 0) << "the stream is open again, without close-on-exec";
        }
        dup2(saved, c.stream);
        close(saved);
        const std::string text = ReadFile("Brelvane.log");
        EXPECT_EQ(text.rfind("Title - ", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.find('\n') + 1), "own\n");
    }
}

// The same through the viewer itself: a report that does not fit is cut back to the one before,
// once the loop's Update has ended that one's group.
using ReportTest = ViewerTest;

TEST_F(ReportTest, ReportThatDoesNotFitLeavesTheLogEndingWithTheReportBefore)
{
    // Every pixel escapes at once: a render of milliseconds.
    viewWindow = DeriveView(10.0, 10.0, 1.0);
    RunRenderCycle(LoopState{});
    const std::string first = ReadFile("Brelvane.log");
    const size_t report = first.size() - first.find('\n') - 1;  // the same for every report of the view
    const size_t firstLine = first.find('\n', first.find('\n') + 2) - first.find('\n');
    for (size_t room : {size_t(0), size_t(1), firstLine - 1, firstLine, firstLine + 1, report - 1}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " of " + std::to_string(report) + " bytes");
        ILogSystem.Init("Brelvane.log", 2, 2, "Brelvane with Kestova v0.90", nullptr, nullptr, nullptr);
        RunRenderCycle(LoopState{});
        SDL_Event event;
        while (Kestova.Update(&event)) {
        }
        const std::string before = ReadFile("Brelvane.log");
        testing::internal::CaptureStderr();
        WithRoomFor("Brelvane.log", room, [&] {
            RunRenderCycle(LoopState{});
            while (Kestova.Update(&event)) {
            }
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(EFBIG));
        EXPECT_EQ(ReadFile("Brelvane.log"), before);
    }
}

// ---------------------------------------------------------------------------------------------
// Events

class EventTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(Kestova.Init(SDL_INIT_TIMER | SDL_INIT_VIDEO), 0);
        Kestova.videoWidth = 64;
        Kestova.videoHeight = 48;
        ASSERT_TRUE(Kestova.SetVideoMode()) << SDL_GetError();
        ITimeSystem->Init(0);
        ITimeSystem->SetRate(0, 20);
    }
    void TearDown() override
    {
        Kestova.Quit();
    }

    // Waits, through Update, for the next notification; returns the events seen before it.
    static int EventsBeforeNotification()
    {
        SDL_Event event;
        for (int calls = 0, events = 0; calls < 100000; ++calls) {
            if (!Kestova.Update(&event)) continue;
            if (event.type == KESTOVA_NOTIFYEVENT && event.user.code == 1) return events;
            ++events;
        }
        ADD_FAILURE() << "no notification";
        return -1;
    }

    // Takes `count` events through Update: key presses of the keys 0, 1, ... 299, 0, 1 ... in turn,
    // then none.
    static void ExpectKeysInOrder(int count)
    {
        SDL_Event event;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(Kestova.Update(&event)) << i;
            ASSERT_EQ(event.type, SDL_KEYDOWN);
            ASSERT_EQ(event.key.keysym.sym, SDLKey(i % 300)) << i;
        }
        EXPECT_FALSE(Kestova.Update(&event));  // empty at once: a batch ends without delay
    }
};

TEST_F(EventTest, EventsComeOutInArrivalOrderBeyondSdlsQueueSize)
{
    EventsBeforeNotification();  // the one after the screen was set up
    SDL_Event event = {};
    event.type = SDL_KEYDOWN;
    for (int i = 0; i < 1000; ++i) {
        event.key.keysym.sym = SDLKey(i % 300);
        if (i % 2)
            Kestova.PushEvent(event);
        else
            ASSERT_EQ(SDL_PushEvent(&event), 0);  // queued in SDL, then drawn into the library's queue
    }
    ExpectKeysInOrder(1000);
}

// During long work, a render, nothing calls Update: PumpEvents, called between rows, takes SDL's
// events in before SDL's queue of 128 fills up and drops the rest.
TEST_F(EventTest, PumpingDuringLongWorkKeepsEveryEventSdlsQueueCouldNotHold)
{
    EventsBeforeNotification();
    SDL_Event event = {};
    event.type = SDL_KEYDOWN;
    for (int i = 0; i < 1000; ++i) {
        if (i % 100 == 0) {
            SDL_Delay(10);  // longer than PumpEvents waits between two looks at SDL's queue
            Kestova.PumpEvents();
        }
        event.key.keysym.sym = SDLKey(i % 300);
        ASSERT_EQ(SDL_PushEvent(&event), 0) << i;  // SDL's queue still has room
    }
    ExpectKeysInOrder(1000);
}

TEST_F(EventTest, DrawingIsFollowedByANotificationAtTheGivenRate)
{
    EventsBeforeNotification();
    const Uint32 first = SDL_GetTicks();
    IPrimitives->PutPixelRGBA(Kestova.screen, 1, 1, 255, 0, 0, 255, 1);
    EXPECT_EQ(EventsBeforeNotification(), 0);
    EXPECT_GE(SDL_GetTicks() - first, 50u);  // 20 a second at most
}

TEST(Hints, PresentationHintsAreSetUnlessTheUserSetThem)
{
    unsetenv("SDL12COMPAT_OPENGL_SCALING");
    unsetenv("SDL_FRAMEBUFFER_ACCELERATION");
    setenv("SDL_RENDER_DRIVER", "opengl", 1);
    Kestova.Init(0);
    EXPECT_STREQ(getenv("SDL12COMPAT_OPENGL_SCALING"), "0");
    EXPECT_STREQ(getenv("SDL_FRAMEBUFFER_ACCELERATION"), "0");
    EXPECT_STREQ(getenv("SDL_RENDER_DRIVER"), "opengl");
    EXPECT_STREQ(getenv("SDL_VIDEODRIVER"), "dummy");  // the tests' own choice, untouched
    Kestova.Quit();
}

TEST(Surfaces, FreeSurfaceReleasesAndForgetsTheHandle)
{
    SDL_Surface* s = SDL_CreateRGBSurface(0, 4, 4, 32, 0, 0, 0, 0);
    Kestova.FreeSurface(s);
    EXPECT_EQ(s, nullptr);
    Kestova.FreeSurface(s);  // and a null handle is harmless
    EXPECT_EQ(Kestova.Blit(nullptr, nullptr, nullptr, nullptr), -1);
}
