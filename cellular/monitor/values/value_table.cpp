// The table half of the monitor's cycle.
#include "cellular/monitor/value_table.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "clock_rules.hpp"
#include "reply_cut.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/sys_path.hpp"
#include "table_file.hpp"

namespace saltrune::cellmon {

namespace {

// Message types put on the request: the query expects its answer on the monitor's own queue, the
// write names no reply queue.
constexpr long MT_TYPE_QUERY = 2006;
constexpr long MT_WRITE = 2000;
// Values of one row beyond this never fit one request.
constexpr int kMaxValues = 1011;
// Operator scans are slow and costly: one turn in this many is sent.
constexpr unsigned kCopsEvery = 14;
// With 700 msec before each pass a scan may hold the cycle for about 122 seconds after the first
// read.
constexpr int kCopsPasses = 175;
// Limits the log entries and hwclock calls, not the clock steps: from the seventh GPS check on,
// vGpsClock returns before them.
constexpr int kClockLogChecks = 6;

// Finds the scan in all lower or all upper case, anywhere in the command. Mixed case does not
// match, and the same holds for bCclkRow.
bool bCopsRow(const AtPollRow& r) {
    return std::strstr(r.sCmd, "+COPS=?") != nullptr || std::strstr(r.sCmd, "+cops=?") != nullptr;
}
bool bCclkRow(const AtPollRow& r) {
    return std::strstr(r.sCmd, "cclk") != nullptr || std::strstr(r.sCmd, "CCLK") != nullptr;
}

// A further reading pass, appended to what the buffer holds (the reading
// rule of uReadReply from n on).
size_t uReadMore(MonitorIo& io, char (&buf)[512], size_t n) {
    // Reading stops once 508 bytes are held. A single read may fill up to 510, which leaves room
    // for the closing zero in the 512 bytes.
    while (n < 508 && 510 - n > 2) {
        const ssize_t got = io.lRead(buf + n, 510 - n);
        if (got <= 0) break;
        // Blanks in place of control bytes keep the reply one string for the searches and turn a
        // line end into the two blanks the cutter stops at. Without the unsigned cast, bytes from
        // 128 on could count as negative and be blanked too.
        for (ssize_t i = 0; i < got; ++i)
            if (static_cast<unsigned char>(buf[n + i]) < 32) buf[n + i] = ' ';
        n += static_cast<size_t>(got);
    }
    buf[n] = 0;
    return n;
}

// Appends unless the mode says otherwise; "w" replaces the file. A file that cannot be opened is
// passed over, so logging does not hold up the polling.
void vAppendFile(const std::string& sPath, const std::string& s, const char* sMode = "a") {
    FILE* f = std::fopen(sPath.c_str(), sMode);
    if (!f) return;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// The attribute lets the compiler check the arguments against the format. Results are cut at 639
// characters, which still holds a full reply of 510 with the text around it.
std::string sFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* fmt, ...) {
    char b[640];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(b, sizeof b, fmt, ap);
    va_end(ap);
    return b;
}

}  // namespace

// Loading fills the table, and each cycle then picks one row, sends its command, cuts the reply in
// xTake and hands the values to vWrite, which chooses between the queue and gwtool. Clock rows may
// also step the system clock on the way.
struct ValueTable::Impl {
    Impl(Family e, MonitorIo& i) : eFamily(e), io(i), msg(std::make_unique<ModuleMessage>()) {}

    Family eFamily;
    // Held by reference, so the MonitorIo must outlive the table.
    MonitorIo& io;
    // One buffer for type queries and writes. Each new request overwrites it, so an answer has to
    // be evaluated before the next one is built.
    std::unique_ptr<ModuleMessage> msg;
    TableFile table;
    // One turn counter per row, so several scan rows do not use up each other's turns.
    std::vector<unsigned> copsTurns;
    // Separates "nothing polled yet" from "row 0 polled last", since uLast is 0 in both cases.
    bool bPolledAny = false;
    size_t uLast = 0;  // the row polled last
    char sReply[512] = {};
    char sShown[512] = {};
    // GPS time bookkeeping.
    long lTimeUsed = -1;
    // Time and date of the last GPS reply, also printed in the gwtool log. The date keeps its old
    // value when a reply has none.
    long lGpsTime = 0;
    long lGpsDate = 0;
    int iClockChecks = 0;

    // Channels outside 0 to 99 are not looked up. They count as having no queue and go the gwtool
    // way.
    int32_t iQueue(int ch) const { return ch >= 0 && ch < 100 ? io.iDbmQueue(ch) : 0; }

    void vTypeQueries();
    bool bCycle();
    void vSend(const char* sCmd);
    void vAlign();
    std::vector<CellValue> xTake(ValueCutter& c, size_t uRow, bool& bWrite);
    void vWrite(const AtPollRow& r, const std::vector<CellValue>& v, bool bWrite);
    void vWriteDirect(int32_t q, const AtPollRow& r, const std::vector<CellValue>& v);
    void vWriteGwtool(const AtPollRow& r, const std::vector<CellValue>& v);
    void vGpsClock(long t, long d);
    void vModemClock(const std::string& s);
    void vApply(const ClockStep& c, time_t lBefore);
    // Outside the Quectel family a TEXT256 row is one value, whatever positive count it has. Zero
    // and negative counts pass unchanged, so they still show as rows without values.
    int iCount(const AtPollRow& r) const {
        if (r.uCode == TC_TEXT256 && eFamily != Family::Quectel && r.iCount > 0) return 1;
        return r.iCount;
    }
};

ValueTable::ValueTable(Family eFamily, MonitorIo& io) : p_(std::make_unique<Impl>(eFamily, io)) {}
ValueTable::~ValueTable() = default;

uint16_t ValueTable::uMsecTimeout() const { return p_->table.uMsec; }
uint16_t ValueTable::uRows() const { return p_->table.uRows; }
const char* ValueTable::sLastReply() const { return p_->sShown; }
bool ValueTable::bTableCycle() { return p_->bCycle(); }

bool ValueTable::bLoad(const std::string& sPath, const std::string& sMultiAtsPath) {
    Impl& x = *p_;
    FILE* f = std::fopen(sPath.c_str(), "r");
    if (!f) {
        x.table = TableFile{};
        // Keeps the rule that an empty row follows the last one, even without a file.
        x.table.rows.resize(1);
        return false;
    }
    std::string s;
    char b[4096];
    size_t n;
    // 65535 rows of the longest form stay well below this.
    while ((n = std::fread(b, 1, sizeof b, f)) > 0 && s.size() < (16u << 20)) s.append(b, n);
    std::fclose(f);
    x.table = xReadTable(s, x.eFamily);
    // Sized after the table is read, because bCycle indexes it by row number.
    x.copsTurns.assign(x.table.rows.size(), 0);
    // Makes the next cycle start at row 0 after a reload, whatever uLast still holds.
    x.bPolledAny = false;
    if (x.eFamily == Family::Quectel) x.vTypeQueries();
    vAppendFile(sMultiAtsPath, sMultiAts(x.table), "w");
    return true;
}

// Asks each point database for the type at the row's first address. That one answer sets the width
// for all values of the row, including the 13 of a GPS row. A failed or foreign answer leaves the
// row at four-byte floats.
void ValueTable::Impl::vTypeQueries() {
    // Without a queue of its own no answer could reach the monitor.
    if (io.iOwnQueue() < 0) return;
    for (size_t i = 0; i < table.uRows; ++i) {
        AtPollRow& r = table.rows[i];
        if (r.uCode != TC_REAL32 && !r.bGps()) continue;
        const int32_t q = iQueue(r.iChannel);
        if (q <= 0) continue;
        const size_t uLen = dbm::uTypeQuery(*msg, MT_TYPE_QUERY, io.iOwnQueue(), r.iRtu, r.lAddress);
        const ssize_t got = io.lExchange(q, *msg, uLen);
        uint16_t wType = 0;
        if (got < 0 || !dbm::bAnswerTo(*msg, CMD_READ_TYPED)) continue;
        if (dbm::bTypeAnswer(*msg, got, r.lAddress, wType) && wType == dbm::PT_REAL64) r.bReal64 = 1;
    }
}

void ValueTable::Impl::vAlign() {
    timeval tv{};
    if (io.iGetClock(&tv) != 0) return;
    // Places the end of the reply wait near .91 of a second. At .900000 with 500 msec this gives
    // -489999, so a second is added and 510000 is slept: .90 + .51 + .50 ends at .91 two seconds
    // on from nothing but the next full second.
    long w = 910001 - static_cast<long>(tv.tv_usec) - 1000L * table.uMsec;
    if (w <= 0) w += 1000000;
    // Cuts the wait to steps of 10 msec and skips one that would not exceed a single step.
    if (w > 10000) io.vSleepUs(w / 10000 * 10000);
}

// The carriage return ends the command for the modem. The sleep gives it the table's reply time,
// so callers can read straight after this returns.
void ValueTable::Impl::vSend(const char* sCmd) {
    std::string line(sCmd);
    line += '\r';
    io.iWrite(line.data(), line.size());
    io.vSleepUs(1000L * table.uMsec);
}

bool ValueTable::Impl::bCycle() {
    if (table.uRows == 0) return true;
    io.vFlush();
    // Goes on behind the last row served, which may be a continuation row, and wraps at the end of
    // the table.
    uLast = !bPolledAny || uLast + 1 >= table.uRows ? 0 : uLast + 1;
    bPolledAny = true;
    const AtPollRow& row = table.rows[uLast];
    const bool bCops = eFamily == Family::Quectel && bCopsRow(row);
    // The counter is raised after the test: turn 0 is sent, 1 to 13 are skipped, 14 is sent. uLast
    // has already moved, so a skipped scan does not keep the other rows waiting.
    if (bCops && copsTurns[uLast]++ % kCopsEvery != 0) return false;

    if (row.bClockGps() || (eFamily == Family::Quectel && bCclkRow(row))) vAlign();
    vSend(row.sCmd);
    size_t n = uReadReply(io, sReply);
    if (bCops) {
        int iPass = 0;
        // A scan reply arrives in pieces. Reading goes on until OK is seen, the passes are used up
        // or the buffer is full.
        while (!std::strstr(sReply, "OK") && iPass < kCopsPasses && n < 508) {
            io.vSleepUs(700000);
            n = uReadMore(io, sReply, n);
            ++iPass;
        }
        if (n >= 11) vAppendFile(sSysPath("/tmp/Towers.txt"), sFormat("Cnt=%d <%s>", iPass, sReply), "w");
    }
    if (eFamily == Family::Sara && (std::strstr(sReply, ": 0,$") || std::strstr(sReply, ": 0,NULL"))) {
        // GPS sentences are off: switch them on and take that reply.
        std::string on(row.sCmd);
        const size_t q = on.find('?');
        // "AT+UGRMC?" becomes "AT+UGRMC=1". The second reply overwrites the first in sReply.
        if (q != std::string::npos) on.replace(q, 1, "=1");
        vSend(on.c_str());
        n = uReadReply(io, sReply);
    }
    // Copied before the length test, so sLastReply shows replies too short for values as well.
    std::memcpy(sShown, sReply, sizeof sShown);
    // Five bytes or fewer hold no values. Leaving here keeps uLast on the polled row, so a
    // continuation row behind it is sent as a command next.
    if (n <= 5) return true;

    ValueCutter cut(sValueText(sReply, row.sCmd, eFamily));
    size_t uRow = uLast;
    // One cutter serves the polled row and the continuation rows behind it, each starting where
    // the last one stopped. With "17,99" and a count of 1 in both, the first gets 17 and the
    // second 99.
    for (bool bPolled = true;; bPolled = false) {
        const AtPollRow& r = table.rows[uRow];
        bool bWrite = true;
        const std::vector<CellValue> v = xTake(cut, uRow, bWrite);
        vWrite(r, v, bWrite);
        // Only the polled row may set the clock, with a single TEXT32 value, outside the default
        // family and on a channel that has a queue.
        if (bPolled && r.uCode == TC_TEXT32 && r.iCount == 1 && bCclkRow(r) && eFamily != Family::Default &&
            iQueue(r.iChannel) > 0 && !v.empty())
            vModemClock(v[0].s);
        if (!table.rows[uRow + 1].bContinuation()) break;
        // Moves the polling position along, so the next cycle does not send the continuation row
        // by itself.
        uLast = ++uRow;
    }
    return true;
}

// Cuts as many values as the row needs and leaves the rest in the cutter. bWrite turns false for a
// GPS row without a fix.
std::vector<CellValue> ValueTable::Impl::xTake(ValueCutter& c, size_t uRow, bool& bWrite) {
    const AtPollRow& r = table.rows[uRow];
    std::vector<CellValue> v;
    if (r.bGps()) {
        const GpsFix g = xGpsFix(c, eFamily, r.bDegrees());
        bWrite = g.bFix;
        lGpsTime = lWhole(g.dTime);
        if (g.bDate) lGpsDate = lWhole(g.dDate);
        // Marks the time of an invalid reply as used, so the test below fails for it and the same
        // time cannot set the clock in a later cycle.
        if (!g.bValid) lTimeUsed = lGpsTime;
        // The clock is looked at once per GPS time, and only with a date above the family's floor.
        if (r.bClockGps() && g.bDate && g.dDate > lGpsDateFloor(eFamily) && lGpsTime != lTimeUsed)
            vGpsClock(lGpsTime, lGpsDate);
        for (double d : g.values) {
            CellValue x;
            x.d = d;
            v.push_back(x);
        }
        return v;
    }
    // The cap keeps an absurd count from producing values without end. vWrite compares the
    // uncapped count and refuses such a row.
    const int n = std::min(iCount(r), kMaxValues);
    // If a continuation row follows, the last value must end at its comma, so that the next row
    // finds the value behind it.
    const bool bChain = table.rows[uRow + 1].bContinuation();
    const bool bParens = eFamily == Family::Quectel && bCopsRow(r) && r.uCode == TC_TEXT256 && n > 1;
    for (int j = 0; j < n; ++j) {
        std::string s;
        if (r.uCode == TC_TEXT256 && n == 1)
            s = c.sRest(256);
        else if (bParens)
            s = c.sParen();
        else if (j < n - 1 || bChain)
            s = c.sComma();
        else
            s = c.sLast();
        v.push_back(xConvert(r.uCode, s));
    }
    return v;
}

// The address is tested before the type, so a SKIP row at address 0 is reported too. bWrite
// matters on the gwtool branch alone: the database gets a GPS row even without a fix.
void ValueTable::Impl::vWrite(const AtPollRow& r, const std::vector<CellValue>& v, bool bWrite) {
    const int32_t q = iQueue(r.iChannel);
    if (q <= 0 && !io.bRootKnown()) return;
    if (r.lAddress == 0) {
        std::printf("Not Saving to RTDB @%d. Less than 1\n", r.lAddress);
        return;
    }
    // A word the table does not know has no width: nothing that could
    // carry all of its values is sent.
    if (r.uCode == TC_NONE || r.iCount <= 0) return;
    if (iCount(r) > kMaxValues) {
        std::printf("Row %s: %d values do not fit one request\n", r.sCmd, r.iCount);
        return;
    }
    if (q > 0) {
        if (r.uCode != TC_SKIP) vWriteDirect(q, r, v);
    } else if (bWrite) {
        vWriteGwtool(r, v);
    }
}

void ValueTable::Impl::vWriteDirect(int32_t q, const AtPollRow& r, const std::vector<CellValue>& v) {
    dbm::WriteRequest w(*msg, MT_WRITE, -1, r.iRtu);
    w.bBlock(r.lAddress);
    const bool bTowers = eFamily == Family::Quectel && r.uCode == TC_TEXT256;
    std::string sTowers;
    for (size_t k = 0; k < v.size(); ++k) {
        // Cleared for each value, so short texts are followed by zeros up to their full width of
        // 32 or 256 bytes.
        uint8_t b[256] = {};
        size_t n = 4;
        ByteWriter bw(b, sizeof b);
        switch (r.uCode) {
        case TC_SINT16:
        case TC_SINT32: bw.i32(v[k].i); break;
        case TC_TEXT32:
            std::memcpy(b, v[k].s.data(), std::min<size_t>(v[k].s.size(), 32));
            n = 32;
            break;
        case TC_TEXT256:
            std::memcpy(b, v[k].s.data(), std::min<size_t>(v[k].s.size(), 256));
            n = 256;
            break;
        default:  // REAL32 and the GPS rows
            // Eight bytes are sent only if the type query found a REAL64 point. Both widths leave
            // through the same bPoint call, which is told the length n.
            if (eFamily == Family::Quectel && r.bReal64) {
                bw.f64(v[k].d);
                n = 8;
            } else {
                bw.f32(fNarrow(v[k].d));
            }
            break;
        }
        w.bPoint(b, n);
        if (bTowers)
            sTowers += sFormat("Len=%zu Cnt=%d Left=%zu <%s>\n", w.uBytes(), r.iCount, v.size() - k - 1,
                               v[k].s.c_str());
    }
    // Too many bytes show here as length 0, and the request is then dropped whole. 16 texts of 256
    // bytes end this way.
    const size_t uLen = w.uFinish();
    if (uLen == 0) {
        std::printf("Row %s: %zu values do not fit one request\n", r.sCmd, v.size());
        return;
    }
    // Logged once the request is known to fit but before it is sent, so a failed send still leaves
    // its lines.
    if (!sTowers.empty()) vAppendFile(sSysPath("/tmp/Towers.txt"), sTowers);
    // Nothing restarts the monitor: a lost write is reported, the polling
    // goes on.
    if (io.iSendNoWait(q, *msg, uLen) != 0)
        std::printf("ERROR: write of RTU %d @%d to DBM %d failed: %m\n", r.iRtu, r.lAddress, q);
}

// Builds one argument per value, so blanks, quotes and semicolons in a reply need no quoting.
// Floating values are written with %g, that is, six significant digits.
void ValueTable::Impl::vWriteGwtool(const AtPollRow& r, const std::vector<CellValue>& v) {
    std::vector<std::string> a{"gwtool", std::to_string(r.iChannel), std::to_string(r.iRtu), "WM_DBM",
                               std::to_string(r.lAddress), r.sType, std::to_string(iCount(r))};
    if (r.uCode != TC_SKIP) {
        for (const CellValue& x : v) {
            switch (r.uCode) {
            case TC_SINT16:
            case TC_SINT32: a.push_back(std::to_string(x.i)); break;
            case TC_TEXT32:
            case TC_TEXT256: a.push_back(x.s); break;
            default: a.push_back(sFormat("%g", x.d)); break;
            }
        }
    }
    std::string line;
    for (size_t k = 1; k < a.size(); ++k) line += (k > 1 ? " " : "") + a[k];
    line += sFormat("\nTime=%ld, Date=%ld\n", lGpsTime, lGpsDate);
    // Replaces the file on each call, so it shows the latest one, written before the program runs.
    vAppendFile(sSysPath("/tmp/LED.DBG"), line, "w");
    io.iRunProgram(a);
}

void ValueTable::Impl::vApply(const ClockStep& c, time_t lBefore) {
    timeval tv{};
    // Carries whole seconds over, because tv_usec must stay below 1000000: lUsec of 1250000 gives
    // one more second and 250000.
    tv.tv_sec = c.lSec + c.lUsec / 1000000;
    tv.tv_usec = c.lUsec % 1000000;
    io.iSetClock(tv);
    tm a{}, b{};
    localtime_r(&lBefore, &a);
    const time_t lNow = tv.tv_sec;
    localtime_r(&lNow, &b);
    // Done, unless the step changed between standard and summer time. In that case the clock is
    // set a second time after one second, with that second added.
    if (a.tm_isdst == b.tm_isdst) return;
    io.vSleepUs(1000000);
    tv.tv_sec += 1 + c.lRepeatUsec / 1000000;
    tv.tv_usec = c.lRepeatUsec % 1000000;
    io.iSetClock(tv);
}

void ValueTable::Impl::vGpsClock(long t, long d) {
    // Set before the checks, so a time that turns out to be no instant is not tried again either.
    lTimeUsed = t;
    time_t lGps = 0;
    if (!bGpsInstant(t, d, lGps)) {
        std::printf("GPS time %ld date %ld is no instant: clock kept\n", t, d);
        return;
    }
    timeval now{};
    if (io.iGetClock(&now) != 0) return;
    // Taken before vApply moves the clock, so the log shows the error that was found.
    const long diff = static_cast<long>(lGps - now.tv_sec);
    const ClockStep c = xGpsStep(eFamily, lGps, now.tv_sec, now.tv_usec, table.uMsec);
    if (c.bSet) vApply(c, now.tv_sec);
    if (++iClockChecks > kClockLogChecks) return;
    const std::string sLog = sSysPath("/tmp/saltrune/TIME.GPS");
    if (diff != 0) {
        // The time is one number: 83559 splits into 83559 / 10000 = 8, 83559 / 100 % 100 = 35 and
        // 83559 % 100 = 59, printed as 08:35:59.
        vAppendFile(sLog, sFormat("Update time by %ld secs @ %02ld:%02ld:%02ld.%06ld (-%ld)\n", diff, t / 10000,
                                  t / 100 % 100, t % 100, c.bSet ? c.lUsec : 0L, static_cast<long>(now.tv_usec)));
        // Copies the system clock to the hardware clock, and is left out when the whole seconds
        // already agree.
        io.iRunShell("hwclock --systohc 2>/dev/null");
    } else {
        vAppendFile(sLog, sFormat("Noupdate @ %ld microseconds (%d)\n", static_cast<long>(now.tv_usec), iClockChecks));
    }
}

void ValueTable::Impl::vModemClock(const std::string& s) {
    int yy, mo, dd, hh, mi, ss;
    // Reads "24/05/01,12:34:56+08" up to the seconds. The offset behind them is not read here, and
    // anything with fewer than six numbers is ignored.
    if (std::sscanf(s.c_str(), "%d/%d/%d,%d:%d:%d", &yy, &mo, &dd, &hh, &mi, &ss) != 6) return;
    if (yy < 0 || yy > 69) return;
    // A garbled reply must not move the clock.
    if (mo < 1 || mo > 12 || dd < 1 || dd > 31 || hh < 0 || hh > 23 || mi < 0 || mi > 59 || ss < 0 || ss > 60) {
        std::printf("Modem clock <%s> is no instant: clock kept\n", s.c_str());
        return;
    }
    tm m{};
    // tm_year counts from 1900, so 24 becomes 124 for 2024. Months count from 0.
    m.tm_year = 100 + yy;
    m.tm_mon = mo - 1;
    m.tm_mday = dd;
    m.tm_hour = hh;
    m.tm_min = mi;
    m.tm_sec = ss;
    // timegm takes the fields as UTC, whatever time zone the system has.
    const time_t lModem = timegm(&m);
    timeval now{};
    if (io.iGetClock(&now) != 0) return;
    const ClockStep c = xModemStep(eFamily, lModem, now.tv_sec, now.tv_usec, table.uMsec);
    if (!c.bSet) return;
    if (c.bWait50ms) io.vSleepUs(50000);
    vApply(c, now.tv_sec);
    if (!c.bLog) return;
    tm l{};
    const time_t lNew = c.lSec;
    localtime_r(&lNew, &l);
    // Holds the second that was set, the modem's own second and the local offset from UTC in
    // seconds.
    std::string line = sFormat("Epoc_Sec=%u/%u tz=%d", static_cast<unsigned>(c.lSec), static_cast<unsigned>(lModem),
                               static_cast<int>(l.tm_gmtoff));
    if (c.bLogUsec) line += sFormat(" usec=%ld", c.lUsec);
    vAppendFile(sSysPath("/tmp/saltrune/UGPS.txt"), line + "\n", "w");
}

}  // namespace saltrune::cellmon
