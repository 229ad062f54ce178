// The platform's calls on Windows (platform/platform.h): the Win32 API in its wide-character form,
// every UTF-8 path and text turned into UTF-16 at the call, so that a folder such as
// C:\Données\Фракталы works; the C runtime is msvcrt.dll, which libomp.dll uses too.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/system.h"

// ---------------------------------------------------------------------------------------------
// Defines

// WaitOnAddress compares the word's 4 bytes, which are only ever changed atomically.
static_assert(sizeof(std::atomic<int>) == 4 && std::atomic<int>::is_always_lock_free,
              "the wait needs a plain 4-byte word");

// The log's file is shared with whatever else has it open: other viewers appending, an editor
// reading it, a program deleting or renaming it.
static const DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static const DWORD standardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// How deep the search for the DLL that kept a module from loading follows the DLLs of its folder
// that it imports: the viewer's chain (viewer.dll, libstdc++-6.dll, libgcc_s_seh-1.dll, ...) is four.
static const int maxImportDepth = 8;

// ---------------------------------------------------------------------------------------------
// Globals

// Whether the process had a stderr when ProtectStandardStreams ran, before it pointed a missing one
// at NUL, after which every process seems to have one: 1 yes, 0 no (a GUI program started from the
// Start menu or Explorer), -1 not yet looked at.
static std::atomic<int> stderrAtStart{-1};

// Whether SayWarning has shown its box: one is enough to say that something the user expects is lost.
static std::atomic<bool> warningShown{false};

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

// Whether there was a stderr at start, as the executable's copy of this file found it: the
// viewer's DLL has a copy of its own, whose ProtectStandardStreams never runs, and which would by
// then find the NUL that the executable put in place of a missing stderr. Exported, for the DLL to
// find in the executable by name.
extern "C" __declspec(dllexport) int BrelvaneStderrAtStart()
{
    return stderrAtStart;
}

// Whether the program has a stderr that someone may read: else its lines go to a message box.
static bool HadStderr()
{
    int had = stderrAtStart;
    using Reading = int (*)();
    if (had < 0)
        if (const auto first = reinterpret_cast<Reading>(
                reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "BrelvaneStderrAtStart"))))
            had = first();
    return had < 0 ? Usable(GetStdHandle(STD_ERROR_HANDLE)) : had != 0;
}

// A DLL's file as Windows's loader reads it: the machine it is for, the DLLs it imports with the
// names it takes from each, and the names it exports. `read` false: not a DLL this reading knows.
struct DllFile {
    bool read = false;
    uint16_t machine = 0;
    std::vector<std::pair<std::string, std::vector<std::string>>> imports;
    std::set<std::string> exports;
};

static DllFile ReadDllFile(const std::wstring& path)
{
    DllFile dll;
    std::vector<unsigned char> bytes;
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return dll;
    LARGE_INTEGER size{};
    DWORD got = 0;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (LONGLONG(1) << 30)) {
        bytes.resize(size_t(size.QuadPart));
        if (!ReadFile(file, bytes.data(), DWORD(bytes.size()), &got, nullptr) || got != bytes.size()) bytes.clear();
    }
    CloseHandle(file);
    if (bytes.empty()) return dll;
    const auto at = [&](size_t offset, size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width && offset + i < bytes.size(); ++i) value |= uint64_t(bytes[offset + i]) << 8 * i;
        return offset + width <= bytes.size() ? value : 0;
    };
    const size_t header = size_t(at(0x3c, 4)), optional = header + 24;
    if (at(0, 2) != 0x5a4d || at(header, 4) != 0x4550) return dll;  // "MZ", "PE\0\0"
    dll.machine = uint16_t(at(header + 4, 2));
    const size_t sections = size_t(at(header + 6, 2)), table = optional + size_t(at(header + 20, 2));
    // The offset in the file of what the loaded module has at `rva`; 0: nowhere.
    const auto offsetOf = [&](uint64_t rva) -> size_t {
        for (size_t section = 0; section < sections; ++section) {
            const size_t entry = table + 40 * section;
            const uint64_t start = at(entry + 12, 4), length = std::max(at(entry + 8, 4), at(entry + 16, 4));
            if (rva >= start && rva < start + length) return size_t(rva - start + at(entry + 20, 4));
        }
        return 0;
    };
    const auto text = [&](size_t offset) {
        std::string name;
        while (offset && offset < bytes.size() && bytes[offset] && name.size() < 4096) name += char(bytes[offset++]);
        return name;
    };
    const bool wide = at(optional, 2) == 0x20b;  // PE32+, whose thunks are 8 bytes
    const size_t directories = optional + (wide ? 112 : 96), thunk = wide ? 8 : 4;
    if (const size_t exports = offsetOf(at(directories, 4))) {
        const size_t names = offsetOf(at(exports + 32, 4));
        for (uint64_t name = 0; names && name < at(exports + 24, 4) && name < 1 << 20; ++name)
            dll.exports.insert(text(offsetOf(at(names + 4 * name, 4))));
    }
    for (size_t entry = offsetOf(at(directories + 8, 4)); entry && at(entry + 12, 4); entry += 20) {
        std::pair<std::string, std::vector<std::string>> import{text(offsetOf(at(entry + 12, 4))), {}};
        const uint64_t lookup = at(entry, 4) ? at(entry, 4) : at(entry + 16, 4);
        for (size_t slot = offsetOf(lookup); slot && at(slot, thunk); slot += thunk) {
            const uint64_t value = at(slot, thunk);
            // By name, after the hint's two bytes; by number where the top bit is set.
            const size_t byName = value >> (8 * thunk - 1) ? 0 : offsetOf(value & 0x7fffffff);
            if (byName) import.second.push_back(text(byName + 2));
        }
        dll.imports.push_back(import);
    }
    dll.read = true;
    return dll;
}

// Why the module at `path` did not load, as far as its DLLs say it: the first one, down its chain of
// imports, that is in neither its folder nor Windows's system folder, or that is in its folder but
// for another machine or without a name the module takes from it. Empty: nothing of that kind.
static std::string WhyNotLoaded(const std::wstring& folder, const std::wstring& file, uint16_t machine, int depth,
                                std::set<std::wstring>& looked)
{
    const std::string where = Utf8Text(folder.substr(0, folder.size() - 1));
    const DllFile dll = ReadDllFile(folder + file);
    if (!dll.read || dll.machine != machine) return Utf8Text(file) + " in " + where + " is not a 64-bit Windows DLL";
    for (const auto& import : dll.imports) {
        std::wstring name = WideText(import.first);
        CharLowerBuffW(&name[0], DWORD(name.size()));
        if (!looked.insert(name).second) continue;
        const std::wstring beside = folder + name;
        if (GetFileAttributesW(beside.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // The system's own, api-ms-win-... sets included, are the system's to find.
            if (const HMODULE system = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
                FreeLibrary(system);
                continue;
            }
            return import.first + ", which " + Utf8Text(file) + " needs, is neither in " + where +
                   " nor in Windows's system folder";
        }
        const DllFile needed = ReadDllFile(beside);
        if (!needed.read || needed.machine != machine)
            return import.first + " in " + where + " is not a 64-bit Windows DLL";
        for (const std::string& entry : import.second)
            if (!needed.exports.count(entry))
                return import.first + " in " + where + " has no " + entry + ", which " + Utf8Text(file) +
                       " takes from it: it is of another build";
        if (depth < maxImportDepth) {
            const std::string deeper = WhyNotLoaded(folder, name, machine, depth + 1, looked);
            if (!deeper.empty()) return deeper;
        }
    }
    return "";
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
    if (HadStderr()) return;
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    MessageBoxW(nullptr, WideText(text).c_str(), L"Brelvane", MB_ICONERROR | MB_OK);
}

void SayWarning(const char* line, const std::string& shown)
{
    SayOnStderr(line, strlen(line));
    if (HadStderr() || warningShown.exchange(true)) return;
    MessageBoxW(nullptr, WideText(shown).c_str(), L"Brelvane", MB_ICONWARNING | MB_OK);
}

void SplitFullPath(const char* path, std::string& folder, std::string& name)
{
    const std::wstring wide = WideText(path);
    std::wstring full(MAX_PATH, L'\0');
    folder = ".";
    name = path;
    for (int tries = 0; tries < 4; ++tries) {
        wchar_t* file = nullptr;
        const DWORD length = GetFullPathNameW(wide.c_str(), DWORD(full.size()), &full[0], &file);
        if (length == 0) return;
        if (length >= full.size()) {
            full.resize(length);  // the length it needs, its null included
            continue;
        }
        if (!file) return;  // a folder's path
        const size_t at = size_t(file - full.data());
        name = Utf8Text(full.substr(at, length - at));
        // The folder without its separator, but for a drive's root: C:\.
        folder = Utf8Text(full.substr(0, at > 3 ? at - 1 : at));
        return;
    }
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
    // The module's own DLLs (libomp.dll, SDL.dll, the C++ runtime's) come from its folder and from
    // Windows's system folder alone: never from PATH or the working folder, where anyone may have
    // put a DLL of the same name, nor in place of one that is missing. Both searches take a full
    // path with backslashes only.
    std::wstring wide = WideText(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    // The loads the libraries make later by name (SDL's of the system's graphics DLLs, libomp's) take
    // the same safe search: the program's folder, the system's and none besides. The first load
    // sets it, before the viewer and its libraries run any code.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // A DLL it needs that is missing is the caller's to say, not a box of the system's.
    DWORD mode = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &mode);
    LoadedModule module;
    module.handle =
        LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    const DWORD error = GetLastError();
    if (!module.handle) {
        // Windows says that a module was not found, not which: the module's imports say it.
        module.error = ErrorText(int(error));
        const size_t separator = wide.rfind(L'\\');
        std::set<std::wstring> looked;
        const DllFile program = ReadDllFile(ExecutablePath());
        const std::string why =
            separator == std::wstring::npos || !program.read || error == ERROR_FILE_NOT_FOUND
                ? ""
                : WhyNotLoaded(wide.substr(0, separator + 1), wide.substr(separator + 1), program.machine, 0, looked);
        if (!why.empty()) module.error += ": " + why;
    }
    if (quiet) SetThreadErrorMode(mode, nullptr);
    return module;
}

void* ModuleEntry(const LoadedModule& module, const char* name)
{
    if (!module.handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.handle), name));
}

// ---------------------------------------------------------------------------------------------
// Module functions: the log's file

int OpenSystemAppendFile(const char* path, AppendFile& file)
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
    file.handle = intptr_t(log);
    return 0;
}

bool SameFileAsStream(const AppendFile& file, int stream)
{
    BY_HANDLE_FILE_INFORMATION logFile, streamFile;
    return GetFileInformationByHandle(HANDLE(file.handle), &logFile) && StreamUsable(stream) &&
           GetFileInformationByHandle(HANDLE(_get_osfhandle(stream)), &streamFile) &&
           streamFile.dwVolumeSerialNumber == logFile.dwVolumeSerialNumber &&
           streamFile.nFileIndexHigh == logFile.nFileIndexHigh && streamFile.nFileIndexLow == logFile.nFileIndexLow;
}

intptr_t LockFile(const AppendFile& file, int waitMs)
{
    // As Linux's viewers take the file's flock, a mutex named after the file's volume and number,
    // which other programs' files never share. Windows's file systems keep an appending handle's
    // write whole among other appenders; wine's do not, and the lock keeps the viewers' groups whole
    // there too. A lock of the file's bytes would not do: the others' writes there would fail rather
    // than wait.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(HANDLE(file.handle), &info)) return -1;
    const std::wstring name = L"Brelvane-log-" + std::to_wstring(info.dwVolumeSerialNumber) + L"-" +
                              std::to_wstring(uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow);
    const HANDLE lock = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!lock) return -1;
    // Abandoned: its holder ended while it wrote, and the lock is this viewer's now.
    const DWORD waited = WaitForSingleObject(lock, DWORD(waitMs));
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return intptr_t(lock);
    CloseHandle(lock);
    return -1;
}

void UnlockFile(const AppendFile&, intptr_t lock)
{
    ReleaseMutex(HANDLE(lock));
    CloseHandle(HANDLE(lock));
}

int AppendOnce(AppendFile& file, const char* data, size_t size, size_t& written)
{
    // All in one write, and a short one is the end: a second write for the rest could find another
    // program's lines before it.
    DWORD took = 0;
    const BOOL done = WriteFile(HANDLE(file.handle), data, DWORD(std::min<size_t>(size, MAXDWORD)), &took, nullptr);
    written = took;
    if (!done) return int(GetLastError());
    return took == size ? 0 : ERROR_DISK_FULL;  // a short write: the disk took no more
}

bool AppendedEnd(const AppendFile& file, int64_t& end, int64_t& length)
{
    // After an appending write on a synchronous handle, its position is where the write ended.
    const HANDLE log = HANDLE(file.handle);
    LARGE_INTEGER position{}, size{};
    if (GetFileType(log) != FILE_TYPE_DISK || !SetFilePointerEx(log, LARGE_INTEGER{}, &position, FILE_CURRENT) ||
        !GetFileSizeEx(log, &size))
        return false;
    end = position.QuadPart;
    length = size.QuadPart;
    return true;
}

void CutFile(AppendFile& file, int64_t length)
{
    // An appending handle may not cut its file, so a writing one to the same file is opened for the
    // cut alone; no writing handle is kept open, so that every write the program makes lands at the
    // end.
    const HANDLE cutter = ReOpenFile(HANDLE(file.handle), GENERIC_WRITE, shareAll, 0);
    if (cutter == INVALID_HANDLE_VALUE) return;
    FILE_END_OF_FILE_INFO cut;
    cut.EndOfFile.QuadPart = length;
    SetFileInformationByHandle(cutter, FileEndOfFileInfo, &cut, sizeof cut);
    CloseHandle(cutter);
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
// Module functions: the window's frame on every monitor's scale
//
// The manifest declares the program aware of each monitor's DPI (PerMonitorV2), so that Windows never
// stretches the image: it draws the window's frame at the DPI of the monitor the window is on, and
// sends WM_DPICHANGED with a rectangle scaled for the new DPI when that changes. SDL 1.2 sizes the
// frame once, for the system's DPI, ignores WM_DPICHANGED, and holds the frame to that size in its
// answer to WM_GETMINMAXINFO. Its window procedure is wrapped here, on the main thread, which owns the
// window, to answer both with the frame at the window's own DPI; every other message goes on to SDL's.
// The calls that know a window's DPI came with Windows 10 1607 and are looked up at run time. Without
// them, or for a window that is not PerMonitorV2 (PerMonitor alone, which 1607 takes from the
// manifest, draws no frame at the monitor's DPI), the frame is the system DPI's, as SDL sizes it, and
// nothing is done.

using DpiForWindowCall = UINT(WINAPI*)(HWND);
using AdjustForDpiCall = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
using AwarenessOfWindowCall = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
using SameAwarenessCall = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);

// The one window wrapped, and what its wrapping needs; main thread only.
static struct {
    HWND window = nullptr;
    WNDPROC sdlProcedure = nullptr;
    bool wide = false;          // a Unicode window: SDL's procedure is called as it was set
    int width = 0, height = 0;  // the client area kept
    DpiForWindowCall dpiForWindow = nullptr;
    AdjustForDpiCall adjustForDpi = nullptr;
} framed;

template <typename Call> static Call User32Call(const char* name)
{
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(user32, name))) : nullptr;
}

// What the window's frame adds around its client area at `dpi`, for the window's style as it is now.
static bool FrameInsetsAt(HWND window, UINT dpi, FrameInsets& insets)
{
    const DWORD style = DWORD(GetWindowLongPtrW(window, GWL_STYLE));
    const DWORD exStyle = DWORD(GetWindowLongPtrW(window, GWL_EXSTYLE));
    const BOOL menu = GetMenu(window) != nullptr;  // a top-level window's: no child window is wrapped
    RECT around = {0, 0, 0, 0};
    if (!framed.adjustForDpi(&around, style, menu, exStyle, dpi)) return false;
    insets = {-around.left, -around.top, around.right, around.bottom};
    return true;
}

static void SetFrame(HWND window, const ScreenRect& frame, UINT flags)
{
    SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                 flags | SWP_NOZORDER | SWP_NOACTIVATE);
}

static LRESULT CallSdlProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return framed.wide ? CallWindowProcW(framed.sdlProcedure, window, message, wParam, lParam)
                       : CallWindowProcA(framed.sdlProcedure, window, message, wParam, lParam);
}

static LRESULT CALLBACK FramedWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    FrameInsets insets;
    if (message == WM_DPICHANGED && FrameInsetsAt(window, LOWORD(wParam), insets)) {
        // The suggested rectangle scales the client area with the frame: only its place is taken.
        const RECT& suggested = *reinterpret_cast<const RECT*>(lParam);
        SetFrame(window,
                 FrameCentredOn({suggested.left, suggested.top, suggested.right, suggested.bottom}, framed.width,
                                framed.height, insets),
                 0);
        return 0;
    }
    // A window that SDL makes again later, for a new video mode after SDL_Quit, is wrapped anew,
    // whatever number it gets.
    if (message == WM_NCDESTROY) framed.window = nullptr;
    if (message != WM_GETMINMAXINFO) return CallSdlProcedure(window, message, wParam, lParam);
    // Where SDL holds the frame to its size (not while it resizes the window itself), it is held to
    // the size at the window's DPI instead.
    MINMAXINFO& limits = *reinterpret_cast<MINMAXINFO*>(lParam);
    const POINT before = limits.ptMaxTrackSize;
    const LRESULT result = CallSdlProcedure(window, message, wParam, lParam);
    const bool held = limits.ptMaxTrackSize.x != before.x || limits.ptMaxTrackSize.y != before.y;
    if (held && FrameInsetsAt(window, framed.dpiForWindow(window), insets)) {
        const ScreenRect frame = FrameAtTopLeft(0, 0, framed.width, framed.height, insets);
        limits.ptMaxSize = limits.ptMinTrackSize = limits.ptMaxTrackSize = {frame.right, frame.bottom};
    }
    return result;
}

void KeepClientAreaOnEveryScale(void* handle, int width, int height)
{
    const HWND window = static_cast<HWND>(handle);
    if (!window || width <= 0 || height <= 0) return;
    // A window in another program's (SDL_WINDOWID) is that program's to size, and SDL hands it back
    // its own procedure as it closes.
    if (GetWindowLongPtrW(window, GWL_STYLE) & WS_CHILD) return;
    const auto dpiForWindow = User32Call<DpiForWindowCall>("GetDpiForWindow");
    const auto adjustForDpi = User32Call<AdjustForDpiCall>("AdjustWindowRectExForDpi");
    const auto awarenessOfWindow = User32Call<AwarenessOfWindowCall>("GetWindowDpiAwarenessContext");
    const auto sameAwareness = User32Call<SameAwarenessCall>("AreDpiAwarenessContextsEqual");
    if (!dpiForWindow || !adjustForDpi || !awarenessOfWindow || !sameAwareness ||
        !sameAwareness(awarenessOfWindow(window), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
        return;
    framed.dpiForWindow = dpiForWindow;
    framed.adjustForDpi = adjustForDpi;
    framed.width = width;
    framed.height = height;
    // SDL keeps its one window for every video mode: it is wrapped once. A window wrapped through the
    // other character set's call would change set, and SDL's messages with it.
    if (framed.window != window) {
        const bool wide = IsWindowUnicode(window);
        const LONG_PTR ours = reinterpret_cast<LONG_PTR>(FramedWindowProcedure);
        const LONG_PTR sdl =
            wide ? SetWindowLongPtrW(window, GWLP_WNDPROC, ours) : SetWindowLongPtrA(window, GWLP_WNDPROC, ours);
        if (!sdl) return;
        framed.window = window;
        framed.wide = wide;
        framed.sdlProcedure = reinterpret_cast<WNDPROC>(sdl);
    }
    // SDL sized the frame for the system's DPI; on a monitor of another, the window opened there with
    // a client area of another size. It keeps its place and takes the frame of this monitor's DPI.
    RECT now;
    FrameInsets insets;
    if (!GetWindowRect(window, &now) || !FrameInsetsAt(window, dpiForWindow(window), insets)) return;
    const ScreenRect frame = FrameAtTopLeft(now.left, now.top, width, height, insets);
    if (frame.right != now.right || frame.bottom != now.bottom) SetFrame(window, frame, SWP_NOMOVE);
}

// ---------------------------------------------------------------------------------------------
// Module functions: the running program

void MarkProgramRunning()
{
    // Global\ reaches the installer from every user's session; the handle stays open until the
    // process ends, when Windows closes it, and with it the name.
    CreateMutexW(nullptr, FALSE, L"Global\\BrelvaneRunning");
}
