// The Debian package as a user gets it: "cpack -G DEB" on the build, then what dpkg and lintian read
// from the package without installing it: its name, its exact files, its control fields and lintian's
// findings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "installation.h"

#if !defined(BRELVANE_BUILD_DIR) || !defined(BRELVANE_CPACK)
#error "BRELVANE_BUILD_DIR and BRELVANE_CPACK must name the build directory to package and cpack"
#endif

// The lines of a text, without their line ends.
static std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The words of a text joined by single spaces.
static std::string Words(const std::string& text)
{
    std::istringstream in(text);
    std::string joined;
    for (std::string word; in >> word;) joined += (joined.empty() ? "" : " ") + word;
    return joined;
}

// The texts between each opening and closing tag, in order.
static std::vector<std::string> Elements(const std::string& xml, const std::string& tag)
{
    std::vector<std::string> found;
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        const size_t end = xml.find(close, at);
        if (end == std::string::npos) break;
        found.push_back(xml.substr(at + open.size(), end - at - open.size()));
        at = end;
    }
    return found;
}

// The package is built once for each test program into a scratch folder of its own: cpack's staging
// tree and the package stay out of the build folder, which other tests read meanwhile.
class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/brelvane-package-XXXXXX";
        if (!mkdtemp(pattern)) return;
        scratch = new std::string(pattern);
        const CommandResult arch = RunCommand("dpkg --print-architecture", *scratch);
        architecture = new std::string(Words(arch.output));
        // cpack first brings the build folder up to date with make; this suite's programs take turns, so
        // that no two runs of make work in the one folder at once. A strict umask must not show in the
        // package's modes.
        const std::string cpack = "umask 077 && flock '" BRELVANE_BUILD_DIR
                                  "/CMakeFiles/brelvane-package.lock' '" BRELVANE_CPACK
                                  "' -G DEB --config '" BRELVANE_BUILD_DIR "/CPackConfig.cmake' -B '" +
                                  *scratch + "'";
        build = new CommandResult(RunCommand(cpack, *scratch));
        package = new std::string(*scratch + "/brelvane_" BRELVANE_VERSION "_" + *architecture + ".deb");
    }
    static void TearDownTestSuite()
    {
        if (scratch) system(("rm -rf '" + *scratch + "'").c_str());
        delete scratch;
        delete architecture;
        delete build;
        delete package;
    }
    void SetUp() override
    {
        ASSERT_NE(scratch, nullptr) << "no scratch directory";
        ASSERT_TOOL("dpkg-deb");
        ASSERT_TOOL("dpkg-shlibdeps");
        ASSERT_FALSE(architecture->empty()) << "dpkg names no architecture";
        ASSERT_EQ(build->status, 0) << build->output << build->errors;
        ASSERT_EQ(access(package->c_str(), R_OK), 0) << "cpack wrote no " << *package << "\n"
                                                     << RunCommand("ls '" + *scratch + "'", *scratch).output;
    }

    // The control file's fields; a continuation line stays in its field, after a line end.
    static std::map<std::string, std::string> Control()
    {
        std::map<std::string, std::string> fields;
        std::string name;
        for (const std::string& line : Lines(RunCommand("dpkg-deb --field '" + *package + "'", *scratch).output)) {
            if (!line.empty() && line[0] == ' ') {
                fields[name] += "\n" + line;
            } else if (line.find(": ") != std::string::npos) {
                name = line.substr(0, line.find(": "));
                fields[name] = line.substr(line.find(": ") + 2);
            }
        }
        return fields;
    }

    static std::string* scratch;
    static std::string* architecture;  // as dpkg names it, e.g. amd64
    static CommandResult* build;       // cpack's
    static std::string* package;       // the .deb the README names
};
std::string* PackageTest::scratch = nullptr;
std::string* PackageTest::architecture = nullptr;
CommandResult* PackageTest::build = nullptr;
std::string* PackageTest::package = nullptr;

// The package holds the files cmake --install puts under /usr, owned by root with the modes Debian asks
// for, and nothing else.
TEST_F(PackageTest, HoldsExactlyTheInstalledFilesOwnedByRootWithDebiansModes)
{
    const CommandResult contents = RunCommand("dpkg-deb --contents '" + *package + "'", *scratch);
    ASSERT_EQ(contents.status, 0) << contents.errors;
    std::set<std::string> files;
    for (const std::string& line : Lines(contents.output)) {
        std::istringstream fields(line);
        std::string mode, owner, size, day, time, path;
        fields >> mode >> owner >> size >> day >> time >> path;
        EXPECT_EQ(owner, "root/root") << line;
        const bool folder = !mode.empty() && mode[0] == 'd';
        const char* expectedMode = folder ? "drwxr-xr-x" : path == "./usr/bin/brelvane" ? "-rwxr-xr-x" : "-rw-r--r--";
        EXPECT_EQ(mode, expectedMode) << line;
        if (!folder) files.insert(path);
    }
    std::set<std::string> expected;
    for (const char* file : installedFiles) expected.insert(std::string("./usr/") + file);
    EXPECT_EQ(files, expected);
}

TEST_F(PackageTest, ShipsAStrippedProgram)
{
    ASSERT_TOOL("file");
    const std::string tree = *scratch + "/tree";
    ASSERT_EQ(RunCommand("dpkg-deb -x '" + *package + "' '" + tree + "'", *scratch).status, 0);
    const std::string type = RunCommand("file -b '" + tree + "/usr/bin/brelvane'", *scratch).output;
    EXPECT_NE(type.find("ELF"), std::string::npos) << type;
    EXPECT_NE(type.find(", stripped"), std::string::npos) << type;
}

// Depends is dpkg-shlibdeps' reading of the program: the SDL 1.2 it was built against, which is either
// classic SDL's package or sdl12-compat's, and the compiler's and OpenMP's runtimes; never a -dev package.
TEST_F(PackageTest, ControlNamesTheVersionTheRuntimeDependenciesAndNoHomepage)
{
    const auto control = Control();
    EXPECT_EQ(control.at("Package"), "brelvane");
    EXPECT_EQ(control.at("Version"), BRELVANE_VERSION);
    EXPECT_EQ(control.at("Architecture"), *architecture);
    EXPECT_EQ(control.at("Section"), "graphics");
    EXPECT_EQ(control.at("Priority"), "optional");
    EXPECT_NE(control.at("Maintainer").find('<'), std::string::npos) << "a maintainer is a name and an address";
    EXPECT_EQ(control.count("Homepage"), 0u) << "the program has no page on the web";

    const std::string depends = control.at("Depends");
    EXPECT_TRUE(depends.find("libsdl1.2debian") != std::string::npos ||
                depends.find("libsdl1.2-compat") != std::string::npos)
        << depends;
    for (const char* runtime : {"libc6", "libstdc++6"})
        EXPECT_NE(depends.find(runtime), std::string::npos) << runtime << " missing from " << depends;
    // GCC's OpenMP runtime, or LLVM's under clang
    EXPECT_TRUE(depends.find("libgomp1") != std::string::npos || depends.find("libomp") != std::string::npos)
        << depends;
    EXPECT_EQ(depends.find("-dev"), std::string::npos) << depends;
}

// The package says what the software centres say: the metainfo's summary, then its paragraphs.
TEST_F(PackageTest, DescriptionIsTheMetainfosSummaryAndParagraphs)
{
    const std::string metainfo = ReadFile(BRELVANE_SOURCE_DIR "/data/org.brelvane.brelvane.metainfo.xml");
    const auto summary = Elements(metainfo, "summary");
    ASSERT_EQ(summary.size(), 1u);
    std::vector<std::string> expected;
    for (const std::string& paragraph : Elements(metainfo, "p")) expected.push_back(Words(paragraph));
    ASSERT_FALSE(expected.empty());

    const auto lines = Lines(Control().at("Description"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], summary[0]);
    std::vector<std::string> paragraphs(1);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 80u) << "too long for a terminal: " << lines[i];
        if (lines[i] == " .")
            paragraphs.emplace_back();
        else
            paragraphs.back() = Words(paragraphs.back() + " " + lines[i]);
    }
    EXPECT_EQ(paragraphs, expected);
}

// No error; and each warning or note that stays is one DEVELOPERS.md's Validators section names and explains.
// Newer lintians sum up the AppStream validator's findings on the package's files in one warning, which
// stays only as long as each of those findings is itself one the notes explain.
TEST_F(PackageTest, LintianFindsNoErrorAndOnlyTheWarningsAndNotesTheDeveloperNotesExplain)
{
    ASSERT_TOOL("lintian");
    const CommandResult check = RunCommand("lintian --display-info --tag-display-limit 0 '" + *package + "'", *scratch);
    ASSERT_FALSE(ValidatorsSection().empty()) << "DEVELOPERS.md has no Validators section";

    int errors = 0;
    for (const std::string& line : Lines(check.output)) {
        if (line.rfind("E: ", 0) == 0) {
            ++errors;
            ADD_FAILURE() << line;
        } else if (line.rfind("W: ", 0) == 0 || line.rfind("I: ", 0) == 0) {
            // "W: brelvane: tag-name details"
            std::istringstream fields(line);
            std::string level, name, tag;
            fields >> level >> name >> tag;
            EXPECT_TRUE(DeveloperNotesExplain(tag)) << "DEVELOPERS.md's Validators section does not explain " << line;
            if (tag == "appstream-metadata-validation-failed") {
                SCOPED_TRACE("the findings behind lintian's " + tag);
                ASSERT_TOOL("appstreamcli");
                const std::string tree = *scratch + "/appstream-tree";
                ASSERT_EQ(RunCommand("dpkg-deb -x '" + *package + "' '" + tree + "'", *scratch).status, 0);
                ExpectOnlyExplainedAppstreamFindings(
                    RunCommand("appstreamcli validate-tree --no-net --no-color '" + tree + "'", *scratch));
            }
        }
    }
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(check.status, 0) << check.errors;  // lintian fails on an error, or when it cannot read the package
}

// Two copies of the sources at paths of different lengths give the same package, byte for byte. In a git
// checkout they are two clones of the last commit: one packed with SOURCE_DATE_EPOCH set to the commit's
// time, as the reproducible-builds convention asks, the other with it unset, which the package command
// then takes from the last commit; changes not yet committed are not in the clones. Sources without
// their history, such as CI's copies in its roots, are copied as they are and both packed with one
// SOURCE_DATE_EPOCH.
TEST(ReproduciblePackage, TwoCopiesAtDifferentPathsGiveTheSameBytesDatedBySourceDateEpoch)
{
    ASSERT_TOOL("sha256sum");
    char pattern[] = "/tmp/brelvane-reproducible-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string scratch = pattern;
    struct Remove {
        std::string path;
        ~Remove()
        {
            system(("rm -rf '" + path + "'").c_str());
        }
    } remove{scratch};

    // Another user's checkout, such as CI's as root, is read for its commits alone.
    const std::string git = "git -c safe.directory='*' ";
    const CommandResult head = HaveTool("git")
                                   ? RunCommand(git + "-C '" BRELVANE_SOURCE_DIR "' log -1 --format=%H:%ct", scratch)
                                   : CommandResult{-1, "", "no git"};
    const bool fromGit = head.status == 0;
    const std::string commit = fromGit ? Words(head.output).substr(0, head.output.find(':')) : "";
    const std::string epoch = fromGit ? Words(head.output).substr(head.output.find(':') + 1) : "1798156800";
    if (!fromGit) std::cout << "[ NOTE     ] copying the sources, which are not a git checkout\n";

    std::string packages[2];
    const char* clones[2] = {"a", "a-second-copy-at-a-longer-path"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(clones[i]);
        const std::string clone = scratch + "/" + clones[i];
        const std::string time =
            i == 1 && fromGit ? std::string("env -u SOURCE_DATE_EPOCH") : "env SOURCE_DATE_EPOCH=" + epoch;
        const std::string copy = fromGit ? git + "clone --quiet --no-checkout '" BRELVANE_SOURCE_DIR "' '" + clone +
                                               "' && git -C '" + clone + "' checkout --quiet " + commit
                                         : "mkdir '" + clone +
                                               "' && tar -C '" BRELVANE_SOURCE_DIR
                                               "' --exclude='./build*' --exclude=./.git -cf - . | tar -C '" +
                                               clone + "' -xf -";
        // The program and its documents alone: neither the tests nor the benchmark go into the package.
        const CommandResult made =
            RunCommand(copy + " && '" BRELVANE_CMAKE "' -S '" + clone + "' -B '" + clone +
                           "/build' -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER='" BRELVANE_CXX
                           "' -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null && cd '" +
                           clone + "/build' && " + time + " '" BRELVANE_CPACK "' -G DEB >/dev/null",
                       scratch);
        ASSERT_EQ(made.status, 0) << made.errors;
        packages[i] = clone + "/build/brelvane_" BRELVANE_VERSION "_" +
                      Words(RunCommand("dpkg --print-architecture", scratch).output) + ".deb";
        // Nor does the program carry the path it was built at.
        const CommandResult path = RunCommand("dpkg-deb --fsys-tarfile '" + packages[i] +
                                                  "' | tar -xO ./usr/bin/brelvane | grep -c -F '" + scratch + "'",
                                              scratch);
        EXPECT_EQ(Words(path.output), "0") << "the program names the folder it was built in";
    }
    const CommandResult sums = RunCommand("sha256sum '" + packages[0] + "' '" + packages[1] + "'", scratch);
    ASSERT_EQ(sums.status, 0) << sums.errors;
    const auto lines = Lines(sums.output);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 64), lines[1].substr(0, 64)) << sums.output;

    // And the files are dated by the commit, not by the packing.
    const CommandResult listing = RunCommand(
        "dpkg-deb --fsys-tarfile '" + packages[1] + "' | TZ=UTC tar -tv --full-time ./usr/bin/brelvane", scratch);
    const CommandResult date = RunCommand("TZ=UTC date -d @" + epoch + " '+%F %T'", scratch);
    EXPECT_NE(listing.output.find(Words(date.output)), std::string::npos) << listing.output << date.output;
}
