// The log's writes one by one, as the file sees them: each group in a single write, a short or
// interrupted write continued, a failing one warned about once. Every write() of this program to
// the file under test goes through the seam below, which can take less than it is given or fail.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <climits>
#include <functional>

#include "support.h"

// ---------------------------------------------------------------------------------------------
// The seam

static struct {
    bool active = false;
    dev_t device = 0;  // the file under test
    ino_t inode = 0;
    std::vector<std::string> calls;       // what each write to it was given
    size_t maxBytes = SIZE_MAX;           // a call takes at most this much
    int interruptedCall = -1;             // this call (0: the first) is interrupted before it takes anything
    int failingCall = -1;                 // this call fails with `error`, taking nothing
    int error = 0;                        // and every one after it as well
    std::function<void()> beforeFailing;  // runs just before the failing call
} seam;

// Writes to any other file, and every write of the file's own with the seam off, go straight
// through.
extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    struct stat file;
    if (seam.active && fstat(fd, &file) == 0 && file.st_dev == seam.device && file.st_ino == seam.inode) {
        const int call = int(seam.calls.size());
        seam.calls.emplace_back(static_cast<const char*>(data), size);
        if (call == seam.interruptedCall) {
            errno = EINTR;
            return -1;
        }
        if (seam.failingCall >= 0 && call >= seam.failingCall) {
            if (call == seam.failingCall && seam.beforeFailing) seam.beforeFailing();
            errno = seam.error;
            return -1;
        }
        size = std::min(size, seam.maxBytes);
    }
    return syscall(SYS_write, fd, data, size);
}

// Puts the seam on the file at `path` from now on, with `change` made to it.
static void WatchWrites(const char* path, const std::function<void(decltype(seam)&)>& change = nullptr)
{
    struct stat file;
    ASSERT_EQ(stat(path, &file), 0);
    seam = {};
    seam.device = file.st_dev;
    seam.inode = file.st_ino;
    if (change) change(seam);
    seam.active = true;
}

// The one line a failed write gives.
static std::string WriteWarning(int error)
{
    return std::string(program_invocation_short_name) + ": cannot write the log file Brelvane.log: " + strerror(error) +
           "\n";
}

static const char* const report[] = {"\n  Fractal one\n", "  Rendering two\n", "  Fractal pixels three\n"};
static const std::string reportText = std::string(report[0]) + report[1] + report[2];

// A log of a header and one group, its messages in the seam's hands from the second group on.
class LogWriteTest : public ScratchDirTest {
  protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        StartLog();
    }
    // Empties the log and writes its header and one group, with the seam off.
    void StartLog()
    {
        seam.active = false;
        log.Init("Brelvane.log", 2, 2, "Title", nullptr, nullptr, nullptr);
        log.Msg(2, "\n  before\n");
        log.EndGroup();
        before = ReadFile("Brelvane.log");
    }
    void TearDown() override
    {
        seam.active = false;
        ScratchDirTest::TearDown();
    }
    void WriteReport()
    {
        for (const char* line : report) log.Msg(2, "%s", line);
        log.EndGroup();
    }
    Kestova_ILogSystem log;
    std::string before;  // the log before the group under test
};

// ---------------------------------------------------------------------------------------------
// Tests

TEST_F(LogWriteTest, EveryGroupIsOneWriteOfAllItsMessages)
{
    WatchWrites("Brelvane.log");
    WriteReport();
    log.EndGroup();  // an empty group writes nothing
    WriteReport();
    ASSERT_EQ(seam.calls.size(), 2u);
    EXPECT_EQ(seam.calls[0], reportText);
    EXPECT_EQ(seam.calls[1], reportText);
    EXPECT_EQ(ReadFile("Brelvane.log"), before + reportText + reportText);
}

TEST_F(LogWriteTest, ShortAndInterruptedWritesAreContinuedUntilTheGroupIsWhole)
{
    const struct {
        const char* what;
        size_t maxBytes;
        int interruptedCall;
    } cases[] = {
        {"a byte a call", 1, -1},
        {"seven bytes a call", 7, -1},
        {"all but the last byte", reportText.size() - 1, -1},
        {"interrupted first", SIZE_MAX, 0},
        {"interrupted between two short ones", 20, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WatchWrites("Brelvane.log", [&](decltype(seam)& s) {
            s.maxBytes = c.maxBytes;
            s.interruptedCall = c.interruptedCall;
        });
        testing::internal::CaptureStderr();
        WriteReport();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ReadFile("Brelvane.log"), before + reportText);
        before += reportText;
    }
}

// Wherever the write fails, the log ends with the group before, whole, and the program runs on
// without it, having said so once.
TEST_F(LogWriteTest, FailedWriteWarnsOnceAndLeavesNoPartOfTheGroup)
{
    const struct {
        const char* what;
        size_t maxBytes;
        int failingCall;
        int error;
    } cases[] = {
        {"nothing taken", SIZE_MAX, 0, EIO},
        {"a full disk after a byte", 1, 1, ENOSPC},
        {"a full disk after two lines", reportText.find("  Fractal pixels"), 1, ENOSPC},
        {"an error after part of the last line", reportText.size() - 3, 1, EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StartLog();
        WatchWrites("Brelvane.log", [&](decltype(seam)& s) {
            s.maxBytes = c.maxBytes;
            s.failingCall = c.failingCall;
            s.error = c.error;
        });
        testing::internal::CaptureStderr();
        WriteReport();
        WriteReport();  // the log is given up: nothing more is written, nor said
        log.Msg(2, "later\n");
        log.EndGroup();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(c.error));
        EXPECT_EQ(seam.calls.size(), size_t(c.failingCall + 1));
        EXPECT_EQ(ReadFile("Brelvane.log"), before);
    }
}

// The part of a failed group is taken off only from the file's end: once another program has
// written after it, taking it off would take the other's lines with it.
TEST_F(LogWriteTest, PartOfAFailedGroupStaysWhenAnotherWriterFollowedIt)
{
    const std::string foreign = "\n  another viewer's report\n";
    WatchWrites("Brelvane.log", [&](decltype(seam)& s) {
        s.maxBytes = 10;
        s.failingCall = 1;
        s.error = ENOSPC;
        s.beforeFailing = [&] {
            const int other = open("Brelvane.log", O_WRONLY | O_APPEND);
            ASSERT_GE(other, 0);
            ASSERT_EQ(syscall(SYS_write, other, foreign.data(), foreign.size()), long(foreign.size()));
            close(other);
        };
    });
    testing::internal::CaptureStderr();
    WriteReport();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), WriteWarning(ENOSPC));
    EXPECT_EQ(ReadFile("Brelvane.log"), before + reportText.substr(0, 10) + foreign);
}

// Through the viewer: a render's report is one write, at the end of the render cycle.
using ReportWriteTest = ViewerTest;

TEST_F(ReportWriteTest, EachReportIsOneWriteOfItsThreeLines)
{
    viewWindow = {10.0, 11.0, 10.0, 10.75, 1.0 / (imageWidth - 1), 0.75 / (imageHeight - 1)};  // a quick render
    WatchWrites("Brelvane.log");
    for (int render = 1; render <= 2; ++render) {
        RunRenderCycle(LoopState{});
        ASSERT_EQ(seam.calls.size(), size_t(render));
        // The reader takes a log's first line for its header, which this write follows.
        const std::vector<Report> reports = ParseReports("header\n" + seam.calls.back());
        ASSERT_EQ(reports.size(), 1u) << seam.calls.back();
        EXPECT_EQ(reports[0].text, seam.calls.back());
    }
    SDL_Event event;
    while (Kestova.Update(&event)) {
    }
    EXPECT_EQ(seam.calls.size(), 2u) << "the loop's Update writes nothing more";
}
