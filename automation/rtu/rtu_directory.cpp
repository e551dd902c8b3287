/*
 * Keeps a linked list of the RTUs that automation rows refer to and finds out whether their
 * communication is up. pFindAddRtu returns the entry for a row's channel and RTU, or builds one
 * once both the channel's database queue and the RTU's own task queue exist, and fills in its name
 * and tags from configuration files. lGetCommsStatus then reads the state from the scan scheduler
 * or from a status register. Queue numbers are remembered, and when a queue has gone it is looked
 * up again by name.
 */
#include "rtu/rtu_directory.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "rtu/rtu_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/sys_path.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

namespace fs = std::filesystem;

// The constructor installs this as fnFindChannel, and the queue lookups in this code go through
// that member instead of calling the system directly.
ChannelFind fnSystemChannelFind() {
    return [](int iChannel, const char* sName) { return MyMSQID_Find_Channel(iChannel, sName); };
}

// A channel queue of -1 marks a channel that is not there, and pFindAddRtu turns off rows that
// name one. The scan references get only their names here; lAskScanner looks up the queue when it
// first needs it.
AutomationExchange::AutomationExchange() : fnFindChannel(fnSystemChannelFind()), pOwnMsg_(new ModuleMessage{}) {
    std::fill(std::begin(alChanQid), std::end(alChanQid), -1);
    for (int ch = 0; ch < CHANNELS; ++ch) axScan[ch].vName(ch, "SCAN");
}

// For RTU 7 the file name must end in 00007.1.cfg and have something in front of it. Returns an
// empty string when nothing matches or the folder cannot be read.
std::string sFindMasterFile(const std::string& sFolder, int iRtu) {
    char sTail[24];
    std::snprintf(sTail, sizeof sTail, "%05d.1.cfg", iRtu);
    const std::string tail(sTail);
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(sFolder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        // Names no longer than the tail are skipped too, so the prefix below has at least one
        // character and back() is valid.
        if (n.size() <= tail.size() || n.compare(n.size() - tail.size(), tail.size(), tail) != 0) continue;
        const std::string prefix = n.substr(0, n.size() - tail.size());
        // The prefix is the master's program name: a name, never digits
        // that would make the RTU number longer, never the tag list.
        if (prefix == "Tags" || std::isdigit(static_cast<unsigned char>(prefix.back()))) continue;
        // An error on one entry only skips it: increment sets ec anew before the loop tests it.
        if (!it->is_regular_file(ec)) continue;
        found.push_back(it->path().string());
    }
    if (found.empty()) return {};
    // Directory order is not defined, so sorting makes the choice the same on each run when
    // several files match.
    std::sort(found.begin(), found.end());
    return found.front();
}

// Takes at most 16 bytes and stops at the first one below 32, which includes NUL. Blanks become
// underscores, so Pump 1 gives Pump_1.
std::string sRtuNameFrom(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t k = 0; k < n && k < 16; ++k) {
        const unsigned char c = p[k];
        if (c < 32) break;
        s.push_back(c == ' ' ? '_' : static_cast<char>(c));
    }
    return s;
}

namespace {

bool bFound(int32_t lQid) { return lQid >= 0; }

// The RTU's name from its master configuration, through the transient
// copy; the name stays as it is when the copy cannot be read.
void vReadRtuName(AutomationContext& ctx, RtuEntry& e) {
    char sFolder[64];
    std::snprintf(sFolder, sizeof sFolder, "/usr/saltrune/config/Channel%02u", e.wChan);
    const std::string folder = sSysPath(sFolder);
    const std::string copy = sSysPath("/tmp/saltrune/RTU.cfg");
    const std::string src = sFindMasterFile(folder, e.wRtu);
    // The command text is only built for the log message below; the copying itself is done by
    // copy_file.
    char sCmd[512];
    if (src.empty())
        std::snprintf(sCmd, sizeof sCmd, "cp %s/*%05u.1.cfg %s", folder.c_str(), e.wRtu, copy.c_str());
    else
        std::snprintf(sCmd, sizeof sCmd, "cp %s %s", src.c_str(), copy.c_str());
    std::error_code ec;
    // With no source file, or when the copy fails, nothing is left under this name, so the open
    // below fails and the error is logged.
    fs::remove(copy, ec);  // never the name of an earlier RTU
    if (!src.empty()) {
        fs::create_directories(fs::path(copy).parent_path(), ec);
        fs::copy_file(src, copy, fs::copy_options::overwrite_existing, ec);
    }
    std::FILE* fp = std::fopen(copy.c_str(), "rb");
    if (!fp) {
        vVxDiagLog(DIAG_STATUS, "ERROR: %s could not read RTU.cfg Chan=%d/Rtu=%d %m %s",
                   ctx.pRtuHead ? "NEXT" : "HEAD", e.wChan, e.wRtu, sCmd);
        return;
    }
    uint8_t ab[16] = {};
    size_t n = 0;
    // The name is the 16 bytes behind the first 8. If the seek fails, n stays 0 and the name comes
    // out empty.
    if (std::fseek(fp, 8, SEEK_SET) == 0) n = std::fread(ab, 1, sizeof ab, fp);
    std::fclose(fp);
    fs::remove(copy, ec);
    const std::string name = sRtuNameFrom(ab, n);
    if (!name.empty()) {
        // Clearing first ends the new text and removes the rest of the longer default. The field
        // needs room for 16 characters and a terminator.
        std::memset(e.sRtuName, 0, sizeof e.sRtuName);
        std::memcpy(e.sRtuName, name.data(), name.size());
    } else {
        vVxDiagLog(DIAG_STATUS, "RTU.cfg of Chan=%d/Rtu=%d holds no name, kept %s", e.wChan, e.wRtu, e.sRtuName);
    }
    const std::string names = sSysPath("/tmp/saltrune/RtuNames.txt");
    // One line is added for each entry whose configuration could be opened, even if it kept its
    // default name, for example Ch-1/Rt-7 <Pump_1>.
    if (std::FILE* out = std::fopen(names.c_str(), "a")) {
        std::fprintf(out, "Ch-%d/Rt-%d <%s>\n", e.wChan, e.wRtu, e.sRtuName);
        std::fclose(out);
    } else {
        vVxDiagLog(DIAG_STATUS, "ERROR: could not append to %s %m", names.c_str());
    }
}

// Without a tag file the entry is left as it is. Otherwise it owns a terminated copy of the whole
// file, and the tag list is filled from that.
void vReadTagNames(RtuEntry& e) {
    std::vector<uint8_t> b;
    if (!bReadFileBytes(sTagFilePath(e.wChan, e.wRtu), b)) return;
    e.psTagNames.reset(new char[b.size() + 1]);
    std::memcpy(e.psTagNames.get(), b.data(), b.size());
    e.psTagNames[b.size()] = '\0';
    // A NUL inside the file ends the text, as it would for any reader of it.
    e.xTags.vSetText(std::string(e.psTagNames.get()));
}

}  // namespace

namespace {

// Before a row uses the entry: a queue of it that is gone (its channel
// restarted its modules) is looked up again.
void vFollowQueues(AutomationContext& ctx, RtuEntry& e) {
    for (QueueRef* q : {&e.dbm, &e.prot})
        if (q->bForgetIfMissing(&ctx.port()) && bFound(q->iQid(ctx.fnFindChannel)))
            vVxDiagLog(DIAG_STATUS, "Chan/Rtu=%d/%d: %s found again @%d", e.wChan, e.wRtu, q->sName(), q->iKnown());
}

}  // namespace

// Returns null when the row cannot be served. A bad channel number or an absent channel sets lType
// to -1, which turns the row off for later calls too. A missing database or RTU task leaves the
// row alone, so a later call can succeed once the module has started.
RtuEntry* pFindAddRtu(AutomationContext& ctx, AutomationRow& row) {
    if (row.lType == -1) return nullptr;
    const int32_t ch = row.lChannel;
    if (ch < 0 || ch >= CHANNELS || ctx.alChanQid[ch] == -1) {
        row.lType = -1;
        return nullptr;
    }
    RtuEntry* pLast = nullptr;
    for (RtuEntry* e = ctx.pRtuHead; e; e = e->pNext) {
        // Compared in the same 16-bit form in which the entry stores its RTU number.
        if (e->wChan == ch && e->wRtu == static_cast<uint16_t>(row.lRtu)) {
            vFollowQueues(ctx, *e);
            return e;
        }
        // When the loop ends without a match this is the tail, where the new entry is attached.
        pLast = e;
    }
    if (!ctx.pRtuHead)
        vVxDiagLog(DIAG_DISPLAY, "START OF RTU ENTRY(%d) @ Chan/Rtu=%d/%d", row.lType, row.lChannel, row.lRtu);
    // Both queues are looked up before an entry is made, so a failure leaves no half-filled entry
    // in the list.
    const int32_t lDbm = ctx.fnFindChannel(ch, "DBM");
    if (!bFound(lDbm)) return nullptr;
    if (ctx.pRtuHead)
        vVxDiagLog(DIAG_DISPLAY, "ADDING TO RTU(%p) ENTRY(%d) @ Chan/Rtu=%d/%d", static_cast<void*>(pLast), row.lType,
                   row.lChannel, row.lRtu);
    const uint16_t wRtu = static_cast<uint16_t>(row.lRtu);
    char sTask[MSQID_NAME_SIZE];
    // The RTU's task is registered under its number with five digits, so RTU 7 is Rtu00007.
    std::snprintf(sTask, sizeof sTask, "Rtu%05u", wRtu);
    const int32_t lProt = ctx.fnFindChannel(ch, sTask);
    if (!bFound(lProt)) return nullptr;

    RtuEntry* e = ctx.pNewEntry();
    e->wChan = static_cast<uint16_t>(ch);
    e->wRtu = wRtu;
    e->dbm.vName(ch, "DBM");
    e->dbm.vKnow(lDbm);
    e->prot.vName(ch, sTask);
    e->prot.vKnow(lProt);
    // The default name has to be set before the configuration is read, because vReadRtuName keeps
    // it when it finds none.
    std::snprintf(e->sRtuName, sizeof e->sRtuName, "Rtu-%05u", wRtu);
    vReadRtuName(ctx, *e);
    vReadTagNames(*e);

    if (pLast)
        pLast->pNext = e;
    else
        ctx.pRtuHead = e;
    ++ctx.wRtuCount;
    if (pLast) vVxDiagLog(DIAG_STATUS, "_cRtuDef=%d", ctx.wRtuCount);
    return e;
}

namespace {

// The RTU's state from its channel's scan scheduler.
int32_t lAskScanner(AutomationContext& ctx, const AutomationRow& row, RowState& state) {
    const int32_t ch = row.lChannel;
    if (ch < 0 || ch >= CHANNELS) {
        state.CommStatus = 0;
        return 0;
    }
    QueueRef& scan = ctx.axScan[ch];
    const int32_t q = scan.iQid(ctx.fnFindChannel);
    const int32_t lScan = bFound(q) ? q : -1;
    if (lScan == -1) scan.vForget();
    if (lScan == -1) {
        state.CommStatus = 0;
        return 0;
    }
    // Request and answer share this buffer, so after the exchange it no longer holds the request.
    ModuleMessage& m = ctx.msg();
    const size_t uSend = scan::uScanRequest(m, MT_NODE_STAT, CMD_NODE_STAT, ctx.port().iOwnQid(), row.lRtu);
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    // The filter accepts only answers to this command, so an answer to some other request is not
    // taken for the scanner's state.
    const ssize_t n = ctx.xExchange.lAskMatching(
        m, lScan, uSend, 128,
        [](const ModuleMessage& a, ssize_t) {
            return bAnswerFor(a, CMD_NODE_STAT);
        },
        o);
    errno = ctx.xExchange.iLastErrno();
    // Gone with its channel: asked for by name at the next visit.
    if (n == ASK_SEND_FAILED) scan.bForgetIfGone(errno);
    if (n == ASK_NO_ANSWER) scan.bForgetIfMissing(&ctx.port());
    // The queue checks above may change errno, so it is set again for the %m in the messages that
    // follow.
    errno = ctx.xExchange.iLastErrno();
    const uint16_t uCode = ctx.uRowCode(DIAG_DISPLAY);
    state.CommStatus = 0;
    if (n == ASK_NO_ANSWER) {
        ++ctx.uFailedRequests;
        vVxDiagLog(uCode, "ERROR: no answer from Scanner within %d ms for Rtu %d Row=%d", ctx.xExchange.lWaitMs(),
                   row.lRtu, ctx.uRowNum);
        return 1;
    }
    // The state word must have come with the answer.
    ByteReader rd(m.abData, n >= 0 ? ModuleMessage::uSent(static_cast<size_t>(n)) : 0);
    rd.i32();
    const int32_t lState = rd.i32();
    // A refusal need not carry the state word, so it is excused from the reader check and handled
    // below. It still needs 12 bytes, and it is not counted as a failed request.
    if (n < 12 || (!bRefused(m) && !rd.bOk())) {
        ++ctx.uFailedRequests;
        vVxDiagLog(uCode, "Did not get 12 bytes from Scanner %m");
        return 1;
    }
    if (bRefused(m)) {
        vVxDiagLog(uCode, "Got a MSG_COMMAND_ERROR 0x%x.. %m", m.uCmd);
        return 1;
    }
    if (lState == 0 || lState == 1) {
        state.CommStatus = COMMS_UP;
        return 0;
    }
    return 1;
}

// A status register read through a point database.
void vReadStatusRegister(AutomationContext& ctx, int32_t lComs, uint16_t wRtu, int32_t lQid, RowState& state) {
    int32_t lValue = 0;
    if (lGetDataTyped(ctx, static_cast<uint16_t>(lComs), wRtu, lValue, lQid) > 0)
        state.CommStatus = static_cast<uint16_t>(lValue);
}

}  // namespace

// lComms selects the source: -1 counts as up without asking, 0 asks the scan scheduler, 30000 to
// 39999 reads a register of the RTU itself, and 40000 upwards reads one from the system status
// database. Other values leave the state untouched. Apart from the scheduler's result, the return
// value is 1.
int32_t lGetCommsStatus(AutomationContext& ctx, RtuEntry* pEntry, const AutomationRow& row, RowState& state) {
    const int32_t lComs = row.lComms;
    if (lComs == -1) {
        state.CommStatus = COMMS_UP;
        return 1;
    }
    if (lComs == 0) return lAskScanner(ctx, row, state);
    if (lComs >= 30000 && lComs <= 39999) {
        // Uses the queue number already known, which is current because pFindAddRtu checks it each
        // time it hands out an existing entry. Without an entry the state is left alone.
        if (pEntry) vReadStatusRegister(ctx, lComs, static_cast<uint16_t>(row.lRtu), pEntry->dbm.iKnown(), state);
        return 1;
    }
    if (lComs >= 40000) {
        // Gone with its channel: found again by name.
        if (ctx.xSysStatQ.bForgetIfMissing(&ctx.port()))
            if (const int32_t q = ctx.xSysStatQ.iQid(ctx.fnFindChannel); q > 0) ctx.lSysStatDbm = q;
        if (ctx.lSysStatDbm < 1) {
            vVxDiagLog(ctx.uRowCode(DIAG_DISPLAY), "ERROR: SysStatCtrl was not found for CommStatus @%d (%d) Row=%d",
                       lComs, ctx.lSysStatDbm, ctx.uRowNum);
            return 1;
        }
        // Here the register belongs to wSysRtu, not to the row's own RTU.
        vReadStatusRegister(ctx, lComs, ctx.wSysRtu, ctx.lSysStatDbm, state);
        return 1;
    }
    return 1;
}

}  // namespace saltrune::automation
