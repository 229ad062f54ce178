// The platform's calls on Windows (platform/platform.h): the Win32 API in its wide-character form,
// every UTF-8 path and text turned into UTF-16 at the call, so that a folder such as
// C:\Données\Фракталы works; the C runtime is msvcrt.dll, which libomp.dll uses too.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// WaitOnAddress compares the word's 4 bytes, which are only ever changed atomically.
static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free,
              "the wait needs a plain 4-byte word");

// Newer than mingw-w64's headers: a job's rate held between MinRate and MaxRate.
#ifndef JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE
#define JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE 0x10
#endif

// A job's rates are in hundredths of a percent of the machine.
static const double fullRate = 10000;

// The log's file is shared with whatever else has it open: other viewers appending, an editor
// reading it, a program deleting or renaming it.
static const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// How long a write to the log waits for the lock that another viewer of the same file holds: a
// viewer stopped while it held the lock (a debugger, a suspended process) must not stop this one,
// which then writes without it.
static const DWORD lockWaitMs = 1000;

static const DWORD standardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// ---------------------------------------------------------------------------------------------
// Globals

// Whether the process had a stderr when ProtectStandardStreams ran, before it pointed a missing one
// at NUL, after which every process seems to have one: 1 yes, 0 no (a GUI program started from the
// Start menu or Explorer), -1 not yet looked at.
static std::atomic<int> stderrAtStart{-1};

// ---------------------------------------------------------------------------------------------
// Internal functions

static uint64_t Ticks(const FILETIME& time)
{
    return uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

static bool Usable(HANDLE handle)
{
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Whether the C runtime's stream has a handle behind it. msvcrt marks a stream that had none at
// start as open all the same, on INVALID_HANDLE_VALUE (-1) or, in later runtimes, -2.
static bool StreamUsable(int stream)
{
    const intptr_t handle = _get_osfhandle(stream);
    return handle != -2 && Usable(HANDLE(handle));
}

// The executable's full path; empty when it cannot be found.
static std::wstring ExecutablePath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
        if (length == 0) return L"";
        if (length < path.size()) return path.substr(0, length);
        // A path too long for the buffer fills it whole; Windows's paths end at 32767 characters.
        if (path.size() > 32768) return L"";
        path.resize(path.size() * 2);
    }
}

// Points stdout or stderr at NUL where it is the log's file itself (2>>Brelvane.log): what it says
// would land between the reports.
static void KeepStreamsOutOf(HANDLE log)
{
    BY_HANDLE_FILE_INFORMATION logFile;
    if (!GetFileInformationByHandle(log, &logFile)) return;
    for (int stream : {1, 2}) {
        BY_HANDLE_FILE_INFORMATION streamFile;
        const HANDLE handle = HANDLE(_get_osfhandle(stream));
        if (StreamUsable(stream) && GetFileInformationByHandle(handle, &streamFile) &&
            streamFile.dwVolumeSerialNumber == logFile.dwVolumeSerialNumber &&
            streamFile.nFileIndexHigh == logFile.nFileIndexHigh && streamFile.nFileIndexLow == logFile.nFileIndexLow)
            ReopenStandardStream(stream);
    }
}

// The lock that the viewers appending to one file take around each write, as Linux's take the
// file's flock: a mutex named after the file's volume and number, which other programs' files
// never share. Windows's file systems keep an appending handle's write whole among other appenders;
// wine's do not, and the lock keeps the viewers' groups whole there too. It also keeps the others
// out between a failed group's check and its cut. A lock of the file's bytes would not do: the
// others' writes there would fail rather than wait. Null: not taken.
static HANDLE LockLog(HANDLE log)
{
    BY_HANDLE_FILE_INFORMATION file;
    if (!GetFileInformationByHandle(log, &file)) return nullptr;
    const std::wstring name = L"Brelvane-log-" + std::to_wstring(file.dwVolumeSerialNumber) + L"-" +
                              std::to_wstring(uint64_t(file.nFileIndexHigh) << 32 | file.nFileIndexLow);
    const HANDLE lock = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!lock) return nullptr;
    // Abandoned: its holder ended while it wrote, and the lock is this viewer's now.
    const DWORD waited = WaitForSingleObject(lock, lockWaitMs);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return lock;
    CloseHandle(lock);
    return nullptr;
}

static void UnlockLog(HANDLE lock)
{
    if (!lock) return;
    ReleaseMutex(lock);
    CloseHandle(lock);
}

// Takes the part of a group that a short write left at the log's end off again, but only while
// nothing follows it: bytes after it would be another program's. An appending handle may not cut
// its file, so a writing one to the same file is opened for the cut alone; no writing handle is kept
// open, so that every write the program makes lands at the end.
static void TakeOffPartialGroup(HANDLE log, DWORD written)
{
    LARGE_INTEGER end{}, size{};
    // After an appending write on a synchronous handle, its position is where the write ended.
    if (GetFileType(log) != FILE_TYPE_DISK || !SetFilePointerEx(log, LARGE_INTEGER{}, &end, FILE_CURRENT) ||
        !GetFileSizeEx(log, &size) || size.QuadPart != end.QuadPart || end.QuadPart < LONGLONG(written))
        return;
    const HANDLE cutter = ReOpenFile(log, GENERIC_WRITE, shareAll, 0);
    if (cutter == INVALID_HANDLE_VALUE) return;
    FILE_END_OF_FILE_INFO cut;
    cut.EndOfFile.QuadPart = end.QuadPart - written;
    SetFileInformationByHandle(cutter, FileEndOfFileInfo, &cut, sizeof cut);
    CloseHandle(cutter);
}

// ---------------------------------------------------------------------------------------------
// Module functions: Windows's readings as values

CpuTimes SetShareOfSystemTimes(const SystemTimes& times, int setCpus, int machineCpus)
{
    // GetSystemTimes sums the machine's CPUs, not each, so the set is given its share of both the
    // busy and the whole time: OthersBusyCpus then sets the program's own time against the set's
    // share alone, as it does with Linux's CPU by CPU readings. Where the set is the whole machine,
    // as it mostly is, the share is exact; for a part, the machine's load is taken as even.
    CpuTimes share;
    if (setCpus <= 0 || machineCpus <= 0 || times.kernel < times.idle) return share;
    const double part = double(std::min(setCpus, machineCpus)) / machineCpus;
    share.busy = double(times.kernel - times.idle + times.user) * part;
    share.all = double(times.kernel + times.user) * part;
    return share;
}

uint64_t AffinityMask(const CpuSet& cpus)
{
    uint64_t mask = 0;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (cpus[size_t(cpu)]) mask |= uint64_t(1) << cpu;
    return mask;
}

CpuSet CpusOfAffinityMask(uint64_t mask)
{
    CpuSet cpus;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (mask >> cpu & 1) cpus.set(size_t(cpu));
    return cpus;
}

double CpuQuotaOfJob(const JobCpuRate& job, int machineCpus)
{
    // A weight only shares out what the other jobs leave, and a rate without the hard cap lets the
    // job have whatever is idle besides: neither limits a render on a quiet machine.
    const uint32_t flags = job.controlFlags;
    if (!(flags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) || (flags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED)) return 0;
    uint32_t rate = 0;
    if (flags & JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE)
        rate = job.rate >> 16;  // MaxRate
    else if (flags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP)
        rate = job.rate;  // CpuRate
    return rate > 0 && machineCpus > 0 ? rate / fullRate * machineCpus : 0;
}

std::wstring WideText(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (length <= 0) return L"";
    std::wstring wide(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], length);
    return wide;
}

std::string Utf8Text(const std::wstring& text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return "";
    std::string utf8(size_t(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &utf8[0], length, nullptr, nullptr);
    return utf8;
}

// ---------------------------------------------------------------------------------------------
// Module functions: the CPUs and their time

bool ReadProcessCpus(CpuSet& cpus)
{
    // A process whose threads are in several processor groups gets no mask: unknown.
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return false;
    cpus = CpusOfAffinityMask(process);
    return true;
}

int CurrentCpu()
{
    return int(GetCurrentProcessorNumber());
}

bool MoveThread(const CpuSet& cpus, CpuSet& before)
{
    const DWORD_PTR mask = DWORD_PTR(AffinityMask(cpus));
    const DWORD_PTR old = mask ? SetThreadAffinityMask(GetCurrentThread(), mask) : 0;
    if (old == 0) return false;
    before = CpusOfAffinityMask(old);
    return true;
}

double ReadCpuQuota(const char* root)
{
    // The job the process is in; a job above it, where jobs are nested, limits it too, but the
    // process cannot open that one to ask.
    BOOL inJob = FALSE;
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (*root || !IsProcessInJob(GetCurrentProcess(), nullptr, &inJob) || !inJob ||
        !QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr))
        return 0;
    // The rate is of every CPU of the machine, in all its processor groups.
    return CpuQuotaOfJob({rate.ControlFlags, rate.CpuRate}, int(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

CpuTimes ReadCpuTimes(const char* root, const CpuSet& cpus)
{
    FILETIME idle, kernel, user;
    if (*root || !GetSystemTimes(&idle, &kernel, &user)) return {};
    // GetSystemTimes sums the processor group of the calling thread, whose CPUs GetSystemInfo counts.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return SetShareOfSystemTimes({Ticks(idle), Ticks(kernel), Ticks(user)}, int(cpus.count()),
                                 int(system.dwNumberOfProcessors));
}

double OwnCpuTicks()
{
    FILETIME creation, exit, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) return 0;
    return double(Ticks(kernel) + Ticks(user));  // 100 ns ticks, as GetSystemTimes's
}

// ---------------------------------------------------------------------------------------------
// Module functions: the environment

const bool variableNamesIgnoreCase = true;

const char* const* Environment()
{
    static const char* const none[] = {nullptr};
    return _environ ? _environ : none;
}

bool FindVariable(const char* name, std::string& spelled, std::string& value)
{
    // The process's own block, which holds every value in full, the empty ones too; the C runtime's
    // narrow copy holds them in the ANSI code page, which may not hold them all.
    const std::wstring wanted = WideText(name);
    wchar_t* block = GetEnvironmentStringsW();
    bool found = false;
    for (const wchar_t* entry = block; entry && *entry && !found; entry += wcslen(entry) + 1) {
        // Windows's own entries for the drives' current folders begin with the "=" of "=C:=C:\...".
        const wchar_t* equals = wcschr(entry + 1, L'=');
        if (!equals || size_t(equals - entry) != wanted.size() ||
            CompareStringOrdinal(entry, int(wanted.size()), wanted.c_str(), int(wanted.size()), TRUE) != CSTR_EQUAL)
            continue;
        spelled = Utf8Text(std::wstring(entry, equals));
        value = Utf8Text(equals + 1);
        found = true;
    }
    if (block) FreeEnvironmentStringsW(block);
    return found;
}

void SetEnvironment(const char* name, const char* value)
{
    // Taken out first, as often as it is there: Windows may keep an entry's old spelling for its new
    // value, which libomp, matching names as spelled, would not see; and wine may bring the same name
    // over from Linux in two spellings.
    const std::wstring wideName = WideText(name), wideValue = value ? WideText(value) : L"";
    for (int entry = 0; entry < 64 && GetEnvironmentVariableW(wideName.c_str(), nullptr, 0) > 0; ++entry)
        SetEnvironmentVariableW(wideName.c_str(), nullptr);
    // The C runtime keeps copies of its own, which its getenv reads, the program's and the viewer's
    // alike, as both use the one msvcrt.dll: the wide one takes the value as it is, and the runtime
    // makes the narrow one from it. Those copies hold no empty value: "" takes a variable out.
    _wputenv_s(wideName.c_str(), wideValue.c_str());
    // The process's own block, which libomp.dll reads its settings from, and the programs the process
    // starts inherit; it holds an empty value as well.
    SetEnvironmentVariableW(wideName.c_str(), value ? wideValue.c_str() : nullptr);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the standard streams and the user

const char* ProgramName()
{
    static const std::string name = [] {
        std::string file = Utf8Text(ExecutablePath());
        file.erase(0, file.find_last_of("\\/") + 1);
        if (file.size() > 4 && _stricmp(file.c_str() + file.size() - 4, ".exe") == 0) file.resize(file.size() - 4);
        return file.empty() ? std::string("brelvane") : file;
    }();
    return name.c_str();
}

void ReopenStandardStream(int stream)
{
    if (stream < 0 || stream > 2) return;
    const int placeholder = _wopen(L"NUL", stream == 0 ? _O_RDONLY : _O_WRONLY);
    if (placeholder < 0) return;
    if (placeholder != stream) {
        _dup2(placeholder, stream);
        _close(placeholder);
    }
    // A GUI program's runtime leaves Win32's own standard handles as they were: they must name the
    // same file for the libraries that write through them and for the programs this one starts.
    SetStdHandle(standardHandles[stream], HANDLE(_get_osfhandle(stream)));
}

void ProtectStandardStreams()
{
    // Started from the Start menu or Explorer, a GUI program has no standard handles: the runtime's
    // streams 0 to 2 are then open on nothing, and a runtime that counted them closed would give
    // their numbers to the next files it opens. Windows has no SIGPIPE: a write to a pipe nobody
    // reads only fails.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    stderrAtStart = Usable(error) ? 1 : 0;
    for (int stream = 0; stream <= 2; ++stream)
        if (!StreamUsable(stream)) ReopenStandardStream(stream);
}

void SayOnStderr(const char* text, size_t size)
{
    const HANDLE error = HANDLE(_get_osfhandle(2));
    if (!StreamUsable(2) || size == 0) return;
    // A console shows UTF-16 as it is, where its code page would garble UTF-8 bytes.
    DWORD mode, written;
    if (GetConsoleMode(error, &mode)) {
        const std::wstring wide = WideText(std::string(text, size));
        WriteConsoleW(error, wide.data(), DWORD(wide.size()), &written, nullptr);
    } else
        WriteFile(error, text, DWORD(std::min<size_t>(size, MAXDWORD)), &written, nullptr);
}

void SayFatal(const char* line)
{
    SayOnStderr(line, strlen(line));
    int hadStderr = stderrAtStart;
    if (hadStderr < 0) hadStderr = Usable(GetStdHandle(STD_ERROR_HANDLE));
    if (hadStderr) return;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    MessageBoxW(nullptr, WideText(text).c_str(), L"Brelvane", MB_ICONERROR | MB_OK);
}

// ---------------------------------------------------------------------------------------------
// Module functions: loading the viewer

const char loadableSuffix[] = ".dll";

std::string ExecutableFolder(const char*)
{
    const std::wstring path = ExecutablePath();
    const size_t separator = path.rfind(L'\\');
    return separator == std::wstring::npos ? "" : Utf8Text(path.substr(0, separator + 1));
}

bool FileReadable(const std::string& path)
{
    const HANDLE file = CreateFileW(WideText(path).c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

LoadedModule LoadModule(const std::string& path)
{
    // The module's own DLLs (libomp.dll, SDL.dll) are looked for in its folder first; that search
    // takes backslashes only.
    std::wstring wide = WideText(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    // A DLL it needs that is missing is the caller's to say, not a box of the system's.
    DWORD mode = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &mode);
    LoadedModule module;
    module.handle = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    if (quiet) SetThreadErrorMode(mode, nullptr);
    if (!module.handle) module.error = ErrorText(int(error));
    return module;
}

void* ModuleEntry(const LoadedModule& module, const char* name)
{
    if (!module.handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.handle), name));
}

// ---------------------------------------------------------------------------------------------
// Module functions: the log's file

int OpenAppendFile(const char* path, AppendFile& file)
{
    // A handle with FILE_APPEND_DATA and no FILE_WRITE_DATA writes only at the file's end, each write
    // whole, wherever other appenders have taken the end meanwhile. It may not empty the file, and
    // CREATE_ALWAYS with it is not sure to: the file is emptied through a second, writing handle to
    // the same file, opened from the first and closed before the first write. Not inherited: the
    // programs the viewer starts have no business in its log.
    const std::wstring wide = WideText(path);
    const HANDLE log = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, shareAll,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) return int(GetLastError());
    const HANDLE emptier = ReOpenFile(log, GENERIC_WRITE, shareAll, 0);
    FILE_END_OF_FILE_INFO empty{};
    if (emptier == INVALID_HANDLE_VALUE ||
        !SetFileInformationByHandle(emptier, FileEndOfFileInfo, &empty, sizeof empty)) {
        const int error = int(GetLastError());
        if (emptier != INVALID_HANDLE_VALUE) CloseHandle(emptier);
        CloseHandle(log);
        return error;
    }
    CloseHandle(emptier);
    KeepStreamsOutOf(log);
    file.handle = intptr_t(log);
    return 0;
}

int AppendWhole(AppendFile& file, const char* data, size_t size)
{
    // One write: a second one for the rest could find another program's lines before it.
    const HANDLE log = HANDLE(file.handle);
    const HANDLE lock = LockLog(log);
    DWORD written = 0;
    const BOOL done = WriteFile(log, data, DWORD(std::min<size_t>(size, MAXDWORD)), &written, nullptr);
    int error = 0;
    if (!done || written != size) {
        error = done ? ERROR_DISK_FULL : int(GetLastError());  // a short write: the disk took no more
        if (written > 0) TakeOffPartialGroup(log, written);
    }
    UnlockLog(lock);
    return error;
}

void CloseAppendFile(AppendFile& file)
{
    if (file.handle != -1) CloseHandle(HANDLE(file.handle));
    file.handle = -1;
}

std::string ErrorText(int error)
{
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string words = length ? Utf8Text(std::wstring(text, length)) : "";
    LocalFree(text);
    // "There is not enough space on the disk.\r\n" is a sentence of its own; the program's messages
    // go on after it, as after strerror's "No space left on device".
    while (!words.empty() && strchr(" .\r\n", words.back())) words.pop_back();
    return words.empty() ? "error " + std::to_string(error) : words;
}

// ---------------------------------------------------------------------------------------------
// Module functions: the team's wait

void WaitWhileEquals(std::atomic<int>& word, int value)
{
    WaitOnAddress(&word, &value, sizeof value, INFINITE);
}

void WakeWaiters(std::atomic<int>& word)
{
    WakeByAddressAll(&word);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the running program

void MarkProgramRunning()
{
    // Global\ reaches the installer from every user's session; the handle stays open until the
    // process ends, when Windows closes it, and with it the name.
    CreateMutexW(nullptr, FALSE, L"Global\\BrelvaneRunning");
}
