// The record and the client's text configuration: the next-broker rule,
// the channel's queues and the RTU's name.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ez.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"

namespace spbez {

SparkplugEz::SparkplugEz(EzIo& pio, int32_t iOwnQid)
    : io(pio), _iMyMSQID(iOwnQid), pMsg(std::make_unique<ModuleMessage>()), pWork(std::make_unique<ModuleMessage>()) {
    sConfigPath = saltrune::sSysPath(saltrune::EZ_BRIDGE_CONFIG_PATH);
    port.nowMs = [this] { return io.uNowMs(); };
}

int SparkplugEz::iConfigure(std::span<const uint8_t> body) {
    saltrune::ByteReader r(body);
    if (!rec.bRead(r)) {
        vVxDiagLog(DIAG_FATAL, "Error reading %zu byte Configuration (%zu bytes there)", SparkplugEzRecord::SIZE,
                   body.size());
        return -1;
    }
    const std::string sHost = io.sHostName();
    if (io.iWriteFile(saltrune::sSysPath(HOSTNAME_FILE), sHost + "\n") != 0)
        vVxDiagLog(DIAG_ERROR, "ERROR: could not write %s: %m", HOSTNAME_FILE);
    sClientIdText = io.sClientId();
    vWriteConfigStrings();
    return 0;
}

std::string SparkplugEz::sReadHostName() {
    std::string text;
    std::string name;
    if (io.bReadText(saltrune::sSysPath(HOSTNAME_FILE), text, HOSTNAME_MAX)) {
        size_t k = 0;
        while (k < text.size() && static_cast<unsigned char>(text[k]) >= 32) ++k;
        name = text.substr(0, k);
    }
    // Without the file the machine's own name, else the client's default.
    if (name.empty()) name = io.sHostName();
    if (name.empty()) name = NODE_NAME_DEFAULT;
    vVxDiagLog(DIAG_DISPLAY, "HostName=%s", name.c_str());
    return name;
}

std::string SparkplugEz::sAskRtuName(int32_t iRtuQid) {
    if (iRtuQid < 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: no queue of Rtu%05u, no RTU name", rec.wRtu);
        return {};
    }
    // Raised before the request leaves: the control thread waits on the
    // same type and may take a quick reply before this thread is back, and
    // it hands a reply back only while this flag is up.
    struct Awaiting {
        std::atomic<bool>& b;
        explicit Awaiting(std::atomic<bool>& f) : b(f) { b.store(true); }
        ~Awaiting() { b.store(false); }
    } awaiting(awaitingReply);
    ModuleMessage& m = *pWork;
    const size_t uSend = saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID, rec.wRtu);
    if (xWait.iTell(m, iRtuQid, uSend, true) != 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: could not ask Rtu%05u for its name: %m", rec.wRtu);
        return {};
    }
    // Only the task's reply; requests go back on the queue for the control
    // thread. The whole wait is bounded.
    const ssize_t n = xWait.lAwaitMatching(m, MSG_TEXT_MAX, MT_CONTROL, WAIT_MS, [&](const ModuleMessage& a, ssize_t k) {
        if (!(a.uCmd & MSG_REPLY)) {
            io.iSend(_iMyMSQID, a, static_cast<size_t>(k), false);
            io.vSleepMs(STRAY_PAUSE_MS);
            return false;
        }
        if (a.iReplyId != iRtuQid || !saltrune::bAnswerTo(a, CMD_GET_CFG_NAME)) {
            vVxDiagLog(DIAG_DUMP, "Dropped reply 0x%x from %d", a.uCmd, a.iReplyId);
            return false;
        }
        return true;
    });
    if (n < 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Rtu%05u did not tell its name within %d ms", rec.wRtu, WAIT_MS);
        return {};
    }
    if (saltrune::bRefused(m)) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Rtu%05u refused its name", rec.wRtu);
        return {};
    }
    const auto s = m.receivedSpan(static_cast<size_t>(n));
    const void* z = std::memchr(s.data(), 0, s.size());
    const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - s.data()) : s.size();
    return std::string(reinterpret_cast<const char*>(s.data()), len);
}

void SparkplugEz::vWriteConfigStrings() {
    using saltrune::sCharField;
    const std::string sHost = sReadHostName();
    saltrune::EzBridgeConfig c;
    c.iRtuChannel = rec.wChannel;
    c.iRtuAddress = rec.wRtu;
    c.iRbeIndex = rec.wRbeInstance;
    c.iRbeMsPace = static_cast<int32_t>(rec.uPaceMs);
    c.sGroupName = sCharField(rec.acGroup);
    c.sStateTopic = sCharField(rec.acStateTopic);
    c.iOnlyTagnames = rec.wOnlyTagged;
    c.sAccount = sCharField(rec.acAccount);
    c.sPassword = sCharField(rec.acPassword);
    c.iConnectDelay = rec.wConnectDelay;
    c.sClientId = sClientIdText;
    c.iKeepAlive = rec.wKeepAlive;
    c.iPort = rec.wPort;

    // Slots 1 to 3 only while filled; any other slot number, and an empty
    // slot, go back to slot 0.
    int slot = iNextBroker;
    if (slot < 1 || slot > 3 || rec.acBroker[slot][0] == 0) slot = 0;
    sCurrentBroker = sCharField(rec.acBroker[slot]);
    c.sHosts = sCurrentBroker;
    vVxDiagLog(DIAG_DISPLAY, "NextBroker=%d <%s>", slot, sCurrentBroker.c_str());
    c.iBrokerIndex = slot;
    iNextBroker = slot + 1;

    c.sNodeName = sHost;
    char sRtu[16];
    std::snprintf(sRtu, sizeof sRtu, "Rtu%05u", rec.wRtu);
    const saltrune::QueueFinder find = [this](int iChannel, const char* sName) { return io.iFindChannel(iChannel, sName); };
    // Asked afresh at every write: a new client gets the queues of now.
    qScan = saltrune::QueueRef(rec.wChannel, "SCAN", find);
    qDbm = saltrune::QueueRef(rec.wChannel, "DBM", find);
    qRtu = saltrune::QueueRef(rec.wChannel, sRtu, find);
    c.iScanQid = qScan.iQid();
    c.iDbmQid = qDbm.iQid();
    c.iRtuQid = qRtu.iQid();
    bQueuesStale = false;
    if (c.iScanQid < 0 || c.iDbmQid < 0 || c.iRtuQid < 0)
        vVxDiagLog(DIAG_ERROR, "ERROR: Channel%02u queues SCAN=%d DBM=%d %s=%d", rec.wChannel, c.iScanQid, c.iDbmQid,
                   sRtu, c.iRtuQid);
    c.sRtuName = sAskRtuName(c.iRtuQid);
    c.iParentQid = _iMyMSQID;

    if (io.iWriteSecretFile(sConfigPath, c.sText()) != 0)
        vVxDiagLog(DIAG_ERROR, "ERROR: could not write Pellar.txt: %m");
    last = c;
    ++iConfigWrites;
    vVxDiagLog(DIAG_DISPLAY, "Finished writing to Pellar.txt [%d]", iConfigWrites);
}

}  // namespace spbez
