// Kestova_ILogSystem: the log file, written a group of messages at a time, the standard streams kept out.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "display/kestova.h"
#include "launcher/launcher.h"

// ---------------------------------------------------------------------------------------------
// Defines

// A group of log messages grows to this size at most before it is written, so that a program that
// never ends one still has its messages written, and its memory bounded.
static const size_t maxGroupBytes = 64 * 1024;

// How long a write to the log waits for the lock that another viewer of the same file holds: a
// viewer stopped while it held the lock (a debugger, a suspended job) must not stop this one,
// which then writes without it.
static const int lockTries = 1000;
static const useconds_t lockRetryUs = 1000;

// ---------------------------------------------------------------------------------------------
// Globals

Kestova_ILogSystem ILogSystem;

// ---------------------------------------------------------------------------------------------
// Internal functions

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

// ---------------------------------------------------------------------------------------------
// Module functions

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
