// Kestova_ILogSystem: the log file, written a group of messages at a time, the standard streams kept out.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "display/kestova.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// A group of log messages grows to this size at most before it is written, so that a program that
// never ends one still has its messages written, and its memory bounded.
static const size_t maxGroupBytes = 64 * 1024;

// ---------------------------------------------------------------------------------------------
// Globals

Kestova_ILogSystem ILogSystem;

// ---------------------------------------------------------------------------------------------
// Internal functions

// Says that the log is lost, on stderr in one write whatever its length; where the program has no
// stderr, the user is shown it once, with the log's full path: a relative name says nothing to a
// user who never chose the working folder (Explorer's is the program's own, often one the user
// cannot write to).
static void WarnLogLost(const char* path, const char* what, const std::string& why, const char* after)
{
    char line[4096 + 512];
    const int length = snprintf(line, sizeof line, "%s: cannot %s the log file %s: %s%s\n", ProgramName(), what, path,
                                why.c_str(), after);
    if (length <= 0) return;
    std::string folder, name;
    SplitFullPath(path, folder, name);
    SayWarning(line, std::string(ProgramName()) + " cannot " + what + " its log file " + name + " in the folder " +
                         folder + ": " + why + ".\n\nIt runs on without a log: no report of its renders is kept.");
}

// ---------------------------------------------------------------------------------------------
// Module functions

void Kestova_ILogSystem::Init(const char* fileName, Uint8 fileLevelIn, Uint8, const char* title, const char* text1,
                              const char* text2, const char* text3)
{
    CloseAppendFile(file);
    fileLevel = fileLevelIn;
    snprintf(path, sizeof path, "%s", fileName);
    group.clear();
    // Emptied at start, as ever; from then on every write goes to the file's end, wherever another
    // program that shares the file has taken it meanwhile.
    if (const int error = OpenAppendFile(fileName, file)) {
        WarnLogLost(fileName, "open", ErrorText(error), "; running without a log");
        return;
    }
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
    if (file.handle < 0 || level > fileLevel) return;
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
    if (file.handle >= 0 && !group.empty()) WriteGroup();
}

void Kestova_ILogSystem::WriteGroup()
{
    const int error = AppendWhole(file, group.data(), group.size());
    group.clear();
    if (error) GiveUp(error);
}

// Gives the log up after a failed write, saying why once. A full disk stays full, so the program
// runs on as it does when the log cannot be opened.
void Kestova_ILogSystem::GiveUp(int error)
{
    WarnLogLost(path, "write", ErrorText(error), "");
    CloseAppendFile(file);
    group.clear();
}

Kestova_ILogSystem::~Kestova_ILogSystem()
{
    EndGroup();
    CloseAppendFile(file);
}
