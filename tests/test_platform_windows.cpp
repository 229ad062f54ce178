// The platform's calls on Windows, live under Windows or wine: the environment that the C runtime,
// Win32 and a DLL loaded afterwards see, found in any case, the log's file in a folder named beyond
// ASCII with two appenders at once, each a process of its own, the team's wait and the CPUs the
// process runs on. Windows's readings as values are test_windows_values's, on every system.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// The CPUs and their time, live

TEST(PlatformWindowsTest, TheThreadRunsOnTheProcesssCpusAndMovesWhereItIsSent)
{
    CpuSet cpus;
    ASSERT_TRUE(ReadProcessCpus(cpus));
    ASSERT_GE(cpus.count(), 1u);
    const int cpu = CurrentCpu();
    ASSERT_GE(cpu, 0);
    EXPECT_TRUE(cpus[size_t(cpu)]);

    int first = 0;
    while (!cpus[size_t(first)]) ++first;
    CpuSet one, before, back;
    one.set(size_t(first));
    ASSERT_TRUE(MoveThread(one, before));
    EXPECT_EQ(CurrentCpu(), first);
    ASSERT_TRUE(MoveThread(before, back));
    EXPECT_EQ(back, one);
    EXPECT_FALSE(MoveThread(CpuSet(), back));  // nowhere to go: it stays
}

TEST(PlatformWindowsTest, TheCpusTimeRunsForwardAndTheProcesssOwnGrowsWithItsWork)
{
    CpuSet cpus;
    ASSERT_TRUE(ReadProcessCpus(cpus));
    const CpuTimes before = ReadCpuTimes("", cpus);
    const double ownBefore = OwnCpuTicks();
    // Windows counts a process's time in clock ticks of about 16 ms: work until one has passed.
    volatile double sink = 1;
    for (int round = 0; round < 10000 && OwnCpuTicks() == ownBefore; ++round)
        for (int i = 0; i < 100000; ++i) sink = sink * 1.0000001 + 1e-9;
    const double own = OwnCpuTicks();
    const CpuTimes after = ReadCpuTimes("", cpus);
    EXPECT_GT(own, ownBefore);
    EXPECT_GT(own, 0);
    EXPECT_GT(after.all, 0);
    EXPECT_GE(after.busy, before.busy);
    EXPECT_GE(after.all, before.all);
    EXPECT_LE(after.busy, after.all);

    // A stand-in root means nothing on Windows, whose readings are system calls.
    EXPECT_EQ(ReadCpuTimes("C:\\stand-in", cpus).all, 0);
    EXPECT_EQ(ReadCpuQuota("C:\\stand-in"), 0);
}

// ---------------------------------------------------------------------------------------------
// The environment, live

static bool Listed(const std::string& entry)
{
    for (const char* const* variable = Environment(); *variable; ++variable)
        if (entry == *variable) return true;
    return false;
}

// Text as the C runtime's narrow copy of the environment holds it: in the ANSI code page.
static std::string Ansi(const std::wstring& text)
{
    const int length = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string ansi(size_t(std::max(length, 0)), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), &ansi[0], length, nullptr, nullptr);
    return ansi;
}

TEST(PlatformWindowsTest, AVariableIsSeenByTheRuntimeAndByWin32UntilItIsTakenOut)
{
    const char* name = "BRELVANE_PLATFORM_TEST";
    SetEnvironment(name, "C:\\Données\\Фракталы");
    const std::wstring wide = L"C:\\Données\\Фракталы";
    ASSERT_NE(_wgetenv(L"BRELVANE_PLATFORM_TEST"), nullptr);
    EXPECT_EQ(_wgetenv(L"BRELVANE_PLATFORM_TEST"), wide);
    ASSERT_NE(getenv(name), nullptr);
    EXPECT_EQ(getenv(name), Ansi(wide));
    EXPECT_TRUE(Listed("BRELVANE_PLATFORM_TEST=" + Ansi(wide)));
    wchar_t block[64] = L"";
    EXPECT_EQ(GetEnvironmentVariableW(L"BRELVANE_PLATFORM_TEST", block, 64), wide.size());
    EXPECT_EQ(block, wide);

    SetEnvironment(name, nullptr);
    EXPECT_EQ(getenv(name), nullptr);
    EXPECT_EQ(_wgetenv(L"BRELVANE_PLATFORM_TEST"), nullptr);
    EXPECT_FALSE(Listed("BRELVANE_PLATFORM_TEST=" + Ansi(wide)));
    EXPECT_EQ(GetEnvironmentVariableW(L"BRELVANE_PLATFORM_TEST", block, 64), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
}

// A variable is found in any case, as Windows finds it, and comes back spelled and valued exactly as
// the environment holds it, letters beyond the ANSI code page and an empty value included.
TEST(PlatformWindowsTest, AVariableIsFoundInAnyCaseWithItsOwnSpellingAndValue)
{
    struct FindCase {
        const wchar_t* name;  // as set
        const wchar_t* value;
        const char* asked;
    };
    const FindCase cases[] = {
        {L"brelvane_Platform_Case", L"Фракталы", "BRELVANE_PLATFORM_CASE"},
        {L"BRELVANE_PLATFORM_CASE", L"", "brelvane_platform_case"},
        {L"BRELVANE_PLATFORM_CASE", L"a=b", "BRELVANE_PLATFORM_CASE"},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(SetEnvironmentVariableW(c.name, c.value));
        std::string spelled, value;
        ASSERT_TRUE(FindVariable(c.asked, spelled, value));
        EXPECT_EQ(spelled, Utf8Text(c.name));
        EXPECT_EQ(value, Utf8Text(c.value));
        SetEnvironmentVariableW(c.name, nullptr);
        EXPECT_FALSE(FindVariable(c.asked, spelled, value));
    }
    std::string spelled, value;
    EXPECT_FALSE(FindVariable("BRELVANE_PLATFORM_CAS", spelled, value));  // a name's beginning is not the name

    // A value set over an entry of another spelling has the spelling it is set with, which libomp,
    // matching names as spelled, sees.
    ASSERT_TRUE(SetEnvironmentVariableW(L"brelvane_platform_case", L"old"));
    SetEnvironment("BRELVANE_PLATFORM_CASE", "new");
    ASSERT_TRUE(FindVariable("brelvane_platform_case", spelled, value));
    EXPECT_EQ(spelled, "BRELVANE_PLATFORM_CASE");
    EXPECT_EQ(value, "new");
    SetEnvironment("BRELVANE_PLATFORM_CASE", nullptr);
}

// The launcher's settings reach the OpenMP runtime that the viewer's DLL brings in after them: libomp
// reads them from the process's environment at its first call, which the launcher makes before it
// gives the user's values back.
TEST(PlatformWindowsTest, OpenMPsRuntimeLoadedAfterwardsTakesTheSettings)
{
    const std::string folder = ExecutableFolder(nullptr);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    const LoadedModule missing = LoadModule(folder + "no-such-module.dll");
    EXPECT_EQ(missing.handle, nullptr);
    EXPECT_FALSE(missing.error.empty());

    const std::string runtime = folder + "libomp.dll";
    ASSERT_TRUE(FileReadable(runtime)) << "no libomp.dll beside the test program";
    ASSERT_EQ(GetModuleHandleW(L"libomp.dll"), nullptr) << "libomp.dll was loaded before the test";
    SetEnvironment("OMP_NUM_THREADS", "3");
    SetEnvironment("KMP_BLOCKTIME", "7");
    const LoadedModule module = LoadModule(runtime);
    ASSERT_NE(module.handle, nullptr) << module.error;
    const auto maxThreads = reinterpret_cast<int (*)()>(ModuleEntry(module, "omp_get_max_threads"));
    const auto blockTime = reinterpret_cast<int (*)()>(ModuleEntry(module, "kmp_get_blocktime"));
    ASSERT_NE(maxThreads, nullptr);
    ASSERT_NE(blockTime, nullptr);
    const int threads = maxThreads();
    SetEnvironment("OMP_NUM_THREADS", nullptr);
    SetEnvironment("KMP_BLOCKTIME", nullptr);
    EXPECT_EQ(threads, 3);
    EXPECT_EQ(blockTime(), 7);
    EXPECT_EQ(ModuleEntry(module, "NoSuchEntry"), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The log's file, live

class PlatformWindowsLogTest : public testing::Test {
  protected:
    void SetUp() override
    {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
        base = std::wstring(temp) + L"brelvane-platform-" + std::to_wstring(GetCurrentProcessId());
        // A new wine prefix has no Temp folder until a program makes one; and wine gives its processes
        // small ids again and again, so a folder an earlier run could not remove may have this one's
        // name, and serves as well.
        for (const std::wstring& folder :
             {std::wstring(temp), base, base + L"\\Données", base + L"\\Données\\Фракталы"})
            ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        file = base + L"\\Données\\Фракталы\\Brelvane.log";
        path = Utf8Text(file);
    }
    void TearDown() override
    {
        DeleteFileW(file.c_str());
        for (const std::wstring& folder : {base + L"\\Données\\Фракталы", base + L"\\Données", base})
            RemoveDirectoryW(folder.c_str());
    }
    // Read as an editor would, while the log may still be open.
    std::string Contents()
    {
        std::string text;
        if (FILE* log = _wfopen(file.c_str(), L"rb")) {
            char buffer[65536];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, log)) > 0;) text.append(buffer, n);
            fclose(log);
        }
        return text;
    }
    std::wstring base, file;
    std::string path;
};

TEST_F(PlatformWindowsLogTest, TheLogIsEmptiedAsItOpensAndReadableWhileItIsWritten)
{
    FILE* earlier = _wfopen(file.c_str(), L"wb");
    ASSERT_NE(earlier, nullptr);
    fputs("an earlier session's report, longer than this one's\n", earlier);
    fclose(earlier);

    AppendFile log;
    ASSERT_EQ(OpenAppendFile(path.c_str(), log), 0);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(HANDLE(log.handle), &flags));
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);  // the programs the viewer starts do not get it
    EXPECT_EQ(Contents(), "");
    EXPECT_EQ(AppendWhole(log, "first\n", 6), 0);
    EXPECT_EQ(AppendWhole(log, "second\n", 7), 0);
    EXPECT_EQ(Contents(), "first\nsecond\n");
    CloseAppendFile(log);
    EXPECT_EQ(log.handle, -1);
}

// The group a writer gives, its first line naming it.
static std::string Group(char writer, int index)
{
    std::string group = std::string("<") + writer + " " + std::to_string(index) + ">\n";
    for (int line = 0; line < index % 40 * 3; ++line)
        group += std::string(line % 90 + 10, writer) + " " + std::to_string(index) + "\n";
    return group;
}

// One writer's groups, each written whole; 0, or the first error.
static int AppendGroups(AppendFile& log, char writer, int groups)
{
    int error = 0;
    for (int index = 0; index < groups && error == 0; ++index) {
        const std::string group = Group(writer, index);
        error = AppendWhole(log, group.data(), group.size());
    }
    return error;
}

// How many groups each appender writes, and how the second one, this program started again, is told
// what to do: the flag, the parent's process id, which names the events they meet by, and the log's
// path, as the wide command line holds it.
static const int appendedGroups = 400;
static const wchar_t secondAppenderFlag[] = L"--second-appender";

static std::wstring AppenderEvent(const wchar_t* what, DWORD parent)
{
    return std::wstring(L"Brelvane-test-") + what + L"-" + std::to_wstring(parent);
}

// The second appender's process: it opens the log, says so, waits for the first to say go, and
// appends its groups. Its exit status is the first error, 0 for none; 2: it was started wrongly.
static int SecondAppender()
{
    int count = 0;
    wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args || count != 4) return 2;
    const DWORD parent = DWORD(wcstoul(args[2], nullptr, 10));
    const std::string path = Utf8Text(args[3]);
    LocalFree(args);
    const HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, AppenderEvent(L"opened", parent).c_str());
    const HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, AppenderEvent(L"go", parent).c_str());
    AppendFile log;
    if (!opened || !go || OpenAppendFile(path.c_str(), log) != 0) return 2;
    // Long enough for any first appender that lives, and not for ever when it has died.
    if (!SetEvent(opened) || WaitForSingleObject(go, 300000) != WAIT_OBJECT_0) return 2;
    const int error = AppendGroups(log, 'B', appendedGroups);
    CloseAppendFile(log);
    return error;
}

// Two viewers of one file, each a process of its own as two viewers are, append groups of up to
// some 14 KB at the same time: every group lands whole, in one piece, each writer's in its order.
// They share no memory, only the file and what the system names after it.
TEST_F(PlatformWindowsLogTest, TwoAppendersKeepEveryGroupWhole)
{
    const DWORD self = GetCurrentProcessId();
    const HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, AppenderEvent(L"opened", self).c_str());
    const HANDLE go = CreateEventW(nullptr, TRUE, FALSE, AppenderEvent(L"go", self).c_str());
    ASSERT_TRUE(opened && go);
    AppendFile log;
    ASSERT_EQ(OpenAppendFile(path.c_str(), log), 0);

    wchar_t program[MAX_PATH + 1];
    ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH + 1), 0u);
    std::wstring command = std::wstring(L"\"") + program + L"\" " + secondAppenderFlag + L" " + std::to_wstring(self) +
                           L" \"" + file + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION second{};
    ASSERT_TRUE(CreateProcessW(program, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &second))
        << GetLastError();
    // The second opens the log after the first, emptying it before either writes; a second that
    // ends first has failed.
    const HANDLE either[] = {opened, second.hProcess};
    EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, INFINITE), WAIT_OBJECT_0) << "the second appender ended";
    SetEvent(go);
    const int error = AppendGroups(log, 'A', appendedGroups);
    CloseAppendFile(log);
    WaitForSingleObject(second.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(second.hProcess, &status);
    for (HANDLE handle : {second.hProcess, second.hThread, opened, go}) CloseHandle(handle);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(status, 0u) << "the second appender's first error";

    const std::string text = Contents();
    int next[2] = {0, 0};
    for (size_t at = 0; at < text.size();) {
        const int w = text[at + 1] - 'A';
        ASSERT_EQ(text[at], '<') << "at byte " << at;
        ASSERT_TRUE(w == 0 || w == 1) << "at byte " << at;
        const std::string group = Group(char('A' + w), next[w]);
        ASSERT_EQ(text.compare(at, group.size(), group), 0) << "group " << next[w] << " of " << char('A' + w);
        at += group.size();
        ++next[w];
    }
    EXPECT_EQ(next[0], appendedGroups);
    EXPECT_EQ(next[1], appendedGroups);
}

// The system's words, ending as strerror's do, so that the program's messages read the same.
TEST_F(PlatformWindowsLogTest, AFailureIsSaidInTheSystemsWordsWithoutTheirFullStop)
{
    AppendFile log;
    const std::string missing = Utf8Text(base + L"\\Фракталы-нет\\Brelvane.log");
    EXPECT_EQ(OpenAppendFile(missing.c_str(), log), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(log.handle, -1);
    for (int error : {ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL, ERROR_ACCESS_DENIED}) {
        const std::string words = ErrorText(error);
        SCOPED_TRACE(words);
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words.find_first_of(".\r\n"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// The team's wait, live

// A waiter sleeps while the word stays as it was, and wakes when another thread changes it and
// wakes its waiters. A wait that did not sleep would return at once, again and again, thousands of
// times while the main thread looks; one that sleeps returns only when woken, or now and then
// early, as the system may. Whatever the machine's speed or load, a sleeping waiter passes: the
// main thread's looking only gives a spinning one the time to show itself.
TEST(PlatformWindowsTest, AWaitSleepsWhileTheWordStaysAndEndsWhenItIsChangedAndWoken)
{
    const long spinning = 1000;  // returns that no sleeping wait gives while the word stays
    std::atomic<int> word{0};
    std::atomic<long> returns{0};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        while (word.load() == 0) {
            WaitWhileEquals(word, 0);
            ++returns;
        }
    });
    while (!started) std::this_thread::yield();
    for (int look = 0; look < 100 && returns < spinning; ++look) Sleep(2);
    EXPECT_LT(returns.load(), spinning) << "the wait returned again and again while the word stayed";
    // Had the wake not reached it, the waiter would sleep on, and the join with it.
    word.store(1);
    WakeWaiters(word);
    waiter.join();
    WaitWhileEquals(word, 0);  // the word differs already: no wait
}

// The second appender runs as this program started again; every other run is GoogleTest's.
int main(int argc, char** argv)
{
    if (argc > 1 && argv[1] == Utf8Text(secondAppenderFlag)) return SecondAppender();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
