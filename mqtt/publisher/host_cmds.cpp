// Host topics: system commands ("sys/"), point writes ("cmd/"), files
// ("file/") and the state host's announcements.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/msqid.hpp"
#include "saltrune/clients/scan_client.hpp"
#include "saltrune/sys_path.hpp"

namespace rbepub {

using saltrune::ByteReader;
using saltrune::ByteWriter;
namespace dbm = saltrune::dbm;
namespace mqrbe = saltrune::mqrbe;

namespace {
constexpr uint32_t RELAX_WINDOW_S = 30;
// A host write goes out only while the task's queue holds at most this many messages.
constexpr int TASK_QUEUE_MAX = 9;

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool bBegins(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }
}  // namespace

// Puts each RTU back to an unknown status with its record cursor at 0. With bClearPrevent it also
// drops the flag that vSendForced takes from a forced status; without it those RTUs keep theirs.
void RbePublisher::vMarkAllUnknown(bool bClearPrevent) {
    for (RtuInfo& r : rtus) {
        r.lLastStatus = RTU_STATUS_UNKNOWN;
        r.lNextRbe = 0;
        if (bClearPrevent) r.bPreventRbe = 0;
    }
}

// Finds the RTU a host topic names, or logs and returns nullptr, on which the callers just leave.
// vRefs keeps the order of rtus, so the validated index fits both. The pointer leads into rtus and
// holds only while that vector is unchanged.
RtuInfo* RbePublisher::pHostRtu(std::string& sTopic) {
    const std::vector<rbe::RtuRef> refs = vRefs();
    const int idx = rbe::wValidateRtu(topics, xNames(), refs, sTopic);
    if (idx < 0 || static_cast<size_t>(idx) >= rtus.size()) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Invalid RTU Topic %s", sTopic.c_str());
        return nullptr;
    }
    return &rtus[static_cast<size_t>(idx)];
}

void RbePublisher::vHandleSysCmd(std::string sTopic, std::span<const uint8_t> payload) {
    vVxDiagLog(DIAG_DISPLAY, "Before ValidateSaltune: <%s>", sTopic.c_str());
    if (!rbe::bValidateSaltrune(topics, sTopic)) {
        vStateHost(sTopic, payload);
        return;
    }
    // The handlers build their requests in this shared message, so it is cleared first and carries
    // no bytes of an earlier one.
    std::memset(_pMsg->abData, 0, sizeof _pMsg->abData);
    _pMsg->lType = MT_CTRL_RBE_HOST;
    _pMsg->iReplyId = _iMyMSQID;
    if (bBegins(sTopic, "sys/"))
        vSystemCommand(std::move(sTopic), payload);
    else if (bBegins(sTopic, "cmd/"))
        vHostWrite(std::move(sTopic), payload);
    else if (bBegins(sTopic, "file/"))
        vHostFile(std::move(sTopic), payload);
    else
        vVxDiagLog(DIAG_ERROR, "vHandleSysCmd discovered unknown Topic header %s", sTopic.c_str());
}

// A topic that fails the gateway check ends up here and counts only if it begins with the state
// host's name. The text then steers bPass through _lEchoTimer, _fStateState and _uLastConnects;
// nothing is sent from here.
void RbePublisher::vStateHost(const std::string& sTopic, std::span<const uint8_t> payload) {
    vVxDiagLog(DIAG_STATUS, "Failed to validate <%s>", sTopic.c_str());
    // Without supervision there is no state-host topic, and an empty one
    // would take every stray topic for the state host.
    if (!bStateSupervision || _sStateHostName.empty() || !bBegins(sTopic, _sStateHostName)) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Invalid Saltrune Topic <%s>", sTopic.c_str());
        return;
    }
    const size_t n = std::min(payload.size(), STATE_TEXT_KEPT);
    // The payload need not end in a NUL, so it is copied by length, at most STATE_TEXT_KEPT bytes,
    // and then cut at the first NUL it may contain.
    std::string text(reinterpret_cast<const char*>(payload.data()), n);
    text.resize(strnlen(text.c_str(), text.size()));
    _sLastState = text;
    if (b.bStateLogLength)
        vVxDiagLog(DIAG_DISPLAY, "%s payload is <%s> (%d)", sTopic.c_str(), text.c_str(), static_cast<int>(text.size()));
    else
        vVxDiagLog(DIAG_DISPLAY, "%s payload is <%s>", sTopic.c_str(), text.c_str());
    // Tested first, so a text with both words counts as offline.
    if (text.find("OFFLINE") != std::string::npos) {
        vVxDiagLog(DIAG_DISPLAY, "Forcing MQtt to next broker Flags=0x%x %x", uFlags, bStateSupervision ? 1u : 0u);
        // Puts the timer past the limit, so the check in bPass asks the client for the next host:
        // with a limit of 30000 it becomes 30099. _fStateState must leave 2 as well, or bPass
        // would zero the timer before comparing it.
        _lEchoTimer = _xBrokerInfo.ulKeepAliveLimit + 99;
        _sLastState = "UNKNOWN";
        _fStateState = 0;
    } else if (text.find("ONLINE") != std::string::npos) {
        // With supervision on, state 2 makes bPass hold the echo timer at zero, so the link is not
        // given up for want of an echo.
        _fStateState = 2;
        _lEchoTimer = 0;
        // Zero differs from any running session count, so the next connection info in bPass starts
        // vBirthSequence. Zero also tells that method to keep the state just set here instead of
        // resetting it to unknown.
        _uLastConnects = 0;
        // Lets that one BIRTH carry on the sequence numbers instead of starting over.
        _fDontResetSeq = 1;
        // Stays 0 if neither name flag is set. Otherwise vRunPublishStep sends the names from
        // index 0 on, ahead of further data.
        _lSendTagNames = static_cast<int32_t>(uFlags & (mqrbe::TAG_NAMES | mqrbe::TAG_GZIP));
        _lNextTagName = 0;
        for (int ch = 0; ch < CHANNELS_NAMED; ++ch) Set_Rbe_Flags(ch);
        vMarkAllUnknown(false);
    } else {
        // Any other text still shows a living state host: the timer is held at zero, but no BIRTH
        // is asked for.
        if (b.bStateLogLength) vVxDiagLog(DIAG_DISPLAY, "DIFFERENT State/Topic payload is \"%s\"", text.c_str());
        _fStateState = 2;
        _lEchoTimer = 0;
    }
}

// Asks for a fresh BIRTH, and tag names if configured, by setting the same fields as an ONLINE
// from the state host; bPass does the sending. With relaxing on, a request inside the window of an
// accepted one is turned down, and both kinds end in a sleep that holds up the main loop.
void RbePublisher::vFullUpdate() {
    auto accept = [this] {
        vVxDiagLog(DIAG_DISPLAY, "Full Update of all RBEs");
        _uLastConnects = 0;
        _lEchoTimer = 0;
        _fDontResetSeq = 1;
        _lSendTagNames = static_cast<int32_t>(uFlags & (mqrbe::TAG_NAMES | mqrbe::TAG_GZIP));
        _lNextTagName = 0;
        if (!b.bFullUpdateClearsPrevent) return;
        for (RtuInfo& r : rtus) {
            if (!r.bPreventRbe) continue;
            vVxDiagLog(DIAG_STATUS, "Clearing PreventRBE flag Rtu=%s", r.sName.c_str());
            r.bPreventRbe = 0;
        }
    };
    // Without relaxing, each request is accepted at once and nothing sleeps.
    if (!(b.bRelax && _lOpcRelaxRbe)) {
        accept();
        return;
    }
    const timeval now = io.tvNow();
    // Gives 1 to 5 seconds, drawn from the clock: at 1003 s and 250000 us the sum is 1253, the
    // remainder 3 and the delay 4 s.
    const uint32_t uDelay = static_cast<uint32_t>((now.tv_sec + now.tv_usec / 1000) % 5) + 1;
    // An end of 0 means no window is open. A request accepted at second 1000 sets the end to 1030,
    // so one at 1020 is refused and one at 1031 is accepted again. vRelaxTop and vRelaxEnd clear
    // the end once it has passed.
    if (static_cast<uint32_t>(now.tv_sec) > _lOpcEndDelay) {
        accept();
        _lOpcEndDelay = static_cast<uint32_t>(now.tv_sec) + RELAX_WINDOW_S;
    } else {
        vVxDiagLog(DIAG_STATUS, "WARNING: Two quick DATA UPDATES!!!");
    }
    vVxDiagLog(DIAG_STATUS, "Random Sleep %d seconds", static_cast<int>(uDelay));
    io.vSleepMs(uDelay * 1000);
}

// Answers the host's echo command. The clock is set only if the payload carries a time and the
// unit doesn't keep its own, but the ECHO goes out and the timer restarts in either case.
void RbePublisher::vHostClock(std::span<const uint8_t> payload) {
    // The host's time is four bytes after the command; a shorter payload
    // carries none.
    if (payload.size() >= 6 && !(uFlags & mqrbe::OWN_TIME)) {
        ByteReader r(payload.subspan(2, 4));
        const int32_t lHost = r.i32();
        const timeval now = io.tvNow();
        // Taken in 64 bits, so a host time far from the local one can't overflow the difference.
        const int64_t d = static_cast<int64_t>(lHost) - now.tv_sec;
        if (d > 0) vVxDiagLog(DIAG_DISPLAY, "Advance Clock %d Seconds", static_cast<int>(d));
        int64_t lSet = 0;
        if (rbe::bHostClock(now.tv_sec, lHost, lSet)) {
            // The host sends whole seconds, so the local microseconds are kept.
            timeval tv{static_cast<time_t>(lSet), now.tv_usec};
            if (io.iSetClock(tv) != 0) {
                // The old count is compared, so from zero the first eleven settings only count (0
                // to 10) and the twelfth, seeing 11, starts over and may write the hardware clock.
                // A failed setting is not counted.
                vVxDiagLog(DIAG_STATUS, "Cannot update clock %m");
            } else if (iClockSettings++ > 10) {
                iClockSettings = 0;
                if (uFlags & mqrbe::SET_RTC) io.iRunProgram({"hwclock", "--systohc"});
            }
        }
    }
    // Keeps this one bit and drops the rest, among them the 1 that bPass adds on a lost link.
    // vRunPublishStep sends no data while the whole value equals RBE_HOLD.
    _lRbeAfterEcho &= 0x40000000;
    vSaltruneBirthEcho("ECHO");
    // This restart keeps a link with regular echo commands below the keep-alive limit in bPass.
    _lEchoTimer = 0;
}

// The command is the second payload byte. A payload of fewer than two bytes gives -1 and ends in
// the default branch.
void RbePublisher::vSystemCommand(std::string sTopic, std::span<const uint8_t> payload) {
    // Noted before the system part is taken out of the topic; the log of an unknown command shows
    // both lengths.
    const size_t uTopicIn = sTopic.size();
    if (uSysMode == 1 && !rbe::wRemoveHCP_ID(topics, "sys/", sTopic)) return;
    const int iCmd = payload.size() > 1 ? payload[1] : -1;
    const int iByte0 = payload.empty() ? -1 : payload[0];
    vVxDiagLog(b.uHandlingLevel, "Handling <%s>, pPayload[1]=0x%x", sTopic.c_str(), static_cast<unsigned>(iCmd));
    switch (iCmd) {
        case 1: {
            static const uint8_t reset[] = {'r', 'e', 's', 'e', 't'};
            io.iWriteFile(saltrune::sSysPath("/home/saltrune/reset"), reset, 0644, false);
            break;
        }
        case 2:
            vFullUpdate();
            break;
        case 3: {
            RtuInfo* pr = pHostRtu(sTopic);
            if (!pr) break;
            RtuInfo& r = *pr;
            vVxDiagLog(DIAG_DISPLAY, "Full Update of Single RTU %s Chan-%d", r.sName.c_str(), r.uChannel);
            // The RTU's state is reset only after the control request went through; on a failure
            // it goes on from where it was.
            if (r.dbm.iQid() < 0 || iCtrlRbe(r, MT_CTRL_RBE_HOST, "vHandleSys") != 0) break;
            r.lLastStatus = RTU_STATUS_UNKNOWN;
            r.lNextRbe = 0;
            break;
        }
        case 4:
        // Stop (4) and scan (5) differ only in the command sent to the channel's SCAN queue. A
        // channel without such a queue is passed over silently.
        case 5: {
            const int ch = rbe::wValidateChannel(topics, xNames(), sTopic);
            if (ch < 0) {
                vVxDiagLog(DIAG_ERROR, "ERROR: Invalid Channel Topic %s", sTopic.c_str());
                break;
            }
            const int32_t q = io.iFindChannel(ch, "SCAN");
            if (q < 0) break;
            ModuleMessage& m = *_pMsg;
            const size_t len = saltrune::scan::uScanRequest(m, MT_REQUEST, iCmd == 4 ? CMD_STOP_ALL : CMD_SCAN_ALL,
                                                            -1, ch);
            if (io.iSend(q, m, len, true) != 0)
                vVxDiagLog(DIAG_STATUS, iCmd == 4 ? "ERROR: Sending SCAN_STOP to Chan-%d, %m"
                                                  : "ERROR: Sending SCAN_START to Chan-%d, %m",
                           ch);
            break;
        }
        case 6:
            vHostClock(payload);
            break;
        case 7:
            // One past the limit is enough, as bPass compares with a strict less-than. The 255
            // goes out with the next-host request, and being non-zero it also stops bPass from
            // zeroing the timer when health echoes are switched off.
            _lEchoTimer = _xBrokerInfo.ulKeepAliveLimit + 1;
            _fMQttSystemCmd = 255;
            _fStateState = 0;
            _sLastState = "UNKNOWN";
            vMarkAllUnknown(b.bNextBrokerClearsPrevent);
            break;
        // Unlike command 2 this leaves _uLastConnects alone, so the RTUs start afresh without a
        // new BIRTH.
        case 8:
            for (int ch = 0; ch < CHANNELS_NAMED; ++ch) Set_Rbe_Flags(ch);
            vMarkAllUnknown(false);
            break;
        default:
            if (b.bUnknownCmdLong) {
                vVxDiagLog(DIAG_ERROR, "ERROR: Unknown system Command %d/%d (%s:%d/%d/%d}", iByte0, iCmd,
                           sTopic.c_str(), static_cast<int>(uTopicIn), static_cast<int>(strlen(sTopic.c_str())),
                           static_cast<int>(payload.size()));
                if (payload.size() > 2)
                    vVxDiagHex(DIAG_STATUS, payload.data() + 2, static_cast<uint16_t>(std::min<size_t>(payload.size() - 2, 4044)));
            } else {
                vVxDiagLog(DIAG_ERROR, "ERROR: Unknown system Command %d", iByte0);
            }
            break;
    }
}

// Decodes the whole payload first, then sends one request per decoded write. A failure on the way
// drops the writes still to come, while those already sent stand.
void RbePublisher::vHostWrite(std::string sTopic, std::span<const uint8_t> payload) {
    vVxDiagLog(DIAG_STATUS, "Handling [%s]", sTopic.c_str());
    if (uCmdMode == 1 && !rbe::wRemoveHCP_ID(topics, "cmd/", sTopic)) return;
    RtuInfo* pr = pHostRtu(sTopic);
    if (!pr) return;
    RtuInfo& r = *pr;
    std::vector<rbe::HostWrite> writes;
    uint32_t uStopType = 0;
    int32_t lStopAddr = 0;
    // Writes decoded before the point where decoding stopped are still sent; the reason for the
    // stop is logged after the loop.
    const rbe::WriteEnd end = rbe::eDecodeHostWrites(payload, b.eBuild, writes, &uStopType, &lStopAddr);
    for (const rbe::HostWrite& hw : writes) {
        const int32_t iTask = r.task.iQid();
        if (iTask < 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: Cound not find MSQID for %s", r.sName.c_str());
            return;
        }
        // Asked again before each write, since the writes of this very payload fill the queue too.
        const int iDepth = io.iQueueDepth(iTask);
        if (iDepth < 0) r.task.vForget();  // gone with its channel: asked for again by the next write
        if (iDepth > TASK_QUEUE_MAX || iDepth < 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: QueDepth problem with %s", r.sName.c_str());
            return;
        }
        ModuleMessage& m = *_pMsg;
        dbm::WriteRequest w(m, MT_HOST_WRITE, -1, r.uRtu);
        w.bBlock(hw.lAddress);
        w.bPoints(hw.slots.data(), hw.slots.size(), hw.lCount);
        const size_t len = w.uFinish();
        // A length of 0 means the block and its points did not fit in the message, so nothing is
        // sent.
        if (len == 0) {
            vVxDiagLog(DIAG_ERROR, "Write of %zu bytes @%d does not fit one request", hw.slots.size(), hw.lAddress);
            return;
        }
        if (saltrune::iSendVia(r.task, [&](int32_t q) { return io.iSend(q, m, len, true); }) != 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: write to %s not sent: %m", r.sName.c_str());
            return;
        }
        vVxDiagLog(DIAG_DISPLAY, "Sent %d bytes to Rtu %d", static_cast<int>(len), r.uRtu);
        // len includes the message header, which is not part of abData, so it is taken off before
        // the cap.
        vVxDiagHex(DIAG_DUMP, m.abData, static_cast<uint16_t>(std::min<size_t>(len - MSG_LEN_BASE, 216)));
    }
    if (end == rbe::WriteEnd::UnknownType)
        vVxDiagLog(DIAG_STATUS, "Cmd to Unknown Type=%d @-%d", static_cast<int>(uStopType), lStopAddr);
    else if (end == rbe::WriteEnd::Truncated)
        vVxDiagLog(DIAG_ERROR, "Write to %s ran past its %zu payload bytes; the rest dropped", r.sName.c_str(),
                   payload.size());
}

// Writes a host's payload to the file its topic names. The RTU part of the topic only supplies
// channel and RTU number for the path; if it names no known RTU, both stay 0 and the work goes on.
void RbePublisher::vHostFile(std::string sTopic, std::span<const uint8_t> payloadIn) {
    vVxDiagLog(DIAG_STATUS, "Handling [%s] %d bytes", sTopic.c_str(), static_cast<int>(payloadIn.size()));
    if (uFileMode == 1 && !rbe::wRemoveHCP_ID(topics, "file/", sTopic)) return;

    // The work copy ends after the RTU element: kind, system, (channel), RTU.
    std::string copy = sTopic.substr(0, FILE_TOPIC_COPY);
    // Counts the slashes ahead of the RTU element; forms 0 and 2 have a channel element as well.
    // With 3, "file/S/C/R/log" is cut to "file/S/C/R"; with 2, "file/S/R/log" is cut to
    // "file/S/R".
    const int skip = (topics.uForm == 0 || topics.uForm == 2) ? 3 : 2;
    size_t pos = 0;
    bool bEnough = true;
    for (int k = 0; k < skip; ++k) {
        const size_t s = copy.find('/', pos);
        if (s == std::string::npos) {
            bEnough = false;
            break;
        }
        pos = s + 1;
    }
    if (bEnough) {
        const size_t e = copy.find('/', pos);
        // With no slash after the RTU the copy already ends there and stays whole.
        if (e != std::string::npos) copy.resize(e);
    }
    int iChannel = 0, iRtu = 0;
    const std::vector<rbe::RtuRef> refs = vRefs();
    const int idx = bEnough ? rbe::wValidateRtu(topics, xNames(), refs, copy) : -1;
    if (idx < 0 || static_cast<size_t>(idx) >= rtus.size()) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Invalid RTU Topic %s", sTopic.c_str());
    } else {
        iChannel = rtus[static_cast<size_t>(idx)].uChannel;
        iRtu = rtus[static_cast<size_t>(idx)].uRtu;
    }

    const timeval now = io.tvNow();
    std::tm lt{};
    const time_t t = now.tv_sec;
    localtime_r(&t, &lt);
    // The span is read-only, so bTakeZukhex works on a copy. It has to run before the path is
    // built and the size checked, because both must see the topic and payload as it leaves them.
    std::vector<uint8_t> payload(payloadIn.begin(), payloadIn.end());
    rbe::bTakeZukhex(sTopic, payload);

    std::string sPath;
    // The last number is the tenth of the second, 0 to 9: 730000 us gives 7.
    if (!rbe::bHostFilePath(sTopic, iChannel, iRtu, lt, static_cast<int>(now.tv_usec / 100000), sPath)) {
        vVxDiagLog(DIAG_STATUS, "Could not open %s", sTopic.c_str());
        return;
    }
    vVxDiagLog(DIAG_STATUS, "Opening [%s]", sPath.c_str());
    if (payload.size() > rbe::HOST_FILE_MAX) {
        vVxDiagLog(DIAG_STATUS, "Could not open %s (%zu bytes, at most %zu)", sPath.c_str(), payload.size(),
                   rbe::HOST_FILE_MAX);
        return;
    }
    if (io.iWriteFile(saltrune::sSysPath(sPath), payload, 0640, true) != 0) {
        vVxDiagLog(DIAG_STATUS, "Could not open %s", sPath.c_str());
        return;
    }
    vVxDiagLog(DIAG_DISPLAY, "Wrote %d to %s as %d", static_cast<int>(payload.size()), sPath.c_str(),
               static_cast<int>(payload.size()));
}

}  // namespace rbepub
