// Windows's readings turned into the program's values (platform/platform.h), apart from the calls
// that read them: plain arithmetic on Windows's numbers, built and tested on every system, so that a
// machine's numbers can be checked natively on Linux too. Nothing here includes windows.h: the few
// constants of Windows's that the values need are written below, as its documentation gives them.
#include <algorithm>

#include "platform/platform.h"

// ---------------------------------------------------------------------------------------------
// Defines

// JOBOBJECT_CPU_RATE_CONTROL_INFORMATION's ControlFlags.
static const uint32_t rateControlEnable = 0x1;
static const uint32_t rateControlWeightBased = 0x2;
static const uint32_t rateControlHardCap = 0x4;
static const uint32_t rateControlMinMaxRate = 0x10;  // a rate held between MinRate and MaxRate

// A job's rates are in hundredths of a percent of the machine.
static const double fullRate = 10000;

// What Windows puts in place of text that is not valid UTF-8 or UTF-16.
static const uint32_t replacement = 0xfffd;

// ---------------------------------------------------------------------------------------------
// Internal functions

static void PutUtf8(std::string& utf8, uint32_t code)
{
    if (code < 0x80) {
        utf8 += char(code);
    } else if (code < 0x800) {
        utf8 += char(0xc0 | code >> 6);
        utf8 += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        utf8 += char(0xe0 | code >> 12);
        utf8 += char(0x80 | (code >> 6 & 0x3f));
        utf8 += char(0x80 | (code & 0x3f));
    } else {
        utf8 += char(0xf0 | code >> 18);
        utf8 += char(0x80 | (code >> 12 & 0x3f));
        utf8 += char(0x80 | (code >> 6 & 0x3f));
        utf8 += char(0x80 | (code & 0x3f));
    }
}

static void PutUtf16(std::wstring& wide, uint32_t code)
{
    if (code < 0x10000) {
        wide += wchar_t(code);
    } else {
        wide += wchar_t(0xd800 + ((code - 0x10000) >> 10));
        wide += wchar_t(0xdc00 + ((code - 0x10000) & 0x3ff));
    }
}

// ---------------------------------------------------------------------------------------------
// Module functions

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
    if (!(flags & rateControlEnable) || (flags & rateControlWeightBased)) return 0;
    uint32_t rate = 0;
    if (flags & rateControlMinMaxRate)
        rate = job.rate >> 16;  // MaxRate
    else if (flags & rateControlHardCap)
        rate = job.rate;  // CpuRate
    return rate > 0 && machineCpus > 0 ? rate / fullRate * machineCpus : 0;
}

std::wstring WideText(const std::string& text)
{
    // As MultiByteToWideChar reads UTF-8 without MB_ERR_INVALID_CHARS: a sequence that cannot be
    // completed becomes one U+FFFD for its longest valid beginning, and a byte that begins nothing
    // one for itself. Overlong forms, surrogates and code points above U+10FFFF are not valid.
    std::wstring wide;
    wide.reserve(text.size());
    const auto byte = [&](size_t at) {
        return uint32_t(static_cast<unsigned char>(text[at]));
    };
    for (size_t at = 0; at < text.size();) {
        const uint32_t lead = byte(at++);
        if (lead < 0x80) {
            wide += wchar_t(lead);
            continue;
        }
        int more = 0;
        uint32_t code = 0, low = 0x80, high = 0xbf;  // the range of the byte after the lead
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            code = lead & 0x0f;
            if (lead == 0xe0) low = 0xa0;   // overlong below it
            if (lead == 0xed) high = 0x9f;  // the surrogates above it
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            code = lead & 0x07;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF above it
        } else {
            wide += wchar_t(replacement);
            continue;
        }
        bool whole = true;
        for (int part = 0; part < more; ++part) {
            if (at >= text.size() || byte(at) < low || byte(at) > high) {
                whole = false;
                break;
            }
            code = code << 6 | (byte(at++) & 0x3f);
            low = 0x80;
            high = 0xbf;
        }
        PutUtf16(wide, whole ? code : replacement);
    }
    return wide;
}

std::string Utf8Text(const std::wstring& text)
{
    // As WideCharToMultiByte writes UTF-8 without WC_ERR_INVALID_CHARS: a surrogate without its
    // other half becomes U+FFFD.
    std::string utf8;
    utf8.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const uint32_t unit = uint32_t(text[at]);
        if (unit > 0xffff) {
            PutUtf8(utf8, replacement);  // no UTF-16 unit: only where wchar_t has 32 bits
        } else if (unit >= 0xd800 && unit <= 0xdbff && at + 1 < text.size() && uint32_t(text[at + 1]) >= 0xdc00 &&
                   uint32_t(text[at + 1]) <= 0xdfff) {
            PutUtf8(utf8, 0x10000 + ((unit - 0xd800) << 10) + (uint32_t(text[at + 1]) - 0xdc00));
            ++at;
        } else if (unit >= 0xd800 && unit <= 0xdfff) {
            PutUtf8(utf8, replacement);
        } else {
            PutUtf8(utf8, unit);
        }
    }
    return utf8;
}
