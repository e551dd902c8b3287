// Pod functions: statistics of other modules. Each asks a module's control
// thread for its status block (CMD_MOD_STAT on type 4000) and hands it to
// the pod as one text or as a run of registers behind the destination.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fn_stats.hpp"
#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace saltrune::pod {

using namespace dbm;

namespace {

// The register form's writes: MQTT counters on their own type, the HCP
// counters on the type their reply came with.
constexpr long MT_MQTT_STATS_WRITE = 2003;
constexpr long MT_SLAVE_STATS_WRITE = MT_POD_DBM;
constexpr long MT_HCP_STATS_WRITE = MT_CONTROL;

constexpr int32_t STATS_NOT_FOUND = -1, STATS_NOT_SENT = -2, STATS_NO_REPLY = -3, STATS_NOT_ENABLED = -4;

int32_t lServedRtu(const PodRun& run) { return run.pRtu ? run.pRtu->lAddress : 0; }
bool bPaced(const PodRun& run) { return run.pPod && run.pPod->wPace != 0; }
uint16_t uRtuCode(const PodRun& run, uint16_t uLevel) {
    return static_cast<uint16_t>((run.pRtu ? run.pRtu->wCategory : 0) | uLevel);
}
bool bEnabled() { return _xStack.fLastType == PT_SINT32 && _xStack.alStack[0] != 0; }
bool bTextForm(const PodRun& run) { return run.row.bCastAs() == PT_STRING256; }

const char* sMqttTarget(int32_t lSelect) {
    switch (lSelect) {
    case 2: return "MqttLegacyClientX0";
    case 3: return "MqttLegacyClientX1";
    case 4: return "MQttc0";
    case 11: return "SparkplugPublisher0";
    default: return "MqttLegacyClient";
    }
}

const char* sHcpTarget(int32_t lSelect) {
    switch (lSelect) {
    case 2: return "HcpRbeServer1";
    case 3: return "HcpRbeServer2";
    default: return "HcpRbeServer0";
    }
}

// A fixed-width text field of a status block, up to its NUL.
struct Field {
    const uint8_t* p;
    size_t n;
    int iLen() const { return static_cast<int>(strnlen(reinterpret_cast<const char*>(p), n)); }
    const char* s() const { return reinterpret_cast<const char*>(p); }
};

// Asks iQid for its status block into m: 0 with the block at payload
// offset 0 (zeroes behind what came), or STATS_NOT_SENT, STATS_NO_REPLY.
// Control requests of type 4000 taken meanwhile go back on the own queue
// once the reply is in, so the control thread still serves them.
int32_t lAskStats(ModuleMessage& m, int32_t iQid) {
    Exchange& ex = xPodExchange();
    wStartRequest(m, MT_CONTROL, CMD_MOD_STAT, ex.port().iOwnQid());
    AskOptions o;
    o.eFull = FullQueue::Retry;
    o.bHoldRequests = true;
    const ssize_t n = ex.lAskMatching(
        m, iQid, uSendLen(0), MSG_TEXT_MAX, [](const ModuleMessage& a, ssize_t) { return bAnswerTo(a, CMD_MOD_STAT); },
        o);
    if (n == ASK_SEND_FAILED) return STATS_NOT_SENT;
    if (bNoAnswer(m, n)) return STATS_NO_REPLY;
    m.vClearBehind(static_cast<size_t>(n));
    return 0;
}

// Writes the values to the registers after the row's destination of the
// served RTU; only for a destination register of 1 or more.
void vWriteAfterResult(PodRun& run, long lType, const int32_t* plValues, size_t uCount, const char* sWho) {
    const int32_t lDst = run.row.lResult();
    if (lDst < 1) return;
    ModuleMessage& m = *run.pMsg;
    WriteRequest q(m, lType, -1, lServedRtu(run));
    q.bBlock(lDst + 1);
    for (size_t k = 0; k < uCount; ++k) {
        uint8_t b[4];
        ByteWriter(b, 4).i32(plValues[k]);
        q.bPoint(b, 4);
    }
    const size_t uLen = q.uFinish();
    if (uLen == 0 || xPodExchange().iTellWithin(m, _iDbmMSQID, uLen) != 0)
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "%s(%u) Could not write registers: %m", sWho, run.uRow);
}

// Applies what a block gave: the text form for CastAs STRING-256, else
// slot 0 and the registers behind the destination.
void vApply(PodRun& run, const stats::Figures& f, long lWriteType, const char* sWho) {
    if (bTextForm(run)) {
        vPutText(0, f.sText);
        return;
    }
    if (!f.bKeepSlot0) vPutInt(0, f.lSlot0);
    if (f.uRegs != 0) vWriteAfterResult(run, lWriteType, f.alRegs, f.uRegs, sWho);
}

PodEnd eMqttStats(PodRun& run) {
    if (!bEnabled()) {
        if (bPaced(run)) vVxDiagLog(DIAG_STATUS, "PUBSTATS not enabled?");
        if (bTextForm(run))
            vPutText(0, "PUBSTATS not Enabled [-4]");
        else
            vPutInt(0, STATS_NOT_ENABLED);
        return PodEnd::Store;
    }
    const int32_t lSelect = _xStack.alStack[0];
    _iQueHandle = iPodFindRoot(sMqttTarget(lSelect));
    if (_iQueHandle < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "PUBSTATS(%u) Could not get MqttLegacyClient(%d)=%d %m",
                                 run.uRow, lSelect, _iQueHandle);
        vPutInt(0, STATS_NOT_FOUND);
        return PodEnd::Store;
    }
    if (const int32_t r = lAskStats(*run.pMsg, _iQueHandle); r != 0) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    const stats::Figures f = stats::xReadStatus(stats::Source::MqttClient, *run.pMsg);
    vApply(run, f, MT_MQTT_STATS_WRITE, "PUBSTATS");
    if (!bTextForm(run) && bPaced(run))
        vVxDiagLog(DIAG_STATUS, "PUBSTATS(%u) %d,%d,%d,%d,%d", run.uRow, f.lSlot0, f.alRegs[0], f.alRegs[1],
                   f.alRegs[2], f.alRegs[3]);
    return PodEnd::Store;
}

PodEnd eSlaveStats(PodRun& run) {
    if (!bEnabled()) {
        vPutInt(0, STATS_NOT_ENABLED);
        return PodEnd::Store;
    }
    char sName[TEXT_SIZE];
    std::snprintf(sName, sizeof sName, "%s", _xStack.aSStack[SLOT_OPERAND]);
    const int32_t iQid = iPodFindRoot(sName);
    if (iQid < 0) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "SLAVSTATS(%u) Could not get Slave(%s) %m", run.uRow, sName);
        vPutInt(0, STATS_NOT_FOUND);
        return PodEnd::Store;
    }
    if (const int32_t r = lAskStats(*run.pMsg, iQid); r != 0) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    const stats::Figures f = stats::xReadStatus(stats::eSlaveSource(sName), *run.pMsg);
    if (!f.bGood) {
        vVxDiagLog(uRtuCode(run, DIAG_DISPLAY), "SLAVSTATS(%u) Bad status of Slave(%s)", run.uRow, sName);
        vPutInt(0, STATS_NO_REPLY);
        return PodEnd::Store;
    }
    if (f.bKeepSlot0) return PodEnd::Store;  // the BACnet server: asked, its block not read
    vApply(run, f, MT_SLAVE_STATS_WRITE, "SLAVSTATS");
    if (!bTextForm(run) && bPaced(run))
        vVxDiagLog(DIAG_STATUS, "SLAVSTATS(%u) %d,%d,%d,%d,%d", run.uRow, f.lLinkWord, f.alRegs[0], f.alRegs[1],
                   f.alRegs[2], f.alRegs[3]);
    return PodEnd::Store;
}

PodEnd eHcpStats(PodRun& run) {
    if (!bEnabled()) {
        vPutInt(0, STATS_NOT_ENABLED);
        return PodEnd::Store;
    }
    const int32_t lSelect = _xStack.alStack[0];
    const int32_t iQid = iPodFindRoot(sHcpTarget(lSelect));
    if (iQid < 0) {
        saltrune::vDiagLogEachOf(run.uRow, DIAG_STATUS, "HCP2STATS(%u) Could not get MSQID(%d)=%d %m", run.uRow,
                                 lSelect, iQid);
        vPutInt(0, STATS_NOT_FOUND);
        return PodEnd::Store;
    }
    if (const int32_t r = lAskStats(*run.pMsg, iQid); r != 0) {
        vPutInt(0, r);
        return PodEnd::Store;
    }
    const stats::Figures f = stats::xReadStatus(stats::Source::HcpServer, *run.pMsg);
    vApply(run, f, MT_HCP_STATS_WRITE, "HCP2STATS");
    if (!bTextForm(run) && bPaced(run))
        vVxDiagLog(DIAG_STATUS, "HCP2STATS(%u) Rbe=%d Cmd=%d Hlth=%u/%u Tx/Rx-Bytes=%u/%u", run.uRow, f.alRegs[0],
                   f.alRegs[1], static_cast<uint32_t>(f.alRegs[2]), static_cast<uint32_t>(f.alRegs[3]),
                   static_cast<uint32_t>(f.alRegs[4]), static_cast<uint32_t>(f.alRegs[5]));
    return PodEnd::Store;
}

}  // namespace

namespace stats {

namespace {

constexpr int32_t LINK_SERIAL = 1, LINK_TCP = 3;
constexpr int32_t DNP_SERIAL_WORD = 2;

int32_t lWordOf(const uint8_t (&ab)[4]) { return ByteReader(ab, 4).i32(); }

void vPutBytes(Figures& f, size_t uAt, const uint8_t (&ab)[4]) {
    for (size_t k = 0; k < 4; ++k) f.alRegs[uAt + k] = ab[k];
}

Figures xMqtt(const ModuleMessage& m) {
    Figures f;
    // A short block (the Sparkplug publisher's) reads as zeroes past its end.
    MqttClientStatus s;
    ByteReader r = m.reader();
    f.bGood = s.bRead(r);
    const uint32_t uConnects = static_cast<uint32_t>(s.lSessions);
    const Field topic{reinterpret_cast<const uint8_t*>(s.acLastPubTopic), sizeof s.acLastPubTopic};
    std::snprintf(f.sText, sizeof f.sText,
                  "#Connect=%u BytsRX/TX=%u/%u MsgsRX/TX=%u/%u QOS=%u/%u/%u EpochTX=%u TopicTX=%.*s", uConnects,
                  s.ulRecvBytes, s.ulSentBytes, s.ulRecvPackets, s.ulSentPackets, s.ulPubQos0, s.ulPubQos1,
                  s.ulPubQos2, s.ulLastSend, topic.iLen(), topic.s());
    f.lSlot0 = static_cast<int32_t>(uConnects);
    const uint32_t au[7] = {s.ulRecvBytes, s.ulSentBytes, s.ulRecvPackets, s.ulSentPackets,
                            s.ulPubQos0,   s.ulPubQos1,   s.ulPubQos2};
    for (size_t k = 0; k < 7; ++k) f.alRegs[k] = static_cast<int32_t>(au[k]);
    f.uRegs = 7;
    return f;
}

// The slave's last request time, counted in its local time: as UTC the
// count gives its calendar.
void vSlaveText(Figures& f, bool bSerial, int32_t lRecv, int32_t lSent, int32_t lLast, const uint8_t (&ab)[4]) {
    const time_t t = static_cast<time_t>(lLast);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    std::snprintf(f.sText, sizeof f.sText, "%s RX=%d TX=%d %d-%02d-%02d-%02d:%02d:%02d %d.%d.%d.%d",
                  bSerial ? "SERIAL" : "TCP/IP", lRecv, lSent, tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ab[0], ab[1], ab[2], ab[3]);
}

// The slave forms' registers: link kind, the counters, the last request
// time and the four bytes of the link word.
void vSlaveRegs(Figures& f, int32_t lKind, int32_t lRecv, int32_t lSent, int32_t lLast, const uint8_t (&ab)[4]) {
    f.alRegs[0] = lKind;
    f.alRegs[1] = lRecv;
    f.alRegs[2] = lSent;
    f.alRegs[3] = lLast;
    vPutBytes(f, 4, ab);
    f.uRegs = 8;
}

// Counters, n attachment records, the link kind and the two words behind
// it: the serial slave's COM port, or the TCP slave's own address and its
// master's.
Figures xModbus(const ModuleMessage& m) {
    Figures f;
    ByteReader r = m.reader();
    r.i32();
    r.i32();
    const int32_t lRecv = r.i32(), lSent = r.i32(), lLast = r.i32(), n = r.i32();
    if (n < 0 || !r.bSkip(static_cast<size_t>(n) * 8)) return f;
    const int32_t lKind = r.i32();
    uint8_t abWord[4], abPeer[4];
    r.bBytes(abWord, 4);
    r.bBytes(abPeer, 4);
    if (!r.bOk()) return f;
    f.bGood = true;
    const bool bSerial = lKind != LINK_TCP;
    vSlaveText(f, bSerial, lRecv & 0xFFFF, lSent & 0xFFFF, lLast, bSerial ? abWord : abPeer);
    f.lSlot0 = 1;
    f.lLinkWord = lWordOf(abWord);
    vSlaveRegs(f, lKind, lRecv, lSent, lLast, abWord);
    return f;
}

Figures xDnp(const ModuleMessage& m) {
    Figures f;
    ByteReader r = m.reader();
    r.i32();
    uint8_t abWord[4];
    r.bBytes(abWord, 4);
    const int32_t lRecv = r.i32(), lSent = r.i32(), lLast = r.i32();
    f.bGood = r.bOk();
    const int32_t lWord = lWordOf(abWord);
    const bool bSerial = lWord == DNP_SERIAL_WORD;
    vSlaveText(f, bSerial, lRecv, lSent, lLast, abWord);
    f.lSlot0 = lWord != 0 ? 1 : 0;
    f.lLinkWord = lWord;
    vSlaveRegs(f, bSerial ? LINK_SERIAL : LINK_TCP, lRecv, lSent, lLast, abWord);
    return f;
}

Figures xHcp(const ModuleMessage& m) {
    Figures f;
    ByteReader r = m.reader();
    r.i32();
    const uint32_t uEcho1 = r.u32(), uRbes = r.u32(), uFurther = r.u32(), uCmds = r.u32(), uEcho2 = r.u32(),
                   uBytesTx = r.u32(), uBytesRx = r.u32();
    r.bSkip(8);
    const Field tx{r.sView(128).data(), 128}, rx{r.sView(128).data(), 128};
    const int32_t lSocket = r.i32();
    if (!r.bOk()) return f;
    f.bGood = true;
    std::snprintf(f.sText, sizeof f.sText, "Socket=%d Rbes=%u Cmds=%u Echos=%u/%u BytesTX/RX=%u/%u TX[%.*s]:RX[%.*s]",
                  lSocket, uRbes, uCmds, uEcho1, uEcho2, uBytesTx, uBytesRx, tx.iLen(), tx.s(), rx.iLen(), rx.s());
    f.lSlot0 = lSocket;
    const uint32_t au[7] = {uRbes, uCmds, uEcho1, uEcho2, uBytesTx, uBytesRx, uFurther};
    for (size_t k = 0; k < 7; ++k) f.alRegs[k] = static_cast<int32_t>(au[k]);
    f.uRegs = 7;
    return f;
}

}  // namespace

Source eSlaveSource(const char* sName) {
    if (std::strstr(sName, "MbTcpSlave")) return Source::ModbusTcp;
    if (std::strstr(sName, "ModbusSlave")) return Source::ModbusSerial;
    if (std::strstr(sName, "DnpOutstation")) return Source::DnpOutstation;
    if (std::strstr(sName, "BacnetServer")) return Source::BacnetServer;
    return Source::ModbusTcp;
}

Figures xReadStatus(Source e, const ModuleMessage& m) {
    switch (e) {
    case Source::MqttClient: return xMqtt(m);
    case Source::ModbusTcp:
    case Source::ModbusSerial: return xModbus(m);
    case Source::DnpOutstation: return xDnp(m);
    case Source::HcpServer: return xHcp(m);
    case Source::BacnetServer: break;
    }
    Figures f;
    f.bGood = true;
    f.bKeepSlot0 = true;
    return f;
}

}  // namespace stats

void vAddStatsFunctions(PodFunction* t) {
    t[140] = eMqttStats;
    t[141] = eSlaveStats;
    t[143] = eHcpStats;
}

}  // namespace saltrune::pod
