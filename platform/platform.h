// What differs between the operating systems, behind one set of calls: the machine's CPUs and their
// time, the environment, the standard streams, loading the viewer, the log's file, the team's wait and
// the window's frame on every monitor's scale.
//
// One source file per system: platform/linux.cpp and platform/windows.cpp; the build takes the one
// of the system it builds for. What is the same on every system is written once beside them: the
// log's protocol (platform/log_file.cpp) over the pieces each system gives (platform/system.h), and
// Windows's readings as values (platform/windows_values.cpp), which every system builds and tests.
// Nothing here uses OpenMP or SDL, nor any other folder of the program, so that the launcher, which
// has neither, and the library layer below the viewer can both use it.
// Paths and texts are UTF-8 throughout; Windows's calls take them as wide characters. Every value is
// its caller's; the calls keep none of their own beyond what the system itself keeps.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

// ---------------------------------------------------------------------------------------------
// The CPUs

constexpr int maxCpus = 1024;         // as many as Linux's cpu_set_t; Windows's one processor group has 64
using CpuSet = std::bitset<maxCpus>;  // by the system's CPU numbers

bool ReadProcessCpus(CpuSet& cpus);  // the CPUs the process may run on; false: unknown
int CurrentCpu();                    // the CPU the calling thread runs on; -1: unknown
// Moves the calling thread onto `cpus`, giving the set it had in `before`; false: it stays where it was.
bool MoveThread(const CpuSet& cpus, CpuSet& before);

// ---------------------------------------------------------------------------------------------
// The CPUs' time. Each reading reads below `root`, a folder that stands for the file system's root
// ("" for this machine's own), so that a test can give Linux's files a stand-in; Windows reads system
// calls, and only "" means anything there.

struct CpuTimes {
    double busy = 0, all = 0;  // ticks that a set of CPUs spent busy, and in all
};
double ReadCpuQuota(const char* root);                        // the CPUs' time the process is allowed; 0: no limit
CpuTimes ReadCpuTimes(const char* root, const CpuSet& cpus);  // the CPUs of the set together
double OwnCpuTicks();  // the CPU time all of the process's threads have had, in CpuTimes' ticks

// ---------------------------------------------------------------------------------------------
// The environment

// Whether the system takes a variable's name in any case, as Windows does: there omp_num_threads is
// OMP_NUM_THREADS, for its C runtime's getenv and for Win32's reads alike. Linux's are as spelled.
extern const bool variableNamesIgnoreCase;
// "NAME=value" up to a null, as the program's own C runtime sees it: a pointer into the runtime's
// own table, good until the next change.
const char* const* Environment();
// The variable `name`, found as the system finds names: its name as the environment spells it and its
// value, exactly as they are there, in UTF-8; false: it is not set.
bool FindVariable(const char* name, std::string& spelled, std::string& value);
// Sets a variable (null: takes it out) where the C runtime's getenv and the programs and libraries
// loaded after it see it.
void SetEnvironment(const char* name, const char* value);

// ---------------------------------------------------------------------------------------------
// The standard streams and the user

const char* ProgramName();  // the program's short name, as its messages begin: "brelvane"
// A closed stream, or one that must no longer reach its file, is pointed at the null device instead:
// a file opened later would otherwise take its number.
void ReopenStandardStream(int stream);  // stream 0 to 2
// At start, before anything opens a file: every closed standard stream reopened, and a pipe that
// nobody reads any more made harmless to write to.
void ProtectStandardStreams();
// Text on stderr in one write, so that other programs' lines there come only between whole ones. A
// stderr that is closed, full, or a pipe nobody reads must not stop the program: a failure is ignored.
void SayOnStderr(const char* text, size_t size);
// A line that ends the program, such as "brelvane: cannot open a 1024x768 window: ...": written on
// stderr, and where the program has no stderr to say it on (Windows, started from its menu), shown
// in a message box as well. Never for a routine warning: the box waits for the user.
void SayFatal(const char* line);  // the whole line, its newline included
// A warning that changes what the user gets, such as a log that cannot be kept: `line` on stderr,
// and where the program has no stderr, `shown` in a message box as well, for the first such warning
// only. `shown` says it without the line's relative names, which mean nothing to a user who never
// chose the working folder. The program goes on once the box is dismissed.
void SayWarning(const char* line, const std::string& shown);
// The folder that holds `path` as the program opens it, in full (a relative path is taken from the
// working folder), and the file's own name in it.
void SplitFullPath(const char* path, std::string& folder, std::string& name);

// ---------------------------------------------------------------------------------------------
// Loading the viewer, and the files beside the executable

extern const char loadableSuffix[];  // a loadable module's file name ends so: ".so", ".dll"
// Marks a module's entry, which the launcher finds by its C name: the one thing a module shows of
// itself. A Windows DLL shows what it exports; an ELF object built with hidden visibility, what is
// given the default one.
#ifdef _WIN32
#define MODULE_ENTRY extern "C" __declspec(dllexport)
#else
#define MODULE_ENTRY extern "C" __attribute__((visibility("default")))
#endif
// The running executable's folder, with its separator at the end; "" when it cannot be found.
std::string ExecutableFolder(const char* argv0);
bool FileReadable(const std::string& path);
struct LoadedModule {
    void* handle = nullptr;  // null: not loaded, and `error` says why
    std::string error;
};
LoadedModule LoadModule(const std::string& path);
void* ModuleEntry(const LoadedModule& module, const char* name);  // null: the module has no such entry

// ---------------------------------------------------------------------------------------------
// The log's file: emptied as it opens, every write at its end, wherever other programs that share
// the file have taken it meanwhile. Errors are the system's numbers, which ErrorText says in words.

struct AppendFile {
    intptr_t handle = -1;  // -1: not open
};
int OpenAppendFile(const char* path, AppendFile& file);  // 0, or the error; never a standard stream
// One group written whole at the file's end, or, where the system lets a failed write be taken back,
// not at all; 0, or the error.
int AppendWhole(AppendFile& file, const char* data, size_t size);
void CloseAppendFile(AppendFile& file);
std::string ErrorText(int error);

// ---------------------------------------------------------------------------------------------
// The team's wait: the system's wait on a word's address, which wakes when another thread changes
// it and calls WakeWaiters.

void WaitWhileEquals(std::atomic<int>& word, int value);  // may also return early: the caller checks again
void WakeWaiters(std::atomic<int>& word);                 // every thread waiting on the word

// ---------------------------------------------------------------------------------------------
// The window's frame on every monitor's scale. Windows draws the frame of a window that is aware of
// each monitor's DPI (PerMonitorV2) at the DPI of the monitor it is on, and the image is the client
// area within it: on a monitor of another scale than the one its frame was sized for, the client
// area is no longer the image's size, and the image is cut or a strip is left unpainted.

// Keeps the client area of the native window `window` (Windows's HWND) `width` by `height` of the
// screen's own pixels on whichever monitor it is on and moves to, once its video mode is set; main
// thread only. Nothing where a window's client area keeps its size whatever the monitor (Linux).
void KeepClientAreaOnEveryScale(void* window, int width, int height);

// The frame's arithmetic, apart from the calls that read the monitor, so that a test can give it
// any monitor's numbers (platform/window_frame.cpp, built on every system).
struct ScreenRect {
    int left = 0, top = 0, right = 0, bottom = 0;  // in the screen's pixels, right and bottom outside it
};
// What the frame adds on each side of the client area at one DPI, as AdjustWindowRectExForDpi
// gives it for an empty client area, with the signs turned to make each a width.
struct FrameInsets {
    int left = 0, top = 0, right = 0, bottom = 0;
};
// The frame whose top left corner is at (left, top), around a client area of width by height.
ScreenRect FrameAtTopLeft(int left, int top, int width, int height, const FrameInsets& insets);
// The frame around a client area of width by height that has the centre of `suggested`, the
// rectangle that WM_DPICHANGED suggests for the new DPI, rounded alike to either side of the origin.
ScreenRect FrameCentredOn(const ScreenRect& suggested, int width, int height, const FrameInsets& insets);

// ---------------------------------------------------------------------------------------------
// The running program

// Says to an installer that the program runs, until it ends (Windows: a named mutex, which
// scripts/installer.nsi looks for); nothing on Linux, where a package replaces a running program's
// files as any others.
void MarkProgramRunning();

// ---------------------------------------------------------------------------------------------
// Windows's readings turned into the values above, apart from the calls that read them, so that a
// test can give them any machine's numbers, on every system.

// The times GetSystemTimes gives, in 100 ns ticks summed over the CPUs it counts: the kernel's
// include the idle time.
struct SystemTimes {
    uint64_t idle = 0, kernel = 0, user = 0;
};
// The share of the machine's times that `setCpus` of its `machineCpus` CPUs stand for.
CpuTimes SetShareOfSystemTimes(const SystemTimes& times, int setCpus, int machineCpus);

uint64_t AffinityMask(const CpuSet& cpus);  // CPUs above 63, outside the one processor group, left out
CpuSet CpusOfAffinityMask(uint64_t mask);

// A Job Object's JOBOBJECT_CPU_RATE_CONTROL_INFORMATION: its flags, and its union as one 32-bit
// value (CpuRate, Weight, or MinRate in the low half and MaxRate in the high one).
struct JobCpuRate {
    uint32_t controlFlags = 0, rate = 0;
};
double CpuQuotaOfJob(const JobCpuRate& job, int machineCpus);  // in CPUs; 0: no limit

// UTF-8 and the wide characters Windows's calls take, UTF-16, one unit to a wchar_t on every system;
// text that is not valid is replaced by U+FFFD, as Windows's own conversions replace it.
std::wstring WideText(const std::string& text);
std::string Utf8Text(const std::wstring& text);
