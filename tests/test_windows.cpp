// The Windows build, seen from Linux: its own objects read for a stack move that real Windows would
// fault on, and its viewer, started through wine on an X server of its own, against this build's. The
// Windows build's folder and its packages come from scripts/windows.sh, which runs these tests; without
// them every test here is skipped.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "e2e_support.h"

// ---------------------------------------------------------------------------------------------
// The Windows build

// Its build folder, as scripts/windows.sh gives it; null: there is none.
static const char* WindowsBuild()
{
    const char* build = getenv("BRELVANE_WINDOWS_BUILD");
    return build && *build ? build : nullptr;
}

#define REQUIRE_WINDOWS_BUILD()                                                                                        \
    do {                                                                                                               \
        if (!WindowsBuild())                                                                                           \
            GTEST_SKIP() << "no Windows build: scripts/windows.sh builds one and runs these with "                     \
                            "BRELVANE_WINDOWS_BUILD set";                                                              \
    } while (0)

// ---------------------------------------------------------------------------------------------
// The objects
//
// Windows keeps the stack 16-byte aligned, and an aligned move of a ymm (32 bytes) or zmm (64 bytes)
// register faults wherever it meets a slot off such a boundary. clang spills them with aligned moves
// only in a function that has first realigned its stack pointer (and $-32 or $-64, %rsp), and then
// from %rsp alone: %rbp keeps the frame as it came in. mingw-w64's GCC, which cannot realign, spills
// them aligned all the same (GCC bug 54412); a compiler or flag that brought that back would fault on
// real Windows and not under wine, whose stacks may happen to be aligned.

// The lines of objdump's disassembly of one object that move a ymm or zmm register aligned to or from
// the stack where its function has not realigned the stack pointer for it.
static std::vector<std::string> MisalignedStackMoves(const std::vector<std::string>& listing)
{
    static const std::regex function(R"(^[0-9a-f]+ <.*>:$)");
    static const std::regex realign(R"(\band\s+\$0xf+([0-9a-f]0),%rsp$)");
    static const std::regex move(R"(\bvmov(aps|apd|dqa|dqa32|dqa64)\s)");
    static const std::regex wide(R"(%([yz])mm[0-9]+)");
    static const std::regex stack(R"(\((%rsp|%rbp)[,)])");
    std::vector<std::string> faults;
    unsigned long aligned = 16;  // what the function's stack pointer is aligned to from here on
    for (const std::string& line : listing) {
        std::smatch found;
        if (std::regex_search(line, function)) {
            aligned = 16;
        } else if (std::regex_search(line, found, realign)) {
            aligned = std::max(aligned, 256 - std::stoul(found[1].str(), nullptr, 16));
        } else if (std::regex_search(line, found, move)) {
            const std::string operands = line.substr(size_t(found.position(0)));
            std::smatch base, reg;
            if (!std::regex_search(operands, reg, wide) || !std::regex_search(operands, base, stack)) continue;
            const unsigned long needed = reg[1] == "y" ? 32 : 64;
            if (base[1] == "%rbp" || aligned < needed) faults.push_back(line);
        }
    }
    return faults;
}

TEST(WindowsObjects, TheCheckFindsAlignedWideMovesOnAStackNotRealignedForThem)
{
    const std::string start = "0000000140001000 <f>:", next = "0000000140002000 <g>:";
    const std::string to32 = "  140001004:\tand    $0xffffffffffffffe0,%rsp";
    const std::string to64 = "  140001004:\tand    $0xffffffffffffffc0,%rsp";
    const struct {
        const char* label;
        std::vector<std::string> listing;
        size_t faults;
    } cases[] = {
        {"GCC's spill, no realignment", {start, "  140001008:\tvmovaps %ymm6,0x20(%rsp)"}, 1},
        {"clang's: realigned to 32 for a ymm", {start, to32, "  140001008:\tvmovaps %ymm6,0x20(%rsp)"}, 0},
        {"realigned to 64 for a zmm", {start, to64, "  140001008:\tvmovdqa64 %zmm3,0x40(%rsp)"}, 0},
        {"a zmm where 32 is all", {start, to32, "  140001008:\tvmovapd 0x40(%rsp),%zmm1"}, 1},
        {"an indexed zmm, masked", {start, to32, "  140001008:\tvmovdqa32 0x100(%rsp,%rax,1),%zmm2{%k1}"}, 1},
        {"from %rbp, which keeps the frame unaligned", {start, to64, "  140001008:\tvmovapd 0x40(%rbp),%ymm1"}, 1},
        {"a move before the realignment", {start, "  140001000:\tvmovaps %ymm6,(%rsp)", to32}, 1},
        {"the next function is not realigned", {start, to32, next, "  140002008:\tvmovdqa %ymm0,(%rsp)"}, 1},
        {"unaligned, 16 bytes, off the stack, between registers",
         {start, "  140001008:\tvmovups %ymm6,0x20(%rsp)", "  14000100c:\tvmovaps %xmm6,0x20(%rsp)",
          "  140001010:\tvmovapd (%rax),%ymm1", "  140001014:\tvmovdqa64 %zmm1,%zmm2",
          "  140001018:\tvmovaps 0x20(%rsi),%ymm0"},
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(MisalignedStackMoves(c.listing).size(), c.faults) << c.label;
}

// The lines objdump prints for an object; empty when it cannot read it.
static std::vector<std::string> Objdump(const std::string& options, const std::string& path)
{
    const std::string objdump = ProgramPath("x86_64-w64-mingw32-objdump");
    std::vector<std::string> lines;
    if (objdump.empty()) return lines;
    FILE* listing = popen(("'" + objdump + "' " + options + " '" + path + "' 2>/dev/null").c_str(), "r");
    if (!listing) return lines;
    char line[4096];
    while (fgets(line, sizeof line, listing)) lines.emplace_back(line, strcspn(line, "\n"));
    if (pclose(listing) != 0) lines.clear();
    return lines;
}

TEST(WindowsObjects, NoObjectOfOursMovesAWideRegisterAlignedOnAnUnalignedStack)
{
    REQUIRE_WINDOWS_BUILD();
    ASSERT_FALSE(ProgramPath("x86_64-w64-mingw32-objdump").empty())
        << "x86_64-w64-mingw32-objdump (binutils-mingw-w64-x86-64) is missing";
    long long instructions = 0;
    // Only our own: SDL.dll has no AVX code, and the runtime DLLs are built without it.
    for (const char* object : {"brelvane.exe", "viewer.dll"}) {
        const std::string path = std::string(WindowsBuild()) + "/" + object;
        ASSERT_EQ(access(path.c_str(), R_OK), 0) << path << " is missing";
        const std::vector<std::string> listing = Objdump("-d --no-show-raw-insn", path);
        // An instruction's line: its address, a colon and a tab.
        const long long read = std::count_if(listing.begin(), listing.end(), [](const std::string& line) {
            return line.find(":\t") != line.npos;
        });
        const std::vector<std::string> faults = MisalignedStackMoves(listing);
        EXPECT_GT(read, 1000) << path << ": objdump read almost nothing";
        EXPECT_TRUE(faults.empty()) << path << ": " << faults.size() << " misaligned stack moves, the first "
                                    << (faults.empty() ? "" : faults.front());
        printf("%s: %lld instructions read, %zu aligned moves of ymm or zmm on a stack not realigned for them\n",
               object, read, faults.size());
        instructions += read;
    }
    RecordProperty("instructions", std::to_string(instructions));
}

// One C runtime in the process: the launcher's changes to the environment reach the viewer's getenv
// through the runtime's own copy of it, which a second runtime would not share, and libomp.dll, which
// the viewer brings in, allocates and frees across the same heap.
TEST(WindowsObjects, TheProgramItsViewerAndItsOpenMPRuntimeImportOneCRuntime)
{
    REQUIRE_WINDOWS_BUILD();
    static const std::regex runtime(R"(^\s*DLL Name: ((msvcr|ucrtbase|vcruntime|api-ms-win-crt-).*)$)",
                                    std::regex::icase);
    std::set<std::string> all;
    for (const char* object : {"brelvane.exe", "viewer.dll", "libomp.dll"}) {
        const std::string path = std::string(WindowsBuild()) + "/stage/" + object;
        ASSERT_EQ(access(path.c_str(), R_OK), 0) << path << " is missing";
        std::set<std::string> imported;
        for (const std::string& line : Objdump("-p", path)) {
            std::smatch found;
            if (std::regex_search(line, found, runtime)) imported.insert(found[1]);
        }
        EXPECT_EQ(imported, std::set<std::string>{"msvcrt.dll"}) << object;
        all.insert(imported.begin(), imported.end());
    }
    EXPECT_EQ(all.size(), 1u);
}

// The launcher has neither SDL nor OpenMP, on Windows too: it sets the runtime's environment before
// the viewer's DLL brings either in, and a start without a display fails in the viewer, not before it.
TEST(WindowsObjects, TheLauncherImportsNeitherSDLNorOpenMP)
{
    REQUIRE_WINDOWS_BUILD();
    static const std::regex library(R"(^\s*DLL Name: (.*)$)");
    std::set<std::string> imported;
    for (const std::string& line : Objdump("-p", std::string(WindowsBuild()) + "/stage/brelvane.exe")) {
        std::smatch found;
        if (std::regex_search(line, found, library)) imported.insert(found[1]);
    }
    ASSERT_FALSE(imported.empty()) << "objdump read no imports of brelvane.exe";
    for (const char* dll : {"SDL.dll", "libomp.dll"}) EXPECT_EQ(imported.count(dll), 0u) << dll;
}

// What users download has no debugging information, in the program or in the compiler's DLLs; the
// build folder keeps the program's, for a crash's stack.
TEST(WindowsObjects, WhatShipsIsStrippedAndTheBuildKeepsTheProgramsSymbols)
{
    REQUIRE_WINDOWS_BUILD();
    const auto debugSections = [](const std::string& path) {
        const std::vector<std::string> headers = Objdump("-h", path);
        EXPECT_FALSE(headers.empty()) << "objdump cannot read " << path;
        return std::count_if(headers.begin(), headers.end(), [](const std::string& line) {
            return line.find(" .debug_") != line.npos;
        });
    };
    const std::string stage = std::string(WindowsBuild()) + "/stage/";
    const CommandResult shipped = RunCommand("ls '" + stage + "' | grep -E '[.](exe|dll)$'", stage);
    std::istringstream files(shipped.output);
    int count = 0;
    for (std::string file; std::getline(files, file); ++count) EXPECT_EQ(debugSections(stage + file), 0) << file;
    EXPECT_GE(count, 7) << shipped.output;
    for (const char* object : {"brelvane.exe", "viewer.dll"})
        EXPECT_GT(debugSections(std::string(WindowsBuild()) + "/" + object), 0) << object << " in the build folder";
}

// The zip, as the tests here and its users unpack it: one folder, Brelvane-VERSION/, its entries in
// the order of their names, every one dated alike (SOURCE_DATE_EPOCH), so that the same sources give
// the same bytes on any machine.
TEST(WindowsPackages, TheZipIsOneFolderInTheOrderOfItsNamesDatedAlike)
{
    REQUIRE_WINDOWS_BUILD();
    const std::string zip = std::string(WindowsBuild()) + "/brelvane-" BRELVANE_VERSION "-win64.zip";
    const CommandResult listing = RunCommand("unzip -Z -T '" + zip + "'", WindowsBuild());
    ASSERT_EQ(listing.status, 0) << listing.errors;
    std::vector<std::string> names;
    std::set<std::string> times;
    std::istringstream lines(listing.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string mode, version, system, size, kind, method, time, name;
        if (!(fields >> mode >> version >> system >> size >> kind >> method >> time >> name)) continue;
        if (mode.size() != 10) continue;  // the heading and the total
        names.push_back(name);
        times.insert(time);
    }
    ASSERT_GT(names.size(), 20u) << listing.output;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << listing.output;
    for (const std::string& name : names) EXPECT_EQ(name.rfind("Brelvane-" BRELVANE_VERSION "/", 0), 0u) << name;
    EXPECT_EQ(times.size(), 1u) << listing.output;
}

// ---------------------------------------------------------------------------------------------
// The source packages' entries
//
// scripts/windows.sh fetches the libraries' sources through an apt configuration of its own, whose
// deb-src entries it derives from the machine's: the same archives for the machine's release, signed by
// Debian's archive keyring or by apt's own keys, and Debian 12 beside the release's own suite, for
// SDL 1.2's pinned source. An entry whose key is written into it, over several lines, is none of
// Debian's keyring files, and must not be taken for an entry without a key, which apt's keys sign.

using AptSourcesTest = ScratchDirTest;

TEST_F(AptSourcesTest, TheEntriesAreTheMachinesOwnArchivesWithDebian12BesideTheRelease)
{
    const std::string debian = "/usr/share/keyrings/debian-archive-keyring.gpg";
    const struct {
        const char* label;
        const char* release;
        std::string sources;  // etc/apt/sources.list.d/debian.sources
        std::string list;     // etc/apt/sources.list
        std::string expected;
    } cases[] = {
        {"deb822, Debian's keyring", "trixie",
         "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie trixie-updates\nComponents: main\n"
         "Signed-By: " +
             debian +
             "\n\nTypes: deb\nURIs: http://deb.debian.org/debian-security\n"
             "Suites: trixie-security\nComponents: main\nSigned-By: " +
             debian + "\n",
         "",
         "Types: deb-src\nSuites: trixie trixie-updates bookworm\nURIs: http://deb.debian.org/debian\n"
         "Components: main\nSigned-By: " +
             debian +
             "\n\nTypes: deb-src\nSuites: trixie-security\n"
             "URIs: http://deb.debian.org/debian-security\nComponents: main\nSigned-By: " +
             debian + "\n\n---\n"},
        {"deb822 on Debian 12, another release's suite and a disabled entry", "bookworm",
         "Types: deb\nURIs: http://mirror.example/debian\nSuites: bookworm sid\nComponents: main contrib\n\n"
         "Types: deb\nEnabled: no\nURIs: http://other.example/debian\nSuites: bookworm\nComponents: main\n",
         "", "Types: deb-src\nSuites: bookworm\nURIs: http://mirror.example/debian\nComponents: main contrib\n\n---\n"},
        {"a key written into the entry", "trixie",
         "Types: deb\nURIs: http://deb.debian.org/debian\nSuites: trixie\nComponents: main\nSigned-By:\n"
         " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGbp\n -----END PGP PUBLIC KEY BLOCK-----\n\n"
         "Types: deb\nURIs: http://mirror.example/debian\nSuites: trixie\nComponents: main\n",
         "", "Types: deb-src\nSuites: trixie bookworm\nURIs: http://mirror.example/debian\nComponents: main\n\n---\n"},
        {"one-line entries: another archive's key, no key, Debian's", "trixie", "",
         "deb [signed-by=/usr/share/keyrings/other.gpg] http://other.example/debian trixie main\n"
         "deb http://deb.debian.org/debian trixie main contrib # a comment\n"
         "deb [arch=amd64 signed-by=" +
             debian + "] http://mirror.example/debian trixie-updates main\n",
         "---\ndeb-src http://deb.debian.org/debian trixie main contrib\n"
         "deb-src http://deb.debian.org/debian bookworm main contrib\n"
         "deb-src [arch=amd64 signed-by=" +
             debian + "] http://mirror.example/debian trixie-updates main\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string etc = dir + "/etc", out = dir + "/apt";
        ASSERT_EQ(RunCommand("rm -rf '" + etc + "' '" + out + "' && mkdir -p '" + etc + "/sources.list.d'", dir).status,
                  0);
        if (!c.sources.empty()) std::ofstream(etc + "/sources.list.d/debian.sources") << c.sources;
        if (!c.list.empty()) std::ofstream(etc + "/sources.list") << c.list;
        const CommandResult written =
            RunCommand("bash -c '. \"$1\"; apt_dir=\"$2\"; write_apt_sources \"$3\" \"$4\" && { cat "
                       "\"$2\"/sources.list.d/*.sources 2>/dev/null || true; "
                       "echo ---; cat \"$2/sources.list\"; }' bash '" BRELVANE_SOURCE_DIR "/scripts/windows.sh' '" +
                           out + "' '" + etc + "' " + c.release,
                       dir);
        EXPECT_EQ(written.status, 0) << written.errors;
        EXPECT_EQ(written.output, c.expected);
    }
}

// ---------------------------------------------------------------------------------------------
// The viewer under wine
//
// Started from the zip, unpacked into a folder whose name has letters outside every single-byte code
// page, with its working folder another such, as a user would keep them: the viewer must find its
// own files and write its log through the wide-character API. Beside it runs this build's viewer,
// given the same input; both must give the same reports and the same pixels.

static const std::string unicodeFolder = "Donn\u00e9es/\u0424\u0440\u0430\u043a\u0442\u0430\u043b\u044b";

class WindowsViewerTest : public EndToEndTest {
  protected:
    void SetUp() override
    {
        REQUIRE_WINDOWS_BUILD();
        EndToEndTest::SetUp();
        // Debian's wine is a script that would rather start a 32-bit loader, and says so when there
        // is none; its 64-bit loader is its own program.
        wine = access("/usr/lib/wine/wine64", X_OK) == 0 ? "/usr/lib/wine/wine64" : ProgramPath("wine64");
        if (wine.empty()) wine = ProgramPath("wine");
        ASSERT_FALSE(wine.empty()) << "wine is missing";
        const std::string zip = std::string(WindowsBuild()) + "/brelvane-" BRELVANE_VERSION "-win64.zip";
        ASSERT_EQ(access(zip.c_str(), R_OK), 0) << zip << " is missing";
        const std::string unpacked = dir + "/" + unicodeFolder;
        const CommandResult unzip =
            RunCommand("mkdir -p '" + unpacked + "' && unzip -q '" + zip + "' -d '" + unpacked + "'", dir);
        ASSERT_EQ(unzip.status, 0) << unzip.output;
        program = unpacked + "/Brelvane-" BRELVANE_VERSION "/brelvane.exe";
        ASSERT_EQ(access(program.c_str(), R_OK), 0) << program << " is not in the zip";
        ASSERT_EQ(RunCommand("mkdir -p 'home/" + unicodeFolder + "'", dir).status, 0);
        viewer.emplace(dir, dir + "/home/" + unicodeFolder);
    }

    // wine's desktop stays on the X server of the test that started it, which ends with the test:
    // every test ends its wine session, and the next starts its own.
    void TearDown() override
    {
        viewer.reset();
        RunCommand("timeout 60 wineserver -k", dir);
        if (!ownPrefix.empty()) setenv("WINEPREFIX", sharedPrefix.c_str(), 1);
        EndToEndTest::TearDown();
    }

    // A wine prefix of the test's own, a copy of the tests' one, for what would change that one for
    // the tests after it: an installation, or a desktop made without a display. Its wine server is
    // its own too, and ends with the test.
    void UsePrefixOfItsOwn()
    {
        const char* given = getenv("WINEPREFIX");
        ASSERT_TRUE(given && *given) << "the tests' wine prefix (WINEPREFIX) is not set";
        sharedPrefix = given;
        ownPrefix = dir + "/prefix";
        ASSERT_EQ(RunCommand("cp -a '" + sharedPrefix + "' '" + ownPrefix + "'", dir).status, 0);
        setenv("WINEPREFIX", ownPrefix.c_str(), 1);
    }

    // Installs the build's installer, `setup`, silently into a prefix of the test's own.
    void InstallIntoPrefixOfItsOwn(std::string& setup)
    {
        ASSERT_NO_FATAL_FAILURE(UsePrefixOfItsOwn());
        setup = std::string(WindowsBuild()) + "/brelvane-" BRELVANE_VERSION "-setup.exe";
        const CommandResult install = RunCommand("timeout 300 '" + wine + "' '" + setup + "' /S 2>&1", dir);
        ASSERT_EQ(install.status, 0) << install.output;
        // The installer's session has a desktop without a display; the program's starts afresh.
        RunCommand("timeout 60 wineserver -k", dir);
    }

    ViewerLaunch UnderWine() const
    {
        ViewerLaunch launch;
        launch.command = {wine, program};
        return launch;
    }

    // Wine takes keys only in the window that has the focus, and the X server has no window manager
    // to give it.
    static void Focus(ViewerProcess& process)
    {
        ASSERT_EQ(process.X("windowfocus --sync " + std::to_string(process.window())), 0);
    }

    // Looks while the program runs for its message box, the one window named as the program, and
    // for its viewer's window, whichever shows first, by name: started through wine's start, the
    // program is start's child, with a process of its own. Both empty: it ended without either, or
    // showed neither in the safety timeout.
    static void WaitForBoxOrWindow(ViewerProcess& process, std::string& box, std::string& window)
    {
        box.clear();
        window.clear();
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        for (bool running = true; running && std::chrono::steady_clock::now() < deadline;) {
            running = process.Running();  // before the looks: a box seen after the end would be a stray
            for (auto [pattern, found] :
                 {std::pair<const char*, std::string*>{"^Brelvane$", &box}, {"^Brelvane with Kestova", &window}}) {
                std::string listed;
                if (process.X(std::string("search --onlyvisible --name '") + pattern + "'", &listed) == 0 &&
                    !listed.empty())
                    *found = listed.substr(0, listed.find('\n'));
            }
            if (!box.empty() || !window.empty()) return;
            std::this_thread::sleep_for(pollInterval);
        }
    }

    // Presses a key in the window, which wine gives it only with the focus.
    static void KeyIn(ViewerProcess& process, const std::string& window, const char* key)
    {
        ASSERT_EQ(process.X("windowfocus --sync " + window), 0);
        process.Keys(key);
    }

    // Ends the viewer with Escape in its window, as soon as that is seen: a window wine has only just
    // mapped may not take the focus yet, and the key goes nowhere. It is pressed again, a second
    // apart, while the viewer runs; its status is the caller's to check.
    static void QuitIn(ViewerProcess& process, const std::string& window)
    {
        for (int tries = 0; tries < 10 && process.Running(); ++tries) {
            KeyIn(process, window, "Escape");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (process.Running() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(pollInterval);
        }
    }

    // What a user gives both builds' viewers: keys, or where they are null, a click of the button at
    // (x, y); neither, for the start view.
    struct Step {
        const char* label;
        const char* keys;
        int button, x, y;
    };
    // Starts this build's viewer beside the Linux build's, gives both each step in turn, and after each
    // expects the Linux build's report and image from the one under wine; both quit at the end.
    void ExpectTheLinuxBuildsReportsAndImages(const std::vector<Step>& steps)
    {
        ViewerProcess linux(dir + "/linux", dir + "/linux/work");
        linux.Start();
        viewer->Start(UnderWine());
        ASSERT_NE(linux.WaitForWindow(), 0u);
        ASSERT_NE(viewer->WaitForWindow(), 0u);
        for (const Step& step : steps) {
            SCOPED_TRACE(step.label);
            for (ViewerProcess* process : {&linux, &*viewer}) {
                if (step.keys) {
                    Focus(*process);
                    process->Keys(step.keys);
                } else if (step.button) {
                    process->Click(step.button, step.x, step.y);
                }
            }
            const Report expected = linux.NextReport(), shown = viewer->NextReport();
            EXPECT_EQ(shown.fractal, expected.fractal);
            EXPECT_EQ(shown.colormap, expected.colormap);
            EXPECT_EQ(shown.window, expected.window);
            EXPECT_EQ(shown.iterations, expected.iterations);
            EXPECT_EQ(shown.inSet, expected.inSet);
            EXPECT_EQ(shown.escaped, expected.escaped);
            const Image linuxImage = linux.Screenshot();
            ASSERT_EQ(linuxImage.width, imageWidth);
            EXPECT_EQ(viewer->WaitForImage(linuxImage), "");
        }
        for (ViewerProcess* process : {&linux, &*viewer}) {
            Focus(*process);
            process->Keys("Escape");
            EXPECT_EQ(process->WaitForExit(), 0);
        }
    }

    std::string wine, program;
    std::string sharedPrefix, ownPrefix;  // the tests' wine prefix, and the test's own if it has one
};

TEST_F(WindowsViewerTest, StartsWithTheTitleTheReportAndTheImageOfTheLinuxBuild)
{
    viewer->Start(UnderWine());
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    std::string title;
    EXPECT_EQ(viewer->X("getwindowname " + std::to_string(viewer->window()), &title), 0);
    EXPECT_EQ(title, "Brelvane with Kestova v" BRELVANE_VERSION "\n");
    const Report first = viewer->NextReport();  // from the log in its working folder
    ExpectReport(first, "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(first);
    EXPECT_EQ(viewer->WaitForImage(ExpectedImage(4)), "");  // "Plasma"
    Focus(*viewer);
    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
    EXPECT_EQ(ReadReports(viewer->LogPath()).size(), 1u) << viewer->Log();
}

TEST_F(WindowsViewerTest, EveryKeyAndButtonGivesTheLinuxBuildsReportAndImage)
{
    ExpectTheLinuxBuildsReportsAndImages({
        {"the start view", nullptr, 0, 0, 0},
        {"Right", "Right", 0, 0, 0},
        {"Left", "Left", 0, 0, 0},
        {"i", "i", 0, 0, 0},
        {"o", "o", 0, 0, 0},
        {"Down", "Down", 0, 0, 0},
        {"Up", "Up", 0, 0, 0},
        {"button 1", nullptr, 1, 700, 200},
        {"button 3", nullptr, 3, 300, 500},
        {"space", "space", 0, 0, 0},
    });
}

// SDL takes a button's coordinate of 0 for "no position" and puts the pointer's last one in its
// place, which Windows's SDL learns only as it takes in its events: a click that comes right behind
// its motion, as a tap's, a pen's or a remote desktop's does, would land where the pointer was. Each
// click is one xdotool command, the pointer moved and the button pressed at once; each on the first
// column or row comes from a click elsewhere, whose place SDL has taken in, and from the same view on
// both builds, the start view moved by that click alone.
TEST_F(WindowsViewerTest, AClickOnTheFirstColumnOrRowLandsThereAsOnLinux)
{
    ExpectTheLinuxBuildsReportsAndImages({
        {"the start view", nullptr, 0, 0, 0},
        {"elsewhere", nullptr, 1, 700, 200},
        {"the first column", nullptr, 1, 0, 384},
        {"the start view again", "space", 0, 0, 0},
        {"elsewhere again", nullptr, 1, 300, 500},
        {"the first row", nullptr, 3, 512, 0},
    });
}

// Windows has no DISPLAY, and wine passes the variable through. Without it, wine's null driver keeps
// every window off any screen, yet the viewer must start, render and report, as it does on Windows.
TEST_F(WindowsViewerTest, StartsWithoutADisplayVariable)
{
    UsePrefixOfItsOwn();
    const CommandResult null = RunCommand(
        "timeout 60 '" + wine + "' reg add 'HKCU\\Software\\Wine\\Drivers' /v Graphics /d null /f 2>&1", dir);
    ASSERT_EQ(null.status, 0) << null.output;
    ViewerLaunch launch = UnderWine();
    launch.withDisplay = false;
    viewer->Start(launch);
    const Report first = viewer->NextReport();
    ExpectReport(first, "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    ExpectStartCounts(first);
    EXPECT_EQ(viewer->Stderr(), "");
}

// The launcher hides a value that would crash the runtime before the viewer's DLL brings libomp in,
// which reads its variables from the process's environment at its first call: had the hiding not
// reached the environment, libomp would try to start the team it names. Windows takes a variable's
// name in any case, and so does the launcher, which says it as the user spelled it.
TEST_F(WindowsViewerTest, AHarmfulTeamSizeIsHiddenFromTheRuntimeInAnyCase)
{
    const char* own = getenv("OMP_NUM_THREADS");
    const std::string kept = own ? own : "";
    for (const char* name : {"OMP_NUM_THREADS", "omp_num_threads"}) {
        SCOPED_TRACE(name);
        ViewerProcess process(dir + "/" + name, dir + "/" + name + "/work");
        ViewerLaunch launch = UnderWine();
        // Without the tests' own OMP_NUM_THREADS beside the user's in lower case, which Windows
        // would take for the same variable twice.
        launch.asUserRunsIt = islower(name[0]);
        setenv(name, "100000", 1);
        process.Start(launch);
        unsetenv(name);
        own ? setenv("OMP_NUM_THREADS", kept.c_str(), 1) : unsetenv("OMP_NUM_THREADS");
        ASSERT_NE(process.WaitForWindow(), 0u);
        ExpectReport(process.NextReport(), "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
        EXPECT_NE(process.Stderr().find("brelvane: ignoring " + std::string(name) +
                                        "=100000: more threads than the limit of 4096"),
                  std::string::npos)
            << process.Stderr();
        Focus(process);
        process.Keys("Escape");
        EXPECT_EQ(process.WaitForExit(), 0);
    }
}

// libomp's own warnings leave the viewer running: KMP_BLOCKTIME=-5 is the user's choice, which libomp
// says it replaces by its default. Built on Linux, LLVM 15 and later wrote its messages in a form that
// ends the program at the first one (scripts/patches/openmp-messages-for-the-target.patch).
TEST_F(WindowsViewerTest, TheRuntimesOwnWarningsLeaveTheViewerRunning)
{
    const char* own = getenv("KMP_BLOCKTIME");
    const std::string kept = own ? own : "";
    setenv("KMP_BLOCKTIME", "-5", 1);
    viewer->Start(UnderWine());
    own ? setenv("KMP_BLOCKTIME", kept.c_str(), 1) : unsetenv("KMP_BLOCKTIME");
    ASSERT_NE(viewer->WaitForWindow(), 0u);
    ExpectReport(viewer->NextReport(), "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    Focus(*viewer);
    viewer->Keys("Escape");
    EXPECT_EQ(viewer->WaitForExit(), 0);
}

// A line that ends the program goes to stderr; started without one, as from the Start menu, it is
// shown in a message box, which waits for the user. The exit status is the same both ways. The
// executable alone, without its viewer, cannot go on. wine's start, as Explorer does, starts it
// with no standard handles at all.
TEST_F(WindowsViewerTest, AnEndingErrorGoesToStderrOrElseToAMessageBox)
{
    const std::string alone = dir + "/alone/" + unicodeFolder;
    const std::string unpacked = program.substr(0, program.rfind('/'));
    ASSERT_EQ(RunCommand("mkdir -p '" + alone + "' && cp -r '" + unpacked + "'/. '" + alone + "/' && rm '" + alone +
                             "/viewer.dll'",
                         dir)
                  .status,
              0);
    program = alone + "/brelvane.exe";
    for (const bool withStderr : {true, false}) {
        SCOPED_TRACE(withStderr ? "with stderr" : "from start, without stderr");
        ViewerProcess process(dir + (withStderr ? "/with" : "/without"), dir + "/work");
        ViewerLaunch launch = UnderWine();
        if (!withStderr) launch.command = {wine, "start", "/wait", "/unix", program};
        process.Start(launch);
        // Looked for while it runs: a box would keep it from ending until someone dismissed it.
        std::string box, window;
        WaitForBoxOrWindow(process, box, window);
        EXPECT_EQ(window, "") << "the viewer started without its viewer.dll";
        if (withStderr) {
            EXPECT_EQ(box, "") << "a message box as well";
            if (!box.empty()) KeyIn(process, box, "Return");
            EXPECT_EQ(process.WaitForExit(), 1);
            EXPECT_EQ(process.Stderr().rfind("brelvane: cannot load viewer.dll: ", 0), 0u) << process.Stderr();
            continue;
        }
        ASSERT_FALSE(box.empty()) << "no message box appeared";
        KeyIn(process, box, "Return");
        EXPECT_EQ(process.WaitForExit(), 1);
    }
}

// The viewer and the DLLs it needs come from the program's own folder, and Windows's system
// folder, alone. A viewer.dll in ..\lib\brelvane beside the program's folder, where Linux's
// installation keeps it, is anyone's there: the root of a second drive, the Downloads folder a zip
// was unpacked in. A DLL on PATH is anyone's too, and must not stand in for one of the program's that
// is missing or of another kind, which the program names instead, with its folder. The planted DLL ends the process
// with status 75 as it loads; and wine says every DLL it loads, wherever it comes from, also one
// whose entry real Windows would not run for want of what the viewer takes from it.
TEST_F(WindowsViewerTest, TheViewerAndItsDllsAreLoadedOnlyFromTheProgramsFolder)
{
    const std::string unpacked = program.substr(0, program.rfind('/'));
    const std::string planted = std::string(WindowsBuild()) + "/tests/planted.dll";
    ASSERT_EQ(access(planted.c_str(), R_OK), 0) << planted << " is missing";
    const std::string above = unpacked.substr(0, unpacked.rfind('/')) + "/lib/brelvane", onPath = dir + "/on-path";
    ASSERT_EQ(RunCommand("mkdir -p '" + above + "' '" + onPath + "' && cp '" + planted + "' '" + above +
                             "/viewer.dll' && cp '" + planted + "' '" + onPath + "/libomp.dll'",
                         dir)
                  .status,
              0);
    const char* path = getenv("WINEPATH");
    const char* debug = getenv("WINEDEBUG");
    const std::string keptPath = path ? path : "", keptDebug = debug ? debug : "";
    std::string windowsOnPath = "Z:" + onPath;
    std::replace(windowsOnPath.begin(), windowsOnPath.end(), '/', '\\');
    std::string folder = "Z:" + unpacked;
    std::replace(folder.begin(), folder.end(), '/', '\\');
    const struct {
        const char* label;
        const char* change;  // to the program's own libomp.dll; null: none
        std::string named;   // the DLL that keeps the viewer from loading, as the program names it
    } cases[] = {
        {"a viewer.dll planted above the program's folder", nullptr, ""},
        {"libomp.dll on PATH, the program's own gone", "rm libomp.dll",
         "libomp.dll, which viewer.dll needs, is neither in " + folder + " nor in Windows's system folder\n"},
        {"libomp.dll on PATH, the program's own of another kind", "echo 'not a DLL' >libomp.dll",
         "libomp.dll in " + folder + " is not a 64-bit Windows DLL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.change) {
            ASSERT_EQ(RunCommand("cd '" + unpacked + "' && " + c.change, dir).status, 0);
        }
        ViewerProcess process(dir + "/" + std::to_string(&c - cases), dir + "/work");
        setenv("WINEPATH", (windowsOnPath + ";" + keptPath).c_str(), 1);
        setenv("WINEDEBUG", "-all,+loaddll", 1);
        process.Start(UnderWine());
        setenv("WINEPATH", keptPath.c_str(), 1);
        debug ? setenv("WINEDEBUG", keptDebug.c_str(), 1) : unsetenv("WINEDEBUG");
        if (!c.change) {
            // Its own viewer, which opens its window and ends as asked.
            std::string box, window;
            WaitForBoxOrWindow(process, box, window);
            ASSERT_NE(window, "") << "no window; stderr:\n" << process.Stderr();
            QuitIn(process, window);
            EXPECT_EQ(process.WaitForExit(), 0);
        } else {
            EXPECT_EQ(process.WaitForExit(), 1);
            const std::string errors = process.Stderr();
            EXPECT_NE(errors.find("brelvane: cannot load viewer.dll: "), std::string::npos) << errors;
            EXPECT_NE(errors.find(c.named), std::string::npos) << errors;
        }
        // wine's trace names each loaded DLL by its path, in Windows's form, its backslashes doubled.
        for (const std::string& folder : {windowsOnPath, std::string("\\lib\\brelvane")}) {
            std::string traced = folder;
            for (size_t at = 0; (at = traced.find('\\', at)) != std::string::npos; at += 2) traced.insert(at, "\\");
            EXPECT_EQ(process.Stderr().find(traced), std::string::npos) << "a DLL was loaded from " << folder;
        }
    }
}

// A warning that changes what the user gets, the log that cannot be kept, is shown to a user who
// has no stderr to read it on, once, in a box, and the viewer goes on once it is dismissed; with
// stderr, it is said there alone. Started from Explorer, as wine's start starts it too, the working
// folder is the program's, which in Program Files a user cannot write to: here the log's name is
// taken there by a folder, which root, who runs the tests and whom no permission stops, cannot open
// as a file either.
TEST_F(WindowsViewerTest, ALogThatCannotBeOpenedIsShownOnceToAUserWithoutStderr)
{
    const std::string folder = program.substr(0, program.rfind('/'));
    ASSERT_EQ(RunCommand("mkdir '" + folder + "/Brelvane.log'", dir).status, 0);
    for (const bool withStderr : {true, false}) {
        SCOPED_TRACE(withStderr ? "with stderr" : "from start, without stderr");
        ViewerProcess process(dir + (withStderr ? "/with" : "/without"), folder);
        ViewerLaunch launch = UnderWine();
        if (!withStderr) launch.command = {wine, "start", "/wait", "/unix", program};
        process.Start(launch);
        std::string box, window;
        WaitForBoxOrWindow(process, box, window);
        if (withStderr) {
            EXPECT_EQ(box, "") << "a message box as well";
            if (!box.empty()) KeyIn(process, box, "Return");
        } else {
            ASSERT_NE(box, "") << "no message box appeared";
            KeyIn(process, box, "Return");
            // The box dismissed may show a moment longer; another would be a second warning.
            const std::string first = box;
            const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
            do {
                std::this_thread::sleep_for(pollInterval);
                WaitForBoxOrWindow(process, box, window);
            } while (window.empty() && box == first && std::chrono::steady_clock::now() < deadline);
            EXPECT_TRUE(box.empty() || box == first) << "a second box";
        }
        ASSERT_NE(window, "") << "the viewer did not go on";
        QuitIn(process, window);
        EXPECT_EQ(process.WaitForExit(), 0);
        const std::string warning = "brelvane: cannot open the log file Brelvane.log: ";
        if (withStderr) {
            EXPECT_NE(process.Stderr().find(warning), std::string::npos) << process.Stderr();
        }
    }
}

// The installer's whole round trip, in a wine prefix of its own: silent install, its shortcut and
// its entry under Apps & features, installed again over itself, and the uninstaller leaving nothing
// it installed (scripts/package-windows.sh --check-installer says each step).
TEST(WindowsInstaller, InstallsSilentlyRunsFromItsShortcutAndUninstallsEverything)
{
    REQUIRE_WINDOWS_BUILD();
    char pattern[] = "/tmp/brelvane-installer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    const CommandResult check =
        RunCommand("env -u WINEPREFIX '" BRELVANE_SOURCE_DIR "/scripts/package-windows.sh' --check-installer '" +
                       std::string(WindowsBuild()) + "' " BRELVANE_VERSION " 2>&1",
                   scratch);
    EXPECT_EQ(check.status, 0) << check.output;
    printf("%s", check.output.c_str());
    system(("rm -rf '" + scratch + "'").c_str());
}

// Installed into a prefix of its own, the program starts as its Start menu shortcut starts it, by
// the shortcut itself, as Explorer would open it (wine's start): from Program Files, in the user's
// folder (%USERPROFILE%), where its log then is.
TEST_F(WindowsViewerTest, TheInstalledProgramStartsAsItsShortcutStartsIt)
{
    std::string setup;
    ASSERT_NO_FATAL_FAILURE(InstallIntoPrefixOfItsOwn(setup));
    const CommandResult user = RunCommand("id -un", dir);
    ViewerProcess installed(dir + "/installed",
                            ownPrefix + "/drive_c/users/" + user.output.substr(0, user.output.find('\n')));
    const std::string shortcut = ownPrefix + "/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Brelvane.lnk";
    ASSERT_EQ(access(shortcut.c_str(), R_OK), 0) << "no " << shortcut;
    // start hands a shortcut to the shell, which starts its target and gives start nothing to wait
    // for: the session's end, once the program has ended, is.
    ViewerLaunch launch;
    launch.command = {"/bin/sh", "-c", "'" + wine + "' start /unix \"$0\" && exec wineserver -w", shortcut};
    installed.Start(launch);
    // The shortcut's target has the window, found by its title.
    std::string found;
    const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
    while (installed.X("search --onlyvisible --name '^Brelvane with Kestova'", &found) != 0 && installed.Running() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(pollInterval);
    ASSERT_FALSE(found.empty()) << "no window appeared; stderr:\n" << installed.Stderr();
    ExpectReport(installed.NextReport(), "Mandelbrot-OpenMP", "Plasma", startWindowText, 1000);
    EXPECT_EQ(installed.X("windowfocus --sync " + found.substr(0, found.find('\n'))), 0);
    installed.Keys("Escape");
    EXPECT_EQ(installed.WaitForExit(), 0);
}

// An installer started while the installed program runs changes nothing, as Windows would not let it
// replace the running program's files: under /S it ends at once with ERROR_SHARING_VIOLATION (32);
// otherwise it asks for the program to be closed (Retry, Cancel), where Cancel ends it the same way
// and Retry, once the program is closed, goes on with the installation.
TEST_F(WindowsViewerTest, AnInstallerLeavesARunningCopyWholeUntilItIsClosed)
{
    std::string setup;
    ASSERT_NO_FATAL_FAILURE(InstallIntoPrefixOfItsOwn(setup));
    const std::string folder = ownPrefix + "/drive_c/Program Files/Brelvane";
    const auto listing = [&] {
        return RunCommand("cd '" + folder + "' && find . -printf '%P %s %T@\\n' | sort", dir).output;
    };
    const std::string before = listing();
    ASSERT_NE(before.find("brelvane.exe"), std::string::npos) << before;

    // A copy run from elsewhere, the zip's, is seen by the mutex it holds alone: the installed
    // files are not its own.
    {
        ViewerProcess elsewhere(dir + "/elsewhere", dir + "/work");
        elsewhere.Start(UnderWine());
        ASSERT_NE(elsewhere.WaitForWindow(), 0u);
        const CommandResult silent =
            RunCommand("DISPLAY=" + elsewhere.display() + " timeout 300 '" + wine + "' '" + setup + "' /S 2>&1", dir);
        EXPECT_EQ(silent.status, 32) << "the zip's copy running: " << silent.output;
        EXPECT_EQ(listing(), before) << "the zip's copy running";
        Focus(elsewhere);
        elsewhere.Keys("Escape");
        EXPECT_EQ(elsewhere.WaitForExit(), 0);
    }

    ViewerProcess installed(dir + "/installed", dir + "/work");
    ViewerLaunch launch;
    launch.command = {wine, "C:\\Program Files\\Brelvane\\brelvane.exe"};
    installed.Start(launch);
    ASSERT_NE(installed.WaitForWindow(), 0u);

    const CommandResult silent =
        RunCommand("DISPLAY=" + installed.display() + " timeout 300 '" + wine + "' '" + setup + "' /S 2>&1", dir);
    EXPECT_EQ(silent.status, 32) << silent.output;
    EXPECT_EQ(listing(), before) << "with /S";
    EXPECT_TRUE(installed.Running()) << "with /S";

    // The installer's windows, the question's among them; a page's title goes on with its name.
    const std::string title = "'^Brelvane " BRELVANE_VERSION " Setup'";
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "Retry, once the program is closed" : "Cancel");
        // On the program's display, in the background; its status into a file once it ends.
        const std::string status = dir + (retry ? "/retry.status" : "/cancel.status");
        ASSERT_EQ(RunCommand("{ DISPLAY=" + installed.display() + " timeout 300 '" + wine + "' '" + setup +
                                 "' >/dev/null 2>&1; echo $? >'" + status + ".part' && mv '" + status + ".part' '" +
                                 status + "'; } </dev/null >/dev/null 2>&1 &",
                             dir)
                      .status,
                  0);
        const auto ended = [&] {
            return access(status.c_str(), R_OK) == 0;
        };
        const auto deadline = std::chrono::steady_clock::now() + safetyTimeout;
        std::string box;
        while (installed.X("search --onlyvisible --name " + title, &box) != 0 && !ended() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(pollInterval);
        ASSERT_FALSE(box.empty()) << "no question appeared";
        const std::string boxWindow = box.substr(0, box.find('\n'));
        if (!retry) {
            EXPECT_EQ(installed.X("windowfocus --sync " + boxWindow), 0);
            installed.Keys("Escape");
            while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(pollInterval);
            EXPECT_EQ(ReadFile(status), "32\n");
            EXPECT_EQ(listing(), before);
            EXPECT_TRUE(installed.Running());
            continue;
        }
        installed.CloseWindow();
        EXPECT_EQ(installed.WaitForExit(), 0);
        EXPECT_EQ(installed.X("windowfocus --sync " + boxWindow), 0);
        installed.Keys("Return");  // Retry, the first button
        // Then the wizard's pages, each taken as it comes: Install, then Finish.
        while (!ended() && std::chrono::steady_clock::now() < deadline) {
            std::string page;
            if (installed.X("search --onlyvisible --name " + title, &page) == 0 && !page.empty() &&
                installed.X("windowfocus --sync " + page.substr(0, page.find('\n'))) == 0)
                installed.X("key Return");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        EXPECT_EQ(ReadFile(status), "0\n");
        EXPECT_EQ(access((folder + "/brelvane.exe").c_str(), R_OK), 0);
        EXPECT_NE(listing(), before) << "the installer wrote its uninstaller anew";
    }
}
