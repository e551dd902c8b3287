// Storing an RTU: its pending points of the class, read by report by
// exception from its point database, appended to the day's file; the day
// change with its new file, header and rotation.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rbe_codec.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/files/snf_csv.hpp"
#include "store_forward.hpp"

namespace snf {

namespace dbm = saltrune::dbm;

// The day is taken from uNow in local time. Channels of 16 and above have no slot in asChanNames
// and are passed with an empty name.
std::string StoreAndForward::sDayPath(const SnfRtu& r, uint32_t uNow) {
    const std::tm d = extra.tmLocal(static_cast<time_t>(uNow));
    const std::string dir = sFixedDirectory();
    const std::string chan = r.uChan < CHANNELS ? asChanNames[r.uChan] : std::string();
    return sPath(saltrune::snf::sCsvDayPath(dir, r.uChan, r.uRtu, chan, r.sName, d));
}

// acStorage may fill its field without a terminator, hence the bounded length.
std::string StoreAndForward::sFixedDirectory() const {
    return std::string(cfg.acStorage, strnlen(cfg.acStorage, sizeof cfg.acStorage));
}

bool bTailNeedsLineEnd(std::string_view sTail) { return !sTail.empty() && sTail.back() != '\n'; }

// Opens r.sCurFile, creating it when missing, and adds the column header. A tail such as
// "12:00,Pu" gets a line end first, so the header starts on a line of its own. bHeaderDue is
// raised before the open is judged, so a failed open and a failed append both leave it set for
// lStoreRbe.
void StoreAndForward::vAppendHeader(SnfRtu& r) {
    const std::string& sFile = r.sCurFile;
    std::string tail;
    const bool bCut = extra.bReadTail(sFile, TAIL_READ, tail) && bTailNeedsLineEnd(tail);
    if (bCut) vVxDiagLog(DIAG_STATUS, "%s ends in a cut line: a line end first", sFile.c_str());
    const int h = extra.iOpenAppend(sFile);
    // Kept for the first store that can open the file.
    r.bHeaderDue = true;
    if (h < 0) return;
    if (extra.iAppend(h, (bCut ? "\n" : "") + saltrune::snf::sCsvHeaderLine(bUseMs)) == 0) r.bHeaderDue = false;
    else vVxDiagLog(DIAG_ERROR, "ERROR: could not write %s: %m", sFile.c_str());
    extra.vClose(h);
}

// Called before vAppendHeader creates the new day's file. With wDaysToRetain at 30 and 31 names in
// the folder, two are removed and 29 stay; a new file then makes 30.
void StoreAndForward::vRotate(SnfRtu& r) {
    const std::string dir = sPath(saltrune::snf::sCsvFolder(sFixedDirectory(), r.uChan, r.uRtu));
    const std::vector<std::string> names = extra.vListDir(dir);
    if (names.size() <= cfg.wDaysToRetain) return;
    // The names hold the day: the first two in order are the oldest.
    for (size_t k = 0; k < 2 && k < names.size(); ++k) {
        const std::string p = dir + "/" + names[k];
        if (extra.iUnlink(p) == 0) vVxDiagLog(DIAG_STATUS, "Rotated away %s", p.c_str());
        else vVxDiagLog(DIAG_ERROR, "ERROR: could not remove %s: %m", p.c_str());
    }
}

// Decides which file r.sCurFile names and gives a newly chosen one its header, so it has to run
// before a store opens the file. The first call of a run, known by the empty sCurFile, also writes
// the help text.
void StoreAndForward::vCheckNewDay(SnfRtu& r, uint32_t uNow) {
    const std::tm now = extra.tmLocal(static_cast<time_t>(uNow));
    if (r.ulLastStore == 0) {
        // Backdated so that the first store finds a gap of over an hour and logs 9800 / 3600 = 2,
        // unless the new-day branch below sets the time to uNow. The guard keeps the unsigned
        // subtraction from wrapping when the clock is near 0.
        r.ulLastStore = uNow > BACKDATE_ABOVE ? uNow - START_BACKDATE : uNow;
        r.bLastDay = static_cast<uint8_t>(now.tm_mday);
    }
    const bool bFirst = r.sCurFile.empty();
    if (!r.bDirMade) {
        // Tried until it works: a card mounted later still gets its files.
        const std::string dir = sPath(saltrune::snf::sCsvFolder(sFixedDirectory(), r.uChan, r.uRtu));
        r.bDirMade = extra.iMakeDir(dir) == 0;
        if (!r.bDirMade && bFirst) vVxDiagLog(DIAG_ERROR, "ERROR: could not create %s: %m", dir.c_str());
    }
    bool bNewDay = false;
    // A new day starts with the first store in hour 0 or with a changed day number. The latch
    // holds while the hour is 0, so stores at 00:05 and 00:10 switch once; after a gap over
    // midnight, a store at 02:00 is caught by the day number.
    if ((!r.bNewDayLatch && now.tm_hour == 0) || r.bLastDay != now.tm_mday) {
        r.bNewDayLatch = 1;
        r.ulLastStore = uNow;
        r.bLastDay = static_cast<uint8_t>(now.tm_mday);
        if (!bFirst) vRotate(r);
        const std::string sNew = sDayPath(r, uNow);
        // A new day's name only: a file of today that is already there is
        // appended to, never emptied (a restart after midnight keeps it).
        if (sNew != r.sCurFile || bFirst) {
            r.sCurFile = sNew;
            vVxDiagLog(DIAG_STATUS, "After Midnight new Name is %s", r.sCurFile.c_str());
            vAppendHeader(r);
            bNewDay = true;
        }
    }
    if (now.tm_hour != 0) r.bNewDayLatch = 0;
    if (bFirst) {
        // A first store that did not pass through the new-day branch has no file name yet, so
        // today's is set here.
        if (!bNewDay) {
            r.sCurFile = sDayPath(r, uNow);
            vAppendHeader(r);
        }
        const std::string help = sPath(sFixedDirectory() + "/" + saltrune::snf::SNF_HELP_NAME);
        const std::string_view t = saltrune::snf::SNF_HELP_TEXT;
        if (io.iWriteFile(help, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()), 0644,
                          false) != 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: could not write %s: %m", help.c_str());
    }
}

// The accept function holds iTaken by reference and sTag as a pointer, so both must outlive the
// returned collection. Its replies arrive in the shared _pMsg.
dbm::RbeCollection StoreAndForward::xRbe(const char* sTag, int& iTaken) {
    dbm::RbeCollection rbe(x_, *_pMsg, xAskOptions(MT_CHECK_RBE));
    rbe.vSegments(&utf_);
    rbe.vAccept([this, sTag, &iTaken](const ModuleMessage& m, ssize_t n, uint32_t uCmd, int iQid) {
        return bAnswerFrom(m, n, iQid, uCmd, MT_CHECK_RBE, sTag, iTaken);
    });
    return rbe;
}

// Asks the point database for the RTU's next pending point of the classes in wRbeFlags. q starts
// with address and type at -1 and carries the answer back. The result is the address, or -1 after
// a logged failure; lStoreRbe takes 0 or less as nothing to read.
int32_t StoreAndForward::lGetNextRbeReg(SnfRtu& r, int32_t* piType) {
    int iTaken = 0;
    const char* sTag = "Get_Next_Rbe_Reg";
    dbm::RbeCollection rbe = xRbe(sTag, iTaken);
    dbm::RbeCheckRequest q{r.uRtu, static_cast<int32_t>(cfg.wRbeFlags), -1, -1};
    // iQid comes first because it may look the queue up; iKnown is used after that.
    bool bSendFailed = r.dbm.iQid() < 0;
    if (bSendFailed) vVxDiagLog(DIAG_STATUS, "ERROR: %s has no queue", sTag);
    const dbm::RbeStep st = bSendFailed ? dbm::RbeStep{} : rbe.xCheck(r.dbm.iKnown(), MT_CHECK_RBE, q);
    const ssize_t n = bSendFailed ? -1
                                  : lAnswerOrLog(st.lLen, r.dbm.iKnown(), uSendLen(dbm::RbeCheckRequest::SIZE), sTag, iTaken,
                                                 &bSendFailed);
    if (bSendFailed) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) msgsnd(): %m", r.uRtu);
        // A restarted channel has new queues: looked up again next time.
        r.dbm.bForgetIfGone(x_.iLastErrno());
        return -1;
    }
    if (n <= 16) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) msgrcv() too short: %m", r.uRtu);
        return -1;
    }
    if (st.eAnswer == dbm::Answer::Refused) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) DBM %d/%d", r.uRtu, st.iError, static_cast<int>(n));
        return -1;
    }
    if (st.eAnswer == dbm::Answer::NotReply) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) unexpected Cmd: 0x%x", r.uRtu, _pMsg->uCmd);
        return -1;
    }
    if (!st.bOk()) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) msgrcv() too short: %m", r.uRtu);
        return -1;
    }
    if (piType) *piType = q.iType;
    return q.iAddress;
}

// Settles and opens the day file, then alternates between checking for a pending point and reading
// a batch from its address, with one append per batch. The time is taken once, so all records of a
// store share it. Returns the number of records made, 0 when there were none, or -1 when the file
// could not be opened.
int32_t StoreAndForward::lStoreRbe(size_t i, int iDelivered) {
    SnfRtu& r = rtus[i];
    const timeval tv = io.tvNow();
    const uint32_t uNow = static_cast<uint32_t>(tv.tv_sec);
    const uint32_t uMs = static_cast<uint32_t>(tv.tv_usec / 1000);
    vCheckNewDay(r, uNow);
    // Points read are no longer pending: nothing is read that could not be kept.
    const int h = extra.iOpenAppend(r.sCurFile);
    if (h < 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: could not open %s: %m", r.sCurFile.c_str());
        return -1;
    }
    // An owed header goes in ahead of this store's records; if it fails again, it stays owed.
    if (r.bHeaderDue && extra.iAppend(h, saltrune::snf::sCsvHeaderLine(bUseMs)) == 0) r.bHeaderDue = false;
    int32_t type = -1;
    int32_t addr = lGetNextRbeReg(r, &type);
    int32_t lWritten = 0;
    if (addr <= 0) {
        vVxDiagLog(DIAG_DISPLAY, "NO RBE Registers detected");
    }
    std::vector<rbe::RbeItem> items;
    // At most 64 batches of 250 points, so 16000 in one store.
    for (int batch = 0; addr > 0 && batch < STORE_BATCHES_MAX && !bEnded; ++batch) {
        const bool bUtf = type == dbm::PT_UTF_STRING;
        // A UTF-STRING point leaves the database through a segment only; it
        // gets no record, but it must not stay pending in front of the rest.
        int iTaken = 0;
        dbm::RbeCollection rbe = xRbe("READ_RBE_TYPED", iTaken);
        const dbm::RbeStep st =
            rbe.xRead(r.dbm.iKnown(), MT_READ_RBE, dbm::RbeReadRequest{r.uRtu, static_cast<int32_t>(cfg.wRbeFlags), addr,
                                                                  RBE_READ_MAX}, bUtf);
        bool bSendFailed = st.bNoSegment;
        const ssize_t n = bSendFailed ? -1
                                      : lAnswerOrLog(st.lLen, r.dbm.iKnown(), uSendLen(dbm::RbeReadRequest::SIZE),
                                                     "READ_RBE_TYPED", iTaken, &bSendFailed);
        if (bSendFailed) {
            // A missing segment says nothing about the queue, so only a failed send may make r.dbm
            // forget it.
            if (!st.bNoSegment) r.dbm.bForgetIfGone(x_.iLastErrno());
            vVxDiagLog(DIAG_STATUS, "\nERROR:Getting RBE_TYPED Data: %m");
            break;
        }
        if (n < 17 || !st.bOk()) {
            if (st.eAnswer == dbm::Answer::Refused)
                vVxDiagLog(DIAG_STATUS, "\nDBM Returned Code %d after %d RBEs\n\n", st.iError, lWritten);
            else
                vVxDiagLog(DIAG_STATUS, "\nWHAT the hell is DBM doing?");
            break;
        }
        items.clear();
        const dbm::TypedWalk e = rbe.eItems([&](const dbm::TypedItem& t) {
            // The local variable rbe does not hide the namespace here: a name before :: is looked
            // up among namespaces and types only.
            items.push_back(rbe::RbeItem{t.uDescriptor, t.value});
            return true;
        });
        // The points decoded before the damage are already in items and are still stored below.
        if (e != dbm::TypedWalk::End)
            vVxDiagLog(DIAG_ERROR, "RBE reply of RTU %d malformed after %d points", r.uRtu, static_cast<int>(items.size()));
        std::string lines;
        size_t handled = 0;
        for (const rbe::RbeItem& it : items) {
            if (handled >= static_cast<size_t>(RBE_READ_MAX)) break;
            ++handled;
            std::string value;
            if (!saltrune::snf::bCsvValue(it.uType(), it.value.data(), it.value.size(), value)) continue;
            const std::string_view tag = r.tags.sFind(static_cast<int32_t>(it.uAddress()));
            // With wRegsToStore not 0, only points with a tag name are stored. With 0, a nameless
            // point at address 123 is stored as "00123".
            if (tag.empty() && cfg.wRegsToStore != 0) continue;
            char num[16];
            std::snprintf(num, sizeof num, "%05u", it.uAddress());
            const std::string_view name = tag.empty() ? std::string_view(num) : tag;
            lines += saltrune::snf::sCsvRecordLine(uNow, uMs, bUseMs, name, iDelivered,
                                                   (it.uDescriptor & dbm::DESC_QUALITY) ? 1 : 0, it.uType(), value);
            ++lWritten;
        }
        if (!lines.empty() && extra.iAppend(h, lines) != 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: could not write %s: %m", r.sCurFile.c_str());
        // A reply without points brings no progress, so the loop ends instead of asking for the
        // same address again.
        if (items.empty()) break;
        // Points still pending (the reply had no room for them) follow in
        // the next batch, under the same time.
        type = -1;
        // This check reuses _pMsg, so it comes only after the last reply's items have been used.
        addr = lGetNextRbeReg(r, &type);
    }
    if (lWritten > 0) vVxDiagLog(DIAG_DISPLAY, "Wrote %d RBEs", lWritten);
    extra.vClose(h);
    // ulLastStore still holds the previous store's time, or uNow when vCheckNewDay has just begun
    // a new day, which keeps this branch out. A gap of 7500 seconds logs 2; one of exactly 3600
    // does not count.
    if (uNow > r.ulLastStore + HOUR) {
        vVxDiagLog(DIAG_STATUS, "account for over an HOUR (%d) between STORING",
                   static_cast<int>((uNow - r.ulLastStore) / HOUR));
        r.sCurFile = sDayPath(r, uNow);
        vAppendHeader(r);
    }
    // Uses the time at which the store began, so one that runs past midnight leaves the day change
    // for the next call of vCheckNewDay to see.
    r.ulLastStore = uNow;
    r.bLastDay = static_cast<uint8_t>(extra.tmLocal(static_cast<time_t>(uNow)).tm_mday);
    return lWritten;
}

}  // namespace snf
