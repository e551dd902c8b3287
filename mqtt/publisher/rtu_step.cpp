// The per-RTU step: the scan scheduler's state of the RTU, its BIRTH and
// DEATH, and the drain of its pending RBE points from the point database.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "publisher.hpp"
#include "saltrune/clients/root_client.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/clients/scan_records.hpp"
#include "saltrune/sys_path.hpp"

namespace rbepub {

using saltrune::ByteReader;
using saltrune::ByteWriter;
using saltrune::vDiagLogEach;
namespace dbm = saltrune::dbm;
namespace mqrbe = saltrune::mqrbe;

namespace {
// An RTU with this number gets extra trace lines in Send_Rbe; its data is treated like that of the
// others.
constexpr int TRACE_RTU = 65000;
// Spike files are looked for only on this channel, and only for RTU numbers above SPIKE_RTU_ABOVE.
constexpr uint16_t SPIKE_CHANNEL = 3;
constexpr uint16_t SPIKE_RTU_ABOVE = 100;
}  // namespace

// Sends the RBE control request for every RTU of the channel, looking up the point database first
// where it is not known. The first failure ends it with -1, so RTUs later in the list may be left
// without their flags. A channel with no RTU gives 0.
int RbePublisher::Set_Rbe_Flags(int iChannel, long lType) {
    int32_t iFound = -1;
    bool bLooked = false;
    for (RtuInfo& r : rtus) {
        if (r.uChannel != iChannel) continue;
        if (!r.dbm.bKnown()) {
            // One look-up serves every RTU of the channel.
            if (!bLooked) iFound = r.dbm.iQid();
            bLooked = true;
            if (iFound < 0) return -1;
            for (RtuInfo& o : rtus)
                if (o.uChannel == iChannel && !o.dbm.bKnown()) o.dbm.vKnow(iFound);
        }
        if (iCtrlRbe(r, lType, "Set_Rbe_Flags") != 0) return -1;
    }
    return 0;
}

// Ties the client's waits to bWaitMessage, so host messages, updates and a stop are still served
// while the point database is asked. The replies land in m, which must stay untouched until the
// caller has read them.
dbm::RbeCollection RbePublisher::xRbe(ModuleMessage& m, const char* sTag) {
    dbm::RbeCollection rbe(x_, m, saltrune::AskOptions{}, MSG_TEXT_MAX);
    rbe.vSegments(&utf_);
    rbe.vAccept([this, sTag](const ModuleMessage& a, ssize_t n, uint32_t uCmd, int iQid) {
        // The cast only gives back write access to the module's own buffer m, which is not const.
        // bEnded also accepts, so that a stop taken during the wait ends it at once instead of
        // after the full bound.
        return bWaitMessage(const_cast<ModuleMessage&>(a), n, iQid, uCmd, sTag) || bEnded;
    });
    return rbe;
}

bool RbePublisher::bRbeAnswered(const dbm::RbeStep& st, const char* sTag, RtuInfo& r) {
    // Comes first because after a stop the accepted message is not the answer, and nothing in st
    // may be read as one.
    if (bEnded) return false;
    if (st.bSendFailed()) {
        // The point database restarted with its channel: looked up again,
        // and its RBE flags set again, at the next visit.
        r.dbm.bForgetIfGone(x_.iLastErrno());
        return false;
    }
    // No answer can mean that the queue no longer exists; in that case it is forgotten and looked
    // up afresh at a later visit.
    if (st.lLen == saltrune::ASK_NO_ANSWER) r.dbm.bForgetIfMissing(&port_);
    if (st.lLen < 0) {
        // The check above may have changed errno, so the error of the wait is put back for %m.
        errno = x_.iLastErrno();
        vDiagLogEach(DIAG_ERROR, "ERROR: %s MsgQue %m", sTag);
        io.vSleepMs(100);
        return false;
    }
    // This says only that an answer came. It may be a refusal, so callers test st.bOk() as well.
    return true;
}

// The database queue must already be known, as iKnown does no look-up. The last field of the
// request is 2 when all data is wanted and 1 otherwise.
int RbePublisher::iCtrlRbe(RtuInfo& r, long lType, const char* sTag) {
    dbm::RbeCollection rbe = xRbe(*_pMsg, sTag);
    const dbm::RbeStep st =
        rbe.xCtrl(r.dbm.iKnown(), lType, dbm::RbeCtrlRequest{r.uRtu, static_cast<int32_t>(_iField), bAllData ? 2 : 1});
    return bRbeAnswered(st, sTag, r) && st.bOk() ? 0 : -1;
}

// q goes in as the question and comes back as the answer: the address and type of the next pending
// point. On -1 it is left as the caller filled it.
int RbePublisher::Check_Rbe_Data(RtuInfo& r, dbm::RbeCheckRequest& q) {
    if (!r.dbm.bKnown()) {
        vVxDiagLog(DIAG_DISPLAY, "Check_Rbe_Data (dbm=Rtu[%s]", r.sName.c_str());
        // An unknown queue goes through Set_Rbe_Flags and not a plain look-up, because a restarted
        // point database needs its flags set again before it is asked for points.
        if (Set_Rbe_Flags(r.uChannel) != 0 || !r.dbm.bKnown()) return -1;
    }
    dbm::RbeCollection rbe = xRbe(*_pMsg, "Check_Rbe_Data");
    dbm::RbeCheckRequest got = q;
    const dbm::RbeStep st = rbe.xCheck(r.dbm.iKnown(), MT_CHECK_RBE, got);
    if (!bRbeAnswered(st, "Check_Rbe_Data", r) || !st.bOk()) return -1;
    q = got;
    return 0;
}

// Leaves the reply in _pMqMsg and its length in lLastReadLen for Send_Rbe to parse.
// Get_Unit_Number and the status requests work in _pMsg and so do not overwrite it. Call it only
// after Check_Rbe_Data succeeded, which makes the queue known.
int RbePublisher::Get_Rbe_Data(RtuInfo& r, const dbm::RbeReadRequest& q, bool bUtf) {
    dbm::RbeCollection rbe = xRbe(*_pMqMsg, "Get_Rbe_Data");
    const dbm::RbeStep st = rbe.xRead(r.dbm.iKnown(), MT_READ_RBE, q, bUtf);
    if (st.bNoSegment) {
        // The maximum word is taken as a segment id for a UTF-STRING point:
        // only a segment of our own may stand there.
        vDiagLogEach(DIAG_ERROR, "No segment for the UTF-STRING point @%d: %m", q.iExpected);
        return -1;
    }
    if (!bRbeAnswered(st, "Get_Rbe_Data", r) || !st.bOk()) return -1;
    lLastReadLen = static_cast<size_t>(st.lLen);
    return 0;
}

// Returns 0 with the name still empty when the master's queue is not found, so that Get_Rtu_Stat
// goes on to ask for the status and the name is tried again at the next visit. Failures after the
// look-up give -1. The sleeps slow down repeated attempts, but they hold up the whole module for
// that time.
int RbePublisher::Fetch_Rtu_Name(RtuInfo& r, const char* sTag) {
    // Asked once per name; the write path keeps the master's queue.
    const char* sTask = r.task.sName();
    const int32_t q = io.iFindChannel(r.uChannel, sTask);
    vVxDiagLog(DIAG_DISPLAY, "Get_Rtu_stat Chan=%d %s MsqID=%d", r.uChannel, sTask, q);
    if (q < 0) {
        vDiagLogRated(r.channelLog, DIAG_ERROR, "ERROR could not talk to Channel %d %s", r.uChannel, sTask);
        io.vSleepMs(500);
        return 0;
    }
    ModuleMessage& m = *_pMsg;
    if (io.iSend(q, m, saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID, r.uRtu), false) != 0) return -1;
    const ssize_t n = lGeneralMsgRcv(q, MT_CONTROL, sTag, m, false);
    if (n <= 0) {
        vDiagLogRated(r.channelLog, DIAG_ERROR, "MSG_ERROR could not talk to Channel %d %s", r.uChannel, sTask);
        io.vSleepMs(1000);
        return -1;
    }
    if (saltrune::bRefused(m)) {
        vDiagLogRated(r.channelLog, DIAG_ERROR, "CMD_ERROR could not talk to Channel %d %s because %d", r.uChannel,
                      sTask, m.iWord0());
        io.vSleepMs(2000);
        return -1;
    }
    const size_t have = ModuleMessage::uHave(static_cast<size_t>(n));
    const char* p = reinterpret_cast<const char*>(m.abData);
    // The name may arrive without a closing zero, so the scan stops at the received length or at
    // 20 characters, whichever is less. Six bytes without a zero give six characters.
    r.sName.assign(p, strnlen(p, have < RTU_NAME_KEPT ? have : RTU_NAME_KEPT));
    vVxDiagLog(DIAG_DISPLAY, "Rtu %d Name=%s", r.uRtu, r.sName.c_str());
    return 0;
}

// Returns the state the scan scheduler reports for the RTU, or -1 when it cannot be had.
int32_t RbePublisher::Get_Rtu_Stat(RtuInfo& r) {
    const int32_t q = r.scan.iQid();
    if (q < 0) {
        vDiagLogRated(r.scanLog, DIAG_ERROR, "Could not find SCAN");
        return -1;
    }
    // The name is fetched before the status request is built, because both use _pMsg. It is asked
    // for only with topic forms 0 and 1.
    if (topics.uForm <= 1 && r.sName.empty() && Fetch_Rtu_Name(r, "Get_Rtu_Stat") < 0) return -1;
    ModuleMessage& m = *_pMsg;
    const size_t uSend = saltrune::scan::uScanRequest(m, MT_NODE_STAT, CMD_NODE_STAT, _iMyMSQID, r.uRtu);
    if (io.iSend(q, m, uSend, false) != 0) {
        // The scan scheduler restarted with its channel: asked for by name
        // at the next visit.
        r.scan.bForgetIfGone(errno);
        return -1;
    }
    const ssize_t n = lGeneralMsgRcv(q, MT_NODE_STAT, "Get_Rtu_Stat2", m, false);
    if (n > 0 && !saltrune::bRefused(m)) {
        ByteReader rd = m.received(static_cast<size_t>(n));
        // The state is the second word, so the first is read and passed over: words 5 and 1 give
        // state 1. A reply shorter than two words fails bOk and counts as no answer.
        rd.i32();
        const int32_t state = rd.i32();
        if (rd.bOk()) return state;
    }
    // Only a failed wait puts the queue in doubt. A refusal shows that the scheduler is there, and
    // its queue is kept.
    if (n < 0) r.scan.bForgetIfMissing(&port_);
    vDiagLogRated(r.scanTalkLog, DIAG_ERROR, "ERROR could not talk to SCAN %d %d", r.uChannel, r.uRtu);
    return -1;
}

int32_t RbePublisher::Get_Unit_Number() {
    // Asked once: the number goes into no publication.
    if (bUnitAsked) return lUnitNumber;
    if (iRootQid < 0) iRootQid = io.iRootQid();
    if (iRootQid < 0) {
        vDiagLogEach(DIAG_ERROR, "Could not obtain core MSQID");
        return -1;
    }
    // Set only once the root queue is known, so a missing root is asked for again at the next
    // call, while a failure from here on is remembered as -1. A refusal is remembered as unit 1.
    bUnitAsked = true;
    ModuleMessage& m = *_pMsg;
    saltrune::root::uSysNumberRequest(m, MT_SYS_NUMBER, _iMyMSQID);
    m.vSetWord0(0);  // sent with a zero word
    if (io.iSend(iRootQid, m, uSendLen(4), false) != 0) return lUnitNumber = -1;
    const ssize_t n = lGeneralMsgRcv(iRootQid, MT_SYS_NUMBER, "Get_Unit_Number", m, false);
    if (n <= 0) return lUnitNumber = -1;
    if (saltrune::bRefused(m)) return lUnitNumber = 1;
    return lUnitNumber = m.iWord0() & 0xFFFF;
}

// Expects three values, tag, address and threshold: "7 1200 2.5" sets tag 7, address 1200 and
// threshold 2.5. Nothing is stored unless all three parse. While the tag stays 0, Send_Rbe tries
// the file again at later visits.
void RbePublisher::vReadSpikeFile(RtuInfo& r) {
    char sPath[64];
    std::snprintf(sPath, sizeof sPath, "/usr/saltrune/bin/Spike%u.txt", static_cast<unsigned>(r.uRtu));
    std::string text;
    if (!io.bReadText(saltrune::sSysPath(sPath), text, 256)) return;
    int tag = 0, addr = 0;
    float thr = 0;
    if (std::sscanf(text.c_str(), "%d %d %f", &tag, &addr, &thr) != 3) return;
    r.lSpikeTag = tag;
    r.lSpikeAddr = addr;
    r.fSpikeThreshold = thr;
}

int RbePublisher::Send_Hcp_Stat(RtuInfo& r, int32_t lStatus) {
    StatusRecord rec;
    rec.uUnit = static_cast<uint16_t>(Get_Unit_Number());
    // Status and data records draw on the same counter, which wraps from 65535 to 0.
    rec.uSeq = _uSeq++;
    rec.uKind = KIND_STATUS;
    rec.uChannel = r.uChannel;
    rec.uRtu = r.uRtu;
    rec.uLength = 1;
    rec.uStatus = static_cast<uint16_t>(lStatus);
    // 14 is the size of the record as seven 16-bit words, the same seven written into head16
    // below; the last two bytes of that dump stay zero.
    Send_To_Rbe(14, rec);
    vVxDiagLog(DIAG_DISPLAY, "Sending diagnostic");
    uint8_t head16[16] = {};
    ByteWriter w(head16, sizeof head16);
    for (uint16_t v : {rec.uUnit, rec.uSeq, rec.uKind, rec.uChannel, rec.uRtu, rec.uLength, rec.uStatus}) w.u16(v);
    vVxDiagHex(DIAG_DUMP, head16, sizeof head16);
    return 0;
}

// One visit of one RTU. Returns 1 when there is nothing more to do for it now, 0 after a BIRTH or
// data went out and more may be pending, and -1 on failure. lLastStatus 0 or 1 means the RTU is
// born; with another value its pending points are drained first and the BIRTH follows.
int RbePublisher::Send_Rbe(int iIndex) {
    RtuInfo& r = rtus[static_cast<size_t>(iIndex)];
    const bool bDelayOption = (uFlags & mqrbe::ALL_BEFORE_BIRTH) != 0;
    if (r.bPreventRbe) {
        if (b.bLogPrevent) vVxDiagLog(DIAG_STATUS, "PREVENT RBEs Rtu=%s", r.sName.c_str());
        // Status 2 marks the RTU as not born, so once the hold is lifted it is drained from
        // address 0 and gets a new BIRTH.
        r.lLastStatus = 2;
        r.lNextRbe = 0;
        if (bDelayOption) {
            r.bDelayBirth = 1;
            r.uDelayCount = DELAY_BIRTH_VISITS;
        }
        return 1;
    }
    const int32_t st = Get_Rtu_Stat(r);
    if (st == -1) {
        vDiagLogRated(r.statLog, DIAG_ERROR, "GetRtuStat returned error Chan=%d Rtu=%d", r.uChannel, r.uRtu);
        return -1;
    }
    if (r.uChannel == SPIKE_CHANNEL && r.uRtu > SPIKE_RTU_ABOVE && r.lSpikeTag == 0) vReadSpikeFile(r);
    // An unknown state is no change: no DEATH goes out and the drain position is kept.
    if (st == RTU_STATUS_UNKNOWN) return 1;
    if (st != 0 && st != 1) {
        // A DEATH is published once per change; further visits with the same state end here.
        if (st == r.lLastStatus) return 1;
        vVxDiagLog(b.uChangedLevel, "Chan-%d Rtu-%d Changed to %d status", r.uChannel, r.uRtu, st);
        Send_Hcp_Stat(r, st);
        r.lLastStatus = st;
        r.lNextRbe = 0;
        if (bDelayOption) {
            r.bDelayBirth = 1;
            r.uDelayCount = DELAY_BIRTH_VISITS;
        }
        return 1;
    }

    dbm::RbeCheckRequest q{r.uRtu, static_cast<int32_t>(_iField), r.lNextRbe, -1};
    if (r.bDelayBirth && r.uDelayCount) {
        // The count starts at 5. The first visit back online sets the channel's flags again and
        // leaves 4, and the next ones leave 3, 2, 1 and 0. The BIRTH needs 0, so it goes out on
        // the fifth visit at the earliest.
        if (r.uDelayCount > 4) {
            r.uDelayCount = DELAY_BIRTH_VISITS;
            Set_Rbe_Flags(r.uChannel);
            vVxDiagLog(DIAG_STATUS, "RTU %d back ONLINE lIndex=%d", r.uRtu, iIndex);
        }
        --r.uDelayCount;
    }
    const int chk = Check_Rbe_Data(r, q);
    if (chk != 0) q.iType = -1;
    if (r.uRtu == TRACE_RTU) {
        if (chk != 0)
            vVxDiagLog(DIAG_DISPLAY, "Check_Rbe_Data(%d/%d)=-1", r.lLastStatus, r.lNextRbe);
        else
            vVxDiagLog(DIAG_DISPLAY, "Not -1 Check_Rbe_Data(%d/%d)", r.lLastStatus, r.lNextRbe);
    }
    // Type -1 means no point is pending. An RTU already born is then finished; one not yet born
    // gets its BIRTH below, once its delay has run out.
    if (q.iType == -1) {
        if (r.lLastStatus == 0 || r.lLastStatus == 1) {
            if (r.uRtu == TRACE_RTU) vVxDiagLog(DIAG_DISPLAY, " RTU_STAT_POLL_DONE(%d)", r.lNextRbe);
            return 1;
        }
        if (r.uRtu == b.iNotPollDoneRtu)
            vVxDiagLog(DIAG_DISPLAY, "NOT RTU_STAT_POLL_DONE(%d/%d)", r.lLastStatus, r.lNextRbe);
        if (r.uDelayCount != 0) return 1;
        // The BIRTH is sent as status 0 even when the scheduler reported 1. Storing 0 afterwards
        // keeps later empty checks from sending it again.
        Send_Hcp_Stat(r, 0);
        r.lLastStatus = 0;
        if (r.bDelayBirth) vVxDiagLog(DIAG_STATUS, "Clearing Delay Birth RTU-%d", r.uRtu);
        r.bDelayBirth = 0;
        return 0;
    }

    // The read starts at the address the check found, not at lNextRbe, and its type decides
    // whether a UTF-STRING segment is needed.
    const dbm::RbeReadRequest rq{r.uRtu, static_cast<int32_t>(_iField), q.iAddress, limits.lReadMax()};
    if (Get_Rbe_Data(r, rq, q.iType == dbm::PT_UTF_STRING) != 0) {
        vDiagLogRated(r.readLog, DIAG_STATUS, "Get_Rbe_Data=-1 @-%d", r.lNextRbe);
        vVxDiagLog(DIAG_DISPLAY, "WARN: Read RBE with 0 points\n\r");
        return -1;
    }
    const ModuleMessage& m = *_pMqMsg;
    const size_t have = ModuleMessage::uHave(lLastReadLen);
    // The points follow a leading 4-byte word. With 104 bytes received 100 are parsed; with 3 the
    // span is empty and does not reach past the data.
    std::span<const uint8_t> items(m.abData + (have > 4 ? 4 : have), have > 4 ? have - 4 : 0);
    std::vector<rbe::RbeItem> parsed;
    if (!rbe::bParseRbeItems(items, parsed))
        vDiagLogRated(r.malformedLog, DIAG_ERROR, "RBE reply of RTU %d malformed after %zu points", r.uRtu,
                      parsed.size());
    // Points read before a malformed one are still published; only a reply with none ends the
    // visit, and lNextRbe then stays where it was.
    if (parsed.empty()) {
        vVxDiagLog(DIAG_DISPLAY, "WARN: Read RBE with 0 points\n\r");
        return -1;
    }
    // Compares each new value at the spike address with the one before it. With a threshold of
    // 2.5, going from 10 to 13 is logged and from 13 to 14 is not. The very first value is
    // compared with 0.
    const rbe::WordWatch watch = [&r](uint32_t uAddress, uint32_t uBits) {
        if (r.lSpikeTag == 0 || uAddress != static_cast<uint32_t>(r.lSpikeAddr)) return;
        float fNew;
        std::memcpy(&fNew, &uBits, sizeof fNew);
        if (std::fabs(fNew - r.fSpikeLast) > r.fSpikeThreshold)
            vVxDiagLog(DIAG_STATUS, "DATA SPIKE %f to  %f  RTU=%d", static_cast<double>(r.fSpikeLast),
                       static_cast<double>(fNew), r.lSpikeTag);
        r.fSpikeLast = fNew;
    };
    const rbe::PackResult pr = rbe::xPackRbe(parsed, limits, watch);
    const uint16_t uUnit = static_cast<uint16_t>(Get_Unit_Number());
    // One reply can fill several records, each with its own sequence number but all with the one
    // unit number fetched above.
    for (const std::vector<uint8_t>& rec : pr.records) {
        StatusRecord s;
        s.uUnit = uUnit;
        s.uSeq = _uSeq++;
        s.uKind = KIND_RBE;
        s.uChannel = r.uChannel;
        s.uRtu = r.uRtu;
        s.uLength = static_cast<uint16_t>(rec.size());
        // s.data only points into rec, so it is valid for the Send_To_Rbe call and must not be
        // kept beyond this loop.
        s.data = rec;
        Send_To_Rbe(static_cast<int>(rec.size()), s);
        if (bEnded) return 0;
    }
    // Moves on only after the whole reply was handed over, so the next check continues behind the
    // points just published.
    r.lNextRbe = pr.lNextAddress;
    return 0;
}

}  // namespace rbepub
