/*
 * Carries out command files from a queue directory, at most one a pass, oldest name first. The
 * handler takes channel and RTU from the file's name, reads the bytes and removes the file before
 * it acts, so a command is not repeated by the next pass. The bytes, turned from hexadecimal text
 * if the name is marked so, are decoded into a FileCommandRecord whose kind picks the device
 * family. The family's function finds a matching row and sends a register write without waiting
 * for the answer. A request that must wait goes back into the queue under a new name; files that
 * cannot be used are moved aside.
 */
#include "handlers/mqtt_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rtu/rtu_requests.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace fs = std::filesystem;

namespace {

constexpr int32_t ROW_ARCHIVE_REQUEST = 4;  // AutoPILOT PRO archive request rows
constexpr int32_t ROW_OMNI_ARCHIVE = 0;
constexpr int32_t ROW_TABLE_BASE = 39;      // kind 2, 3, 4: rows 41, 42, 43
constexpr int32_t OMNI_KIND = 5;
// The listing's length from which a short name is worth a log line.
constexpr size_t SHORT_LOGGED_FROM = 9;
constexpr int KIND_PAUSE_MS = 500;

// The oldest queued name, if any; entries that are no plain file cannot
// be taken and are set aside on the way.
std::optional<std::string> osFirstQueued(AutomationContext& ctx, const std::string& sDir);

// Moves a file that can never be taken out of the queue's way, keeping it.
void vReject(AutomationContext& ctx, const std::string& sDir, const std::string& sName, const char* sWhy) {
    const std::string sTo = sSysPath(QUEUE_REJECTED_DIR);
    std::error_code ec;
    fs::create_directories(sTo, ec);
    std::string sTarget = sTo + "/" + sName;
    // Renaming would replace a file of the same name, so a free one is looked for: the bare name,
    // then name.1, name.2 and so on. symlink_status does not follow links, so even a link that
    // points nowhere counts as taken.
    for (int k = 1; k < 100 && fs::symlink_status(sTarget, ec).type() != fs::file_type::not_found; ++k)
        sTarget = sTo + "/" + sName + "." + std::to_string(k);
    if (std::rename((sDir + "/" + sName).c_str(), sTarget.c_str()) != 0) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: MQtt file <%s> (%s) not moved to %s %m Row=%d", sName.c_str(), sWhy,
                                 sTo.c_str(), ctx.uRowNum);
        // The file is still in the queue, so a later pass meets it again.
        return;
    }
    saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS), "ERROR: MQtt file <%s> %s: moved to %s Row=%d",
                             sName.c_str(), sWhy, sTarget.c_str(), ctx.uRowNum);
}

std::optional<std::string> osFirstQueued(AutomationContext& ctx, const std::string& sDir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code form nothing is thrown: a directory that is missing or cannot be read
    // ends the loop, and the names gathered so far are used.
    for (fs::directory_iterator it(sDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (bQueueName(n)) names.push_back(n);
    }
    // Names start with year, month, day and time in fixed widths, as sRequeueName writes them, so
    // text order is time order.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::error_code ec2;
        // The link itself is judged, not its target: a symbolic link to a plain file is set aside
        // too.
        if (fs::symlink_status(sDir + "/" + n, ec2).type() == fs::file_type::regular) return n;
        vReject(ctx, sDir, n, "is no plain file");
    }
    return std::nullopt;
}

// Leaves the name of the file about to be taken in FIRST_NAME_FILE, replacing the previous one.
// With an empty queue an empty line is written, so no old name lingers.
void vWriteFirstName(const std::string& sName) {
    if (FILE* f = std::fopen(sSysPath(FIRST_NAME_FILE).c_str(), "w")) {
        std::fprintf(f, "%s\n", sName.c_str());
        std::fclose(f);
    }
}

// One block of values as CMD_WRITE_DATA, nobody waiting for the answer.
void vTellWrite(AutomationContext& ctx, int32_t lQid, int32_t lRtu, int32_t lAddress, std::span<const int32_t> values) {
    ModuleMessage m{};
    dbm::WriteRequest rq(m, MT_FILE_WRITE, -1, lRtu);
    rq.bBlock(lAddress);
    for (int32_t v : values) rq.bValue(v);
    const size_t uSend = rq.uFinish();
    // A length of 0 is handled as a request that could not be built, and is logged like a failed
    // send.
    if (uSend == 0 || iSendBounded(ctx, lQid, m, uSend) != 0)
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: MQtt file write of %zu values @%d to %d not sent %m Row=%d", values.size(),
                                 lAddress, lQid, ctx.uRowNum);
}

// The first row of the file's channel and RTU meeting the test whose RTU
// entry is found.
template <class Test>
std::pair<AutomationRow*, RtuEntry*> xFindRow(AutomationContext& ctx, int32_t lCh, int32_t lRtu, Test test) {
    for (AutomationRow& r : ctx.aRows) {
        if (r.lChannel != lCh || r.lRtu != lRtu || !test(r)) continue;
        if (RtuEntry* e = pFindAddRtu(ctx, r)) return {&r, e};
    }
    // Both are null together, so callers need to test the row only.
    return {nullptr, nullptr};
}

// One file as it was taken: its name, the address from that name and its content. For a
// hexadecimal file, ab and uLen hold the decoded bytes, no longer the text that was read.
struct Taken {
    std::string sName;
    std::array<uint8_t, COMMAND_RECORD_MAX + 1> ab{};  // a NUL behind the longest record
    size_t uLen = 0;
    bool bHex = false;
    int32_t lCh = 0;
    int32_t lRtu = 0;
};

// The record written back under a new name, so that it is taken again on
// a later pass; as hexadecimal text when the new name says so.
void vQueueAgain(AutomationContext& ctx, const std::string& sDir, const Taken& t) {
    const std::time_t now = ctx.fnNow();
    std::tm tm{};
    localtime_r(&now, &tm);
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const int iTenths = static_cast<int>(ts.tv_nsec / 100000000L);
    const std::string sBase = sRequeueName(t.sName, tm, iTenths);
    // The bytes in t are binary by now. If the new name still carries the mark they must become
    // text again, or the next pass would decode raw bytes as digits: 2F 04 goes out as "2f04".
    const bool bHex = sBase.find(HEX_MARK) != std::string::npos;
    std::string sBody;
    if (bHex) {
        char b[3];
        for (size_t k = 0; k < t.uLen; ++k) {
            std::snprintf(b, sizeof b, "%02x", t.ab[k]);
            sBody += b;
        }
    } else {
        sBody.assign(reinterpret_cast<const char*>(t.ab.data()), t.uLen);
    }
    // Written whole under a name the queue does not list, then linked to
    // its queue name, which never replaces another queued file.
    const std::string sTmp = sDir + "/.requeue";
    // The leading dot keeps bQueueName from accepting this name. O_TRUNC clears whatever an
    // interrupted pass may have left in it.
    const int fd = ::open(sTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    // A short write counts as a failure, and so does a failing close, since some file systems
    // report a write error only there. A cut-off record must never get a queue name.
    bool bOk = fd >= 0 && ::write(fd, sBody.data(), sBody.size()) == static_cast<ssize_t>(sBody.size());
    if (fd >= 0 && ::close(fd) != 0) bOk = false;
    std::string sNew;
    if (bOk) {
        bOk = false;
        // The search from 12 finds the dot behind the 14 digits of the time, and uCut + 2 lies
        // just after the tenths digit. A second try therefore turns "20240131080000.5_~~3_7" into
        // "20240131080000.5-1_~~3_7", which keeps both the sort order and the address.
        const size_t uCut = sBase.find('.', 12);
        for (int k = 0; k < 100 && !bOk; ++k) {
            sNew = k == 0 ? sBase : sBase.substr(0, uCut + 2) + "-" + std::to_string(k) + sBase.substr(uCut + 2);
            if (::link(sTmp.c_str(), (sDir + "/" + sNew).c_str()) == 0) bOk = true;
            else if (errno != EEXIST) break;
        }
    }
    // unlink may change errno, which the log line below prints through %m.
    const int e = errno;
    ::unlink(sTmp.c_str());
    errno = e;
    if (!bOk) {
        saltrune::vDiagLogEachOf(ctx.uRowNum, ctx.uRowCode(DIAG_STATUS),
                                 "ERROR: MQtt file <%s> not queued again %m Row=%d", t.sName.c_str(), ctx.uRowNum);
        return;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Queued again as %s Row=%d", sNew.c_str(), ctx.uRowNum);
}

// Carries out a record of kind 2, 3 or 4. A block write goes to the task that talks to the device
// (prot), an archive request to the point database (dbm). When no row fits, the command ends
// without a write, and its file is already gone.
void vPilotCommand(AutomationContext& ctx, const std::string& sDir, const Taken& t, const FileCommandRecord& rec) {
    const uint16_t uRow = ctx.uRowNum;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "AUTOPILOT/PRO/CMS-4302 MQTT-FILE Row=%d", uRow);
    switch (rec.iCommand) {
        case FILE_WRITE_BLOCK: {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Locating Table Seq#-%d Row=%d", rec.wSeq, uRow);
            const int32_t lTyp = ROW_TABLE_BASE + rec.lKind;
            auto [row, e] = xFindRow(ctx, t.lCh, t.lRtu, [&](const AutomationRow& r) { return r.lType == lTyp; });
            if (!row) return;
            vVxDiagHex(ctx.uRowCode(DIAG_DISPLAY), t.ab.data() + FileCommandRecord::DUMP_AT,
                       static_cast<uint16_t>(FileCommandRecord::DUMP_LEN));
            // Kind 2 gets no further than the dump: no values are sent for it.
            if (rec.lKind == 2) return;
            // Kind 3 sends the first 25 values of the record, kind 4 the first 4, from the row's
            // lData onwards.
            const size_t n = rec.lKind == 3 ? 25 : 4;
            vTellWrite(ctx, e->prot.iKnown(), e->wRtu, row->lData, std::span<const int32_t>(rec.alValues, n));
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to Ch-%d/Rtu-%d @%d Val=%x/%x/%x Row=%d", e->wChan, e->wRtu,
                       row->lData, rec.alValues[0], rec.alValues[1], rec.alValues[2], uRow);
            return;
        }
        case FILE_ARCHIVE_REQUEST: {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Locating Table Seq#-%d Row=%d", rec.wSeq, uRow);
            // Rows are tried in table order. One whose device entries cannot be found is passed
            // over; the first that gets through either queues the file again or sends the write,
            // and ends the search.
            for (AutomationRow& r : ctx.aRows) {
                if (r.lType != ROW_ARCHIVE_REQUEST || r.lTrigVal == 0 || r.lChannel != t.lCh || r.lRtu != t.lRtu)
                    continue;
                // The pending point lives with the device of Run/Parm1.
                AutomationRow probe = r;
                // The address is changed in a copy, which serves only for the look-up, so the
                // table's row keeps its own channel and RTU.
                probe.lChannel = r.lRun;
                probe.lRtu = r.lParam1;
                RtuEntry* pPending = pFindAddRtu(ctx, probe);
                if (!pPending) continue;
                int32_t lPending = 0;
                if (lGetDataTyped(ctx, static_cast<uint16_t>(r.lTrigVal), static_cast<uint16_t>(t.lRtu), lPending,
                                  pPending->dbm.iKnown()) < 0)
                    lPending = 0;
                // A value other than 0 means an earlier request has not been worked off. The whole
                // file goes back for a later pass; writing now would overwrite that request. A
                // read that failed was set to 0 above and does not hold the file back.
                if (lPending != 0) {
                    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Saving File for Later %d/%d Row=%d", r.lTrigVal, lPending,
                               uRow);
                    vQueueAgain(ctx, sDir, t);
                    return;
                }
                RtuEntry* e = pFindAddRtu(ctx, r);
                if (!e) continue;
                // The block starts one below TrVal, so wValue lands on the very address tested
                // above. With TrVal 5001, wSeq goes to 5000, wValue to 5001 and the 1 to 5002.
                const int32_t al[3] = {rec.wSeq, rec.wValue, 1};
                vTellWrite(ctx, e->dbm.iKnown(), e->wRtu, r.lTrigVal - 1, al);
                vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to Ch-%d/Rtu-%d @%d Val=%d/%d/%d Row=%d", e->wChan,
                           e->wRtu, r.lTrigVal - 1, al[0], al[1], al[2], uRow);
                return;
            }
            return;
        }
        case FILE_NO_ACTION: return;
        default: vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR: Unknown Command-%d Row=%d", rec.iCommand, uRow);
    }
}

// Carries out a record of the OMNI kind, which knows one command, the archive request. Here wSeq
// is the run number that selects the row, and wRecord is the value sent to the device, two
// registers above the row's trigger register: 3002 for a trigger at 3000.
void vOmniCommand(AutomationContext& ctx, const Taken& t, const FileCommandRecord& rec) {
    const uint16_t uRow = ctx.uRowNum;
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "OMNI FLOW COMPUTER MQTT-FILE Row=%d", uRow);
    ctx.port().vSleepMs(KIND_PAUSE_MS);
    if (rec.iCommand != FILE_ARCHIVE_REQUEST) {
        vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR: Unknown Command-%d Row=%d", rec.iCommand, uRow);
        return;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Locating Table Run-%d Row=%d", rec.wSeq, uRow);
    auto [row, e] = xFindRow(ctx, t.lCh, t.lRtu, [&](const AutomationRow& r) {
        return r.lType == ROW_OMNI_ARCHIVE && r.lRun == rec.wSeq;
    });
    if (!row) return;
    const int32_t al[1] = {rec.wRecord};
    // The device's request register: its archive row walks on from there.
    vTellWrite(ctx, e->prot.iKnown(), e->wRtu, row->lTrigReg + 2, al);
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Wrote to Ch-%d/Rtu-%d @%d Val=%d Row=%d", e->wChan, e->wRtu,
               row->lTrigReg + 2, al[0], uRow);
}

}  // namespace

// Decodes the record from fixed offsets: kind at byte 0, then wSeq, wRecord, wValue and iCommand
// at 18, 20, 22 and 24, and the values from VALUES_AT. The input is first copied into a zeroed
// buffer of full size, so a short or empty record reads as zeros in its absent fields and surplus
// bytes are ignored.
void FileCommandRecord::vRead(std::span<const uint8_t> b) {
    std::array<uint8_t, VALUES_AT + sizeof alValues> ab{};
    std::copy_n(b.begin(), std::min(b.size(), ab.size()), ab.begin());
    ByteReader r(ab.data(), ab.size());
    lKind = r.i32();
    r.bSkip(14);
    wSeq = r.u16();
    wRecord = r.u16();
    wValue = r.u16();
    iCommand = static_cast<int16_t>(r.u16());
    r.bSkip(VALUES_AT - 26);
    for (int32_t& v : alValues) v = r.i32();
}

// Turns pairs of hexadecimal digits into bytes within the same buffer: "2f04" becomes 2F 04 and a
// count of 2. This works in place because byte n is written after digits 2n and 2n+1 are read, and
// later pairs lie further on. It stops at a NUL, at HEX_PAIRS_MAX or at the buffer's end; a single
// digit left over is dropped.
void vAsciiToBinary(std::span<uint8_t> buf, size_t* puMade) {
    size_t n = 0;
    while (n < HEX_PAIRS_MAX && 2 * n + 1 < buf.size() && buf[2 * n] != 0 && buf[2 * n + 1] != 0) {
        buf[n] = static_cast<uint8_t>((saltrune::iHexValueOr0(buf[2 * n]) << 4) | saltrune::iHexValueOr0(buf[2 * n + 1]));
        ++n;
    }
    // Clears the digits left behind the result, so that none of them can be read as record bytes.
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(), uint8_t{0});
    if (puMade) *puMade = n;
}

// Accepts names that begin with 201, 202 or 203, which are the years 2010 to 2039 at the head of
// the time stamp. Everything else in the directory is left alone.
bool bQueueName(std::string_view s) { return s.size() >= 3 && s[0] == '2' && s[1] == '0' && s[2] >= '1' && s[2] <= '3'; }

// Reads the address behind the first "~~": "~~3_17" gives channel 3 and RTU 17. Text after the
// second number is ignored. A missing number or underscore, or a number too large for an int32,
// gives no address.
std::optional<std::pair<int32_t, int32_t>> oxAddressOf(std::string_view s) {
    const size_t at = s.find("~~");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = s.data() + at + 2;
    const char* end = s.data() + s.size();
    int32_t lCh = 0, lRtu = 0;
    auto r = std::from_chars(p, end, lCh);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '_') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, lRtu);
    if (r.ec != std::errc()) return std::nullopt;
    return std::make_pair(lCh, lRtu);
}

// Builds a queue name from the new time and the old name's tail, starting at the topic mark or,
// without one, at the "~~". For 31 January 2024, 08:00:00 and 5 tenths, the head is
// "20240131080000.5". Since the new stamp is later, the file sorts behind those already waiting
// with older times.
std::string sRequeueName(std::string_view sTaken, const std::tm& tm, int iTenths) {
    char b[48];
    // tm counts years from 1900 and months from 0. The fixed widths matter: the queue sorts by
    // them, and vQueueAgain cuts the name by position.
    std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d.%d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, iTenths);
    size_t at = sTaken.find(TOPIC_MARK);
    // Without a topic part the address still has to go along.
    if (at == std::string_view::npos) {
        at = sTaken.find("~~");
        return std::string(b) + "_" + std::string(at == std::string_view::npos ? std::string_view() : sTaken.substr(at));
    }
    return std::string(b) + std::string(sTaken.substr(at));
}

void vMQTT_Files(AutomationContext& ctx) {
    const uint16_t uRow = ctx.uRowNum;
    const std::string sDir = sSysPath(QUEUE_DIR);
    const std::optional<std::string> osName = osFirstQueued(ctx, sDir);
    // Done on every pass, before the name is judged, so the note also shows a file that is then
    // rejected.
    vWriteFirstName(osName ? *osName : std::string());
    if (!osName) return;
    Taken t;
    t.sName = *osName;
    // Names that can never be taken go aside, or no later file would be.
    if (t.sName.size() + 1 <= QUEUE_LISTING_MIN) {
        if (t.sName.size() + 1 >= SHORT_LOGGED_FROM)
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "MQtt file[%s] too short Row=%d", t.sName.c_str(), uRow);
        vReject(ctx, sDir, t.sName, "name too short");
        return;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "1stMQtt has <%s> Row=%d", t.sName.c_str(), uRow);
    const auto oxAddr = oxAddressOf(t.sName);
    if (!oxAddr) {
        vReject(ctx, sDir, t.sName, "names no ~~channel_RTU");
        return;
    }
    t.lCh = oxAddr->first;
    t.lRtu = oxAddr->second;

    const std::string sPath = sDir + "/" + t.sName;
    // The entry may have changed since it was listed: O_NOFOLLOW refuses a symbolic link, and
    // O_NONBLOCK keeps the open from hanging on a pipe without a writer.
    const int fd = ::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: MQtt file %s not opened %m Row=%d", sPath.c_str(), uRow);
        vReject(ctx, sDir, t.sName, "cannot be opened");
        return;
    }
    ssize_t n = 0;
    // One read may return less than asked for, so reading goes on until the file ends or the
    // record is full. Anything beyond COMMAND_RECORD_MAX is not read, and the extra byte of ab
    // stays 0.
    while (t.uLen < COMMAND_RECORD_MAX &&
           (n = ::read(fd, t.ab.data() + t.uLen, COMMAND_RECORD_MAX - t.uLen)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        t.uLen += static_cast<size_t>(n);
    }
    // Saved because close may change errno before the log line below prints it.
    const int eRead = errno;
    ::close(fd);
    // A read error rejects the whole file, even when some bytes had arrived: part of a record is
    // not carried out.
    if (n < 0) {
        errno = eRead;
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: MQtt file %s not read %m Row=%d", sPath.c_str(), uRow);
        vReject(ctx, sDir, t.sName, "cannot be read");
        return;
    }
    // A file that stays would be carried out again on every pass.
    if (::unlink(sPath.c_str()) != 0) {
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "ERROR: MQtt file %s not removed %m Row=%d", sPath.c_str(), uRow);
        // The command has not been run at this point, and it is not run for a file that could not
        // be removed.
        vReject(ctx, sDir, t.sName, "cannot be removed");
        return;
    }
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "Opened %s with %d bytes Row=%d", sPath.c_str(), static_cast<int>(t.uLen),
               uRow);
    if (t.sName.find(HEX_MARK) != std::string::npos) {
        t.bHex = true;
        size_t uMade = 0;
        vAsciiToBinary(t.ab, &uMade);
        // Two digits make one byte, so the length is halved: 8 characters give 4 bytes. The count
        // actually made is the upper bound, as a NUL or the pair limit may end the decoding
        // sooner.
        t.uLen = std::min(t.uLen / 2, uMade);
    }
    vVxDiagHex(ctx.uRowCode(DIAG_DUMP), t.ab.data(), static_cast<uint16_t>(t.uLen));

    FileCommandRecord rec;
    rec.vRead(std::span<const uint8_t>(t.ab.data(), t.uLen));
    vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "MQttFILE Chan=%d, Rtu=%d Dev=%d Start=%d,%d,%d-%d Row=%d", t.lCh, t.lRtu,
               rec.lKind, rec.wSeq, rec.wRecord, rec.wValue, rec.iCommand, uRow);
    // The file is gone by now, so a record of a kind not handled here leaves only its log line.
    if (rec.lKind >= 2 && rec.lKind <= 4)
        vPilotCommand(ctx, sDir, t, rec);
    else if (rec.lKind == OMNI_KIND)
        vOmniCommand(ctx, t, rec);
    else
        vVxDiagLog(ctx.uRowCode(DIAG_STATUS), "UNKNOWN DEVICE-%d Row=%d", rec.lKind, uRow);
}

}  // namespace saltrune::automation
