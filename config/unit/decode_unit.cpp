// The unit's single-purpose objects: webposter, sntp, watchdog, wdog, dumprt
// and hostdb. Each fills the model the same way at every print level; all
// but hostdb print nothing under the abbreviated report.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "channel/decode_channel.hpp"
#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "saltrune/files/web_poster_config.hpp"
#include "unit/unit_rows.hpp"

namespace uff {

namespace {

using saltrune::WebPosterUrl;

// Byte sizes of the fixed parts. The web poster's 10 are a 2-byte version, a 4-byte timeout and a
// 4-byte URL table length; hostdb's 17 are two 2-byte nets, three 4-byte times and one failover
// byte.
constexpr size_t WEBPOSTER_FIXED = 10;
constexpr size_t SNTP_RECORD = 10;
constexpr size_t WATCHDOG_RECORD = 2;
constexpr size_t WDOG_RECORD = 2;
constexpr size_t DUMP_SHORT = 2;
constexpr size_t DUMP_FIXED = 6;
constexpr size_t HOSTDB_RECORD = 17;
constexpr size_t DUMPRT_KEYWORD = 6;  // "dumprt", then the instance digits
constexpr int32_t DUMP_ALL_SETS_CONFIGURED = 99;
constexpr int32_t DUMP_ALL_SETS = 15;

// Null for codes above 4, which vNetLine() then prints as a number.
const char* sNetName(uint16_t code) {
    static constexpr const char* kNets[] = {"Ether0", "Slip0 ", "Slip1 ", "PPP0  ", "PPP1  "};
    return code < sizeof kNets / sizeof kNets[0] ? kNets[code] : nullptr;
}

void vNetLine(const char* caption, uint16_t code) {
    if (const char* name = sNetName(code))
        cprintf("\n  %s: %s", caption, name);
    else
        cprintf("\n  Unknown Net.: %d", code);
}

}  // namespace

void vBodyWebPoster(UffObject& o) {
    if (!bBodyFits(o, WEBPOSTER_FIXED)) return;
    WebPosterRecord& w = M.unit.xWebPoster;
    const int16_t version = i16At(o, 0);
    // Clears the record, so a second webposter object replaces the first and no URLs are carried
    // over.
    w = WebPosterRecord{};
    w.lFlags = version;
    if (S.bOpt(OPT_POST_XML_FILE)) w.lFlags |= static_cast<int32_t>(saltrune::WEBPOST_XML_FILE);
    if (S.bOpt(OPT_HTTP_PUT_NOT_POST)) w.lFlags |= static_cast<int32_t>(saltrune::WEBPOST_HTTP_PUT);
    w.lTimeout = i32At(o, 2);

    // Whole URL entries inside the object only.
    const int32_t announced = i32At(o, 6);
    // bBodyFits() has to come first: under 10 bytes this unsigned subtraction would wrap. The
    // announced length is in bytes, so a table of two and a half entries counts as two and is
    // reported as an error.
    const size_t fit = (o.uSize - WEBPOSTER_FIXED) / WebPosterUrl::SIZE;
    const size_t want = announced > 0 ? static_cast<size_t>(announced) / WebPosterUrl::SIZE : 0;
    const size_t n = std::min(want, fit);
    if (announced < 0 || static_cast<size_t>(announced) != n * WebPosterUrl::SIZE)
        vReportError("\nERROR: @@%s@@ URL table of %d bytes, %zu URLs used\n", o.shown, announced, n);
    saltrune::ByteReader r = rObjectAt(o, WEBPOSTER_FIXED);
    w.urls.resize(n);
    for (WebPosterUrl& u : w.urls) u.bRead(r);
    // Taken from the URLs kept, not from the announced length, so it agrees with urls.
    w.lUrlBytes = static_cast<int32_t>(n * WebPosterUrl::SIZE);
    M.unit.wNumWebPoster = 1;

    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-18s: HTTP %s", "Mode", version ? "1.1" : "1.0");
    cprintf("\n  %-18s: %u msec", "Response Timeout", static_cast<uint32_t>(w.lTimeout));
    cprintf("\n  %-18s: %d", "Num URLs", static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) {
        // The labels count down while the table is read upwards: of three URLs, urls[0] is shown
        // as URL[2].
        cprintf("\n  URL[%d] => ", static_cast<int>(n - 1 - i));
        cprintf("%s", w.urls[i].sUrl().c_str());
    }
    cprintf("\n");
}

void vBodySntp(UffObject& o) {
    // Prints only; none of the fields is stored in M or S here.
    if (!bBodyFits(o, SNTP_RECORD) || S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %03d.%03d.%03d.%03d", "SNTP IP Adr", u8At(o, 0), u8At(o, 1), u8At(o, 2), u8At(o, 3));
    cprintf("\n  %-12s: %u", "Server Vers.", u16At(o, 4));
    cprintf("\n  %-12s: %u minutes", "Interval", u16At(o, 6));
    cprintf("\n  %-12s: %d hours", "GMT Delta", i16At(o, 8));
}

void vBodyRbeWatchdog(UffObject& o) {
    if (!bBodyFits(o, WATCHDOG_RECORD) || S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-12s: %u seconds", "RBE Timeout", u16At(o, 0));
}

void vBodyWdog(UffObject& o) {
    // A short object leaves the option file's interval alone.
    if (!bBodyFits(o, WDOG_RECORD)) return;
    // Set before the print level is looked at, so the abbreviated report doesn't lose it. The
    // value is read unsigned, 0 to 65535, so an object can't give the -1 that turns the watchdog
    // record off.
    S.xWDog[0] = u16At(o, 0);
    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    cprintf("\n  %-14s: %u seconds", "Intervals", u16At(o, 0));
}

void vBodyDumpRt(UffObject& o) {
    if (!bBodyFits(o, DUMP_SHORT)) return;
    // Two layouts: 2 bytes hold the period alone; any other size that gets here is read as period,
    // flags and count, with the pairs after them.
    const bool bLong = o.uSize != DUMP_SHORT;
    if (bLong && o.uSize < DUMP_FIXED)
        vReportError("\nERROR: @@%s@@ has %u bytes, the refresh settings need %zu; the rest read as 0\n", o.shown,
                     o.uSize, DUMP_FIXED);

    ++M.unit.wNumDumps;
    RefreshDumpNode* d = M.unit.pHeadDump.append();
    d->lNumber = lNameNumber(o.name, DUMPRT_KEYWORD);
    d->lPeriod = u16At(o, 0);
    d->lFlagSet = d->lNumber;
    // -1 stands for all RTUs and stays when the object announces none. A nonzero count with no
    // whole pair in the object ends as 0 instead, which is not the same.
    d->lCount = -1;
    const uint16_t flagWord = u16At(o, 2);
    const uint16_t countWord = u16At(o, 4);
    if (bLong) {
        // 99 stands for all sets and becomes 15, the low four bits. The report below still prints
        // the raw word, 0x63.
        d->lFlagSet = flagWord == DUMP_ALL_SETS_CONFIGURED ? DUMP_ALL_SETS : flagWord;
        if (countWord) {
            // Whole pairs inside the object only; the count says how many were taken.
            const size_t fit = o.uSize > DUMP_FIXED ? (o.uSize - DUMP_FIXED) / RefreshPair::SIZE : 0;
            const size_t n = std::min<size_t>(countWord, fit);
            if (n < countWord)
                vReportError("\nERROR: @@%s@@ lists %u RTUs, %zu in the object used\n", o.shown, countWord, n);
            saltrune::ByteReader r = rObjectAt(o, DUMP_FIXED);
            d->pairs.resize(n);
            for (RefreshPair& p : d->pairs) p.bRead(r);
            d->lCount = static_cast<int32_t>(n);
            // Each object with a nonzero count replaces this list, so the last such object decides
            // it.
            M.unit.pPushList = d->pairs;
        }
    }

    if (S.AbbrOut == 1) return;
    vReportHeader(o);
    if (!bLong) {
        cprintf("\n  RTDB Flush  : %d scans", static_cast<int>(d->lPeriod));
    } else {
        cprintf("\n  RTDB Dump Interval : %d seconds", static_cast<int>(d->lPeriod));
        cprintf("\n  RBE Flag Bits      : 0x%x  (%d)", flagWord, countWord);
        cprintf("\n  Enabled RTU List   : %d (-1 is ALL) RTUs", static_cast<int>(d->lCount));
        for (const RefreshPair& p : d->pairs) cprintf("\n       Chan=%02d : Rtu=%d", p.wChannel, p.wRtu);
    }
    cprintf("\n===============\n");
}

void vBodyHostDb(UffObject& o) {
    // Always reported, whatever the print level says about object reports.
    vReportHeader(o);
    // The check comes after the heading, so the error appears under the object it belongs to.
    if (o.uSize < HOSTDB_RECORD) {
        vReportError("\nERROR: @@%s@@ has %u bytes, its record needs %zu; not configured\n", o.shown, o.uSize,
                     HOSTDB_RECORD);
        return;
    }
    vNetLine("Primary Net.", u16At(o, 0));
    vNetLine("SecondryNet.", u16At(o, 2));
    // Printed as the signed longs of the unit's 32-bit tools.
    cprintf("\n  %-12s: %ld seconds", "Prime Fail", static_cast<long>(i32At(o, 4)));
    cprintf("\n  %-12s: %ld seconds", "2nd Duration", static_cast<long>(i32At(o, 8)));
    cprintf("\n  %-12s: %ld seconds", "2nd Period", static_cast<long>(i32At(o, 12)));
    cprintf("\n  %-12s: %s", "Failover", u8At(o, 16) ? "Automatic" : "Manual");
}

}  // namespace uff
