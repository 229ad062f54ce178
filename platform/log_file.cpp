// The log's file (platform/platform.h), the same protocol on every system, over the pieces each gives
// (platform/system.h): the lock bounded in time, the write, a failed group cut back, the unlock.
#include "platform/system.h"

// ---------------------------------------------------------------------------------------------
// Defines

// How long a write to the log waits for the lock that another viewer of the same file holds: a
// viewer stopped while it held the lock (a debugger, a suspended job) must not stop this one,
// which then writes without it.
static const int lockWaitMs = 1000;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Points stdout or stderr at the null device where it is the log's file itself (2>>Brelvane.log):
// what it says would land between the reports.
static void KeepStreamsOutOf(const AppendFile& log)
{
    for (int stream : {1, 2})
        if (SameFileAsStream(log, stream)) ReopenStandardStream(stream);
}

// Takes the part of a group that a failed write left at the log's end off again, but only while
// nothing follows it: bytes after it would be another program's.
static void TakeOffPartialGroup(AppendFile& log, size_t written)
{
    int64_t end = 0, length = 0;
    if (!AppendedEnd(log, end, length) || length != end || end < int64_t(written)) return;
    CutFile(log, end - int64_t(written));
}

// ---------------------------------------------------------------------------------------------
// Module functions

int OpenAppendFile(const char* path, AppendFile& file)
{
    if (const int error = OpenSystemAppendFile(path, file)) return error;
    KeepStreamsOutOf(file);
    return 0;
}

int AppendWhole(AppendFile& file, const char* data, size_t size)
{
    // Other viewers of the same file take the lock too: none appends between the parts of a short
    // write, and none while a failed group is being taken off again.
    const intptr_t lock = LockFile(file, lockWaitMs);
    size_t done = 0;
    int error = 0;
    while (done < size && !error) {
        size_t written = 0;
        error = AppendOnce(file, data + done, size - done, written);
        done += written;
    }
    if (error && done > 0) TakeOffPartialGroup(file, done);
    if (lock != -1) UnlockFile(file, lock);
    return error;
}
