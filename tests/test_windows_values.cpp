// Windows's readings turned into the program's values, for a table of machines, and the text
// Windows's calls take: pure arithmetic, tested on every system, and on Windows against Windows's
// own conversions too.
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Windows's numbers, as its documentation gives them

// JOBOBJECT_CPU_RATE_CONTROL_INFORMATION's ControlFlags.
static const uint32_t enable = 0x1, weight = 0x2, hardCap = 0x4, notify = 0x8, minMaxRate = 0x10;
#ifdef _WIN32
static_assert(enable == JOB_OBJECT_CPU_RATE_CONTROL_ENABLE && weight == JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED &&
                  hardCap == JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP && notify == JOB_OBJECT_CPU_RATE_CONTROL_NOTIFY,
              "the documentation's numbers are the headers'");
#endif

// ---------------------------------------------------------------------------------------------
// Windows's readings as values

// The machine's times shared out to the set of CPUs, whose own time OthersBusyCpus then takes out.
TEST(PlatformWindowsReadingsTest, TheMachinesTimesAreSharedOutToTheSet)
{
    struct TimesCase {
        const char* label;
        SystemTimes times;
        int setCpus, machineCpus;
        double busy, all;
    };
    const TimesCase cases[] = {
        {"the whole machine, the kernel's time counting the idle", {300, 500, 200}, 8, 8, 400, 700},
        {"half the machine", {300, 500, 200}, 4, 8, 200, 350},
        {"one CPU of four", {100, 400, 0}, 1, 4, 75, 100},
        {"a set beyond the machine's CPUs counts as the whole", {300, 500, 200}, 16, 8, 400, 700},
        {"no CPUs", {300, 500, 200}, 0, 8, 0, 0},
        {"a kernel time below the idle, which no reading gives", {10, 5, 1}, 4, 4, 0, 0},
    };
    for (const TimesCase& c : cases) {
        SCOPED_TRACE(c.label);
        const CpuTimes share = SetShareOfSystemTimes(c.times, c.setCpus, c.machineCpus);
        EXPECT_DOUBLE_EQ(share.busy, c.busy);
        EXPECT_DOUBLE_EQ(share.all, c.all);
    }
}

// The one processor group's 64 CPUs are the mask's bits; a set's CPUs beyond them have no bit.
TEST(PlatformWindowsReadingsTest, AnAffinityMaskAndASetOfCpusAreTheSameCpus)
{
    struct MaskCase {
        uint64_t mask;
        std::vector<int> cpus;
    };
    const MaskCase cases[] = {
        {0, {}}, {1, {0}}, {0xa, {1, 3}}, {uint64_t(1) << 63, {63}}, {uint64_t(1) << 63 | 1, {0, 63}},
    };
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.mask);
        CpuSet cpus;
        for (int cpu : c.cpus) cpus.set(size_t(cpu));
        EXPECT_EQ(CpusOfAffinityMask(c.mask), cpus);
        EXPECT_EQ(AffinityMask(cpus), c.mask);
    }
    CpuSet beyond;
    beyond.set(3).set(64).set(maxCpus - 1);
    EXPECT_EQ(AffinityMask(beyond), uint64_t(8));
}

// Only a hard cap limits the process, as a share of every CPU of the machine.
TEST(PlatformWindowsReadingsTest, AJobsHardCapIsItsShareOfTheMachinesCpus)
{
    struct QuotaCase {
        const char* label;
        JobCpuRate job;
        int machineCpus;
        double quota;  // 0: none
    };
    const QuotaCase cases[] = {
        {"half of eight CPUs", {enable | hardCap, 5000}, 8, 4},
        {"all of them", {enable | hardCap, 10000}, 8, 8},
        {"a quarter, with notices of the excess", {enable | hardCap | notify, 2500}, 4, 1},
        {"a rate between a minimum and a maximum", {enable | minMaxRate, 2500u << 16 | 1000u}, 8, 2},
        {"a rate without the hard cap, which idle CPUs exceed", {enable, 5000}, 8, 0},
        {"a weight", {enable | weight, 5}, 8, 0},
        {"rate control not enabled", {hardCap, 5000}, 8, 0},
        {"no rate control", {0, 0}, 8, 0},
        {"a rate of nothing, which Windows refuses to set", {enable | hardCap, 0}, 8, 0},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_DOUBLE_EQ(CpuQuotaOfJob(c.job, c.machineCpus), c.quota);
    }
}

// ---------------------------------------------------------------------------------------------
// The text Windows's calls take

// UTF-16 units, one to a wchar_t, whatever wchar_t's size.
static std::wstring Units(const std::u16string& text)
{
    return std::wstring(text.begin(), text.end());
}

struct TextCase {
    const char* label;
    std::string utf8;
    std::u16string utf16;
    // Wine's own conversion counts the byte where a sequence goes wrong into it, where the
    // Unicode standard's practice, which Windows follows, ends the sequence before that byte.
    bool wineCountsOtherwise = false;
};

// Valid text both ways, and UTF-8 that is not: a sequence cut short is one U+FFFD for its longest
// valid beginning, and a byte that begins no sequence one of its own.
static const TextCase textCases[] = {
    {"nothing", "", u""},
    {"ASCII", "Brelvane.log", u"Brelvane.log"},
    {"Latin and Cyrillic",
     "C:\\Donn\xc3\xa9"
     "es\\\xd0\xa4\xd1\x80\xd0\xb0\xd0\xba\xd1\x82\xd0\xb0\xd0\xbb\xd1\x8b",
     u"C:\\Donn\u00e9es\\\u0424\u0440\u0430\u043a\u0442\u0430\u043b\u044b"},
    {"three bytes, the last below the surrogates and the first above them", "\xe2\x82\xac\xed\x9f\xbf\xee\x80\x80",
     u"\u20ac\ud7ff\ue000"},
    {"beyond the first plane: a surrogate pair", "\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf", u"\U0001d11e\U0010ffff"},
    {"a null inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
};
static const TextCase invalidUtf8Cases[] = {
    {"a lone continuation byte",
     "a\x80"
     "b",
     u"a\ufffdb"},
    {"bytes that begin nothing", "\xff\xfe\xc0\xc1\xf5", u"\ufffd\ufffd\ufffd\ufffd\ufffd"},
    {"an overlong slash", "\xc0\xaf", u"\ufffd\ufffd"},
    {"an overlong three bytes", "\xe0\x80\xaf", u"\ufffd\ufffd\ufffd", true},
    {"a surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd", true},
    {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd", true},
    {"cut short at the end", "a\xe2\x82", u"a\ufffd"},
    {"cut short before ASCII",
     "\xf0\x9d\x84"
     "a\xc3"
     "b",
     u"\ufffda\ufffdb"},
    {"cut short before another sequence", "\xe2\xc3\xa9", u"\ufffd\u00e9"},
};
// UTF-16 that is not: a surrogate without its other half.
static const TextCase invalidUtf16Cases[] = {
    {"a lone high surrogate",
     "a\xef\xbf\xbd"
     "b",
     {u'a', char16_t(0xd834), u'b'}},
    {"a lone low surrogate at the end", "a\xef\xbf\xbd", {u'a', char16_t(0xdd1e)}},
    {"a pair the wrong way round", "\xef\xbf\xbd\xef\xbf\xbd", {char16_t(0xdd1e), char16_t(0xd834)}},
};

#ifdef _WIN32
// Whether this is wine rather than Windows: wine's ntdll.dll says its version.
static bool UnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Windows's own conversions, which the program's must give the same as.
static std::wstring SystemWide(const std::string& text)
{
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(size_t(std::max(length, 0)), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &wide[0], length);
    return wide;
}

static std::string SystemUtf8(const std::wstring& text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(std::max(length, 0)), '\0');
    if (length > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &utf8[0], length, nullptr, nullptr);
    return utf8;
}
#endif

TEST(PlatformWindowsTextTest, ValidTextIsTheSameBothWays)
{
    for (const TextCase& c : textCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(WideText(c.utf8), Units(c.utf16));
        EXPECT_EQ(Utf8Text(Units(c.utf16)), c.utf8);
#ifdef _WIN32
        EXPECT_EQ(SystemWide(c.utf8), Units(c.utf16));
        EXPECT_EQ(SystemUtf8(Units(c.utf16)), c.utf8);
#endif
    }
}

TEST(PlatformWindowsTextTest, InvalidTextIsReplacedAsWindowsReplacesIt)
{
    for (const TextCase& c : invalidUtf8Cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(WideText(c.utf8), Units(c.utf16));
#ifdef _WIN32
        if (!(c.wineCountsOtherwise && UnderWine())) EXPECT_EQ(SystemWide(c.utf8), Units(c.utf16)) << "Windows's own";
#endif
    }
    for (const TextCase& c : invalidUtf16Cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Utf8Text(Units(c.utf16)), c.utf8);
#ifdef _WIN32
        EXPECT_EQ(SystemUtf8(Units(c.utf16)), c.utf8) << "Windows's own";
#endif
    }
}
