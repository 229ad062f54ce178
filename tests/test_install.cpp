// The installed program as a desktop finds it: every file in its place under DESTDIR and the prefix,
// a menu entry that its validator accepts without a note, metainfo in which its validator finds no error
// and nothing the developer notes do not explain, icons of the sizes their folders name with a
// transparent background, and a manual page that renders without a warning and lints clean.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "command.h"
#include "display/icon_pixels.inc"
#include "installation.h"

#ifndef BRELVANE_BUILD_DIR
#error "BRELVANE_BUILD_DIR must name the build directory to install from"
#endif

// The width and height in a PNG's header; 0x0 if the file is not a PNG.
static std::pair<unsigned, unsigned> PngSize(const std::string& path)
{
    const std::string data = ReadFile(path);
    if (data.size() < 24 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || data.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    auto word = [&](size_t at) {
        unsigned value = 0;
        for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
        return value;
    };
    return {word(16), word(20)};
}

// Installs the build with the given prefix into a fresh DESTDIR of its own.
class InstalledTree {
  public:
    explicit InstalledTree(const std::string& prefixIn) : prefix(prefixIn)
    {
        char pattern[] = "/tmp/brelvane-install-XXXXXX";
        if (!mkdtemp(pattern)) return;
        destdir = pattern;
        install = RunCommand("env DESTDIR=" + destdir +
                                 "/root '" BRELVANE_CMAKE "' --install '" BRELVANE_BUILD_DIR "' --prefix " + prefix,
                             destdir);
    }
    ~InstalledTree()
    {
        if (!destdir.empty()) system(("rm -rf '" + destdir + "'").c_str());
    }
    InstalledTree(const InstalledTree&) = delete;
    InstalledTree& operator=(const InstalledTree&) = delete;

    // Where a file of the installed tree is, given its path below the prefix.
    std::string At(const std::string& relative) const
    {
        return destdir + "/root" + prefix + "/" + relative;
    }
    // Every regular file and link below DESTDIR, as absolute paths of the target system.
    std::set<std::string> Files() const
    {
        const std::string root = destdir + "/root";
        std::set<std::string> files;
        std::istringstream lines(RunCommand("cd '" + root + "' && find . ! -type d", destdir).output);
        for (std::string line; std::getline(lines, line);) files.insert(line.substr(1));
        return files;
    }

    std::string prefix;
    std::string destdir;  // scratch directory; the tree itself is in its root/ folder
    CommandResult install{-1, "", ""};
};

// One installation for the whole program: each check below reads the same tree.
class InstallTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        tree = new InstalledTree("/usr");
    }
    static void TearDownTestSuite()
    {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override
    {
        ASSERT_FALSE(tree->destdir.empty()) << "no scratch directory";
        ASSERT_EQ(tree->install.status, 0) << tree->install.output << tree->install.errors;
    }
    static InstalledTree* tree;
};
InstalledTree* InstallTest::tree = nullptr;

// A prefix baked into a rule, or a file written outside DESTDIR, shows up as a file out of place.
TEST(Install, PutsExactlyTheProgramsFilesUnderDestdirAndPrefix)
{
    for (const char* prefix : {"/usr", "/opt/brelvane"}) {
        SCOPED_TRACE(prefix);
        InstalledTree tree(prefix);
        ASSERT_EQ(tree.install.status, 0) << tree.install.output << tree.install.errors;
        std::set<std::string> expected;
        for (const char* file : installedFiles) expected.insert(std::string(prefix) + "/" + file);
        EXPECT_EQ(tree.Files(), expected);

        struct stat info;
        ASSERT_EQ(stat(tree.At("bin/brelvane").c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXOTH)) << "bin/brelvane is not an executable file";
    }
}

// A validator's least note counts: a hint is a fault a desktop shows, e.g. a program listed twice.
TEST_F(InstallTest, DesktopEntryPassesTheValidatorWithoutANoteAndNamesTheProgramAndItsIcon)
{
    ASSERT_TOOL("desktop-file-validate");
    const std::string entry = tree->At("share/applications/brelvane.desktop");
    const CommandResult check = RunCommand("desktop-file-validate '" + entry + "'", tree->destdir);
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.output + check.errors, "");

    const std::string text = ReadFile(entry);
    for (const char* line :
         {"[Desktop Entry]\n", "\nType=Application\n", "\nName=Brelvane\n", "\nExec=brelvane\n", "\nIcon=brelvane\n",
          "\nCategories=Graphics;2DGraphics;RasterGraphics;\n", "\nTerminal=false\n"})
        EXPECT_NE(text.find(line), std::string::npos) << "no line " << line;
}

TEST_F(InstallTest, MetainfoPassesThePedanticValidatorSaveWhatTheDeveloperNotesExplainAndNamesTheEntryAndThisRelease)
{
    ASSERT_TOOL("appstreamcli");
    const std::string metainfo = tree->At("share/metainfo/org.brelvane.brelvane.metainfo.xml");
    ExpectOnlyExplainedAppstreamFindings(
        RunCommand("appstreamcli validate --pedantic --no-net --no-color '" + metainfo + "'", tree->destdir));

    const std::string text = ReadFile(metainfo);
    for (const char* piece :
         {"<id>org.brelvane.brelvane</id>", "<developer id=\"",
          "<launchable type=\"desktop-id\">brelvane.desktop</launchable>", "<binary>brelvane</binary>", "<summary>",
          "<description>", "<release version=\"" BRELVANE_VERSION "\""})
        EXPECT_NE(text.find(piece), std::string::npos) << "no " << piece;
    // The program has no page or picture on the web, so any address in it would lead nowhere.
    EXPECT_EQ(text.find("://"), std::string::npos) << text;
}

// Menus and panels take the small sizes, software centres the large ones, themes the SVG. A corner
// outside the artwork must let the panel's own colour through.
TEST_F(InstallTest, IconsAreTheSizesTheirFoldersNameWithAlphaAndATransparentBackground)
{
    ASSERT_TOOL("convert");
    for (unsigned side : {16u, 24u, 32u, 48u, 128u, 256u}) {
        const std::string size = std::to_string(side) + "x" + std::to_string(side);
        SCOPED_TRACE(size);
        const std::string icon = tree->At("share/icons/hicolor/" + size + "/apps/brelvane.png");
        EXPECT_EQ(PngSize(icon), std::make_pair(side, side));
        const std::string data = ReadFile(icon);
        ASSERT_GT(data.size(), 26u);
        EXPECT_EQ(data[25], 6) << "not 8-bit RGBA, PNG colour type " << int(data[25]);
        const CommandResult corner = RunCommand("convert '" + icon + "' -format '%[fx:p{0,0}.a]' info:", tree->destdir);
        EXPECT_EQ(corner.output, "0") << corner.errors;
    }
    // The window's icon is the 48-pixel one, byte for byte, as scripts/icons.sh made both.
    const CommandResult pixels = RunCommand(
        "convert '" + tree->At("share/icons/hicolor/48x48/apps/brelvane.png") + "' -depth 8 RGBA:-", tree->destdir);
    EXPECT_TRUE(pixels.output == std::string(reinterpret_cast<const char*>(iconPixels), sizeof iconPixels))
        << "display/icon_pixels.inc is not the installed 48-pixel icon: run scripts/icons.sh";
    const std::string svg = ReadFile(tree->At("share/icons/hicolor/scalable/apps/brelvane.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
}

TEST_F(InstallTest, ManualPageRendersWithoutWarningsAndCoversKeysMouseLogAndExitStatus)
{
    ASSERT_TOOL("man");
    const std::string page = tree->At("share/man/man6/brelvane.6.gz");
    // --warnings=w turns on every warning groff has; in the C locale nothing depends on the user's.
    const CommandResult render = RunCommand("LC_ALL=C MANWIDTH=80 man --warnings=w -l '" + page + "'", tree->destdir);
    EXPECT_EQ(render.status, 0);
    EXPECT_EQ(render.errors, "");
    // mandoc's linter at its strictest level, style included, finds nothing to say.
    ASSERT_TOOL("mandoc");
    const CommandResult lint = RunCommand("mandoc -Tlint -W style '" + page + "'", tree->destdir);
    EXPECT_EQ(lint.status, 0);
    EXPECT_EQ(lint.output + lint.errors, "");

    // man marks bold and italics with backspaces when writing to a pipe; strip them for searching.
    std::string text;
    for (char c : render.output) {
        if (c == '\b') {
            if (!text.empty()) text.pop_back();
        } else {
            text += c;
        }
    }
    for (const char* piece : {"\nKEYS\n", "\nMOUSE\n", "\nFILES\n", "\nEXIT STATUS\n", "Escape", "Left", "Right",
                              "Down", "Up", "Space", "\n       I ", "\n       O ", "Left button", "Right button",
                              "middle button", "wheel", "Brelvane.log", "Brelvane " BRELVANE_VERSION})
        EXPECT_NE(text.find(piece), std::string::npos) << "the rendered page has no \"" << piece << "\"\n" << text;
}
