// Start-up: the compiled configuration, the RTUs' queues and names, the host
// name file, the first configuration write and a bridge left from before.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/record.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

// namePort and xName are built from io and _iMyMSQID by their default initializers, so they must
// stay declared after those members. The clock lambda captures this, which ties it to the object's
// address.
SparkplugPublisher::SparkplugPublisher(PublisherIo& pio, BridgeIo& b, int32_t iOwnQid)
    : io(pio), bio(b), _iMyMSQID(iOwnQid), _pMsg(new ModuleMessage{}) {
    namePort.nowMs = [this] { return bio.ulMonoMs(); };
    // A signal ends the receive: the wait goes on after a pause.
    namePort.onInterrupt = [] { return true; };
}

// The flags are set before io.vEnd, so the control thread and the loop see the stop even with an
// io whose vEnd returns.
void SparkplugPublisher::vEndProcess(int iStatus) {
    _fReconfigure.store(255);
    bEnded = true;
    io.vEnd(iStatus);
}

// Replaces byte for byte, so the length stays the same: "Unit 7" becomes "Unit_7". The unsigned
// cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative and being replaced.
std::string sBlanksToUnderscores(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) c = '_';
    return out;
}

// Blanks are kept, unlike in sBlanksToUnderscores: "a b\nc" gives "a b", and a text that starts
// with a control character gives "".
std::string sOneLine(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[n]) >= ' ' && s[n] != 0x7F) ++n;
    return std::string(s.substr(0, n));
}

// Only unreadable fixed fields are fatal. A cut RTU list or a bad broker table is logged and
// emptied, and the module starts with what remains.
int SparkplugPublisher::iReadConfig(std::span<const uint8_t> file) {
    cfg = SparkplugRbeConfig{};
    saltrune::ByteReader fixed(file);
    if (!saltrune::bReadFields(fixed, cfg, SparkplugRbeConfig::FIXED_FIELDS)) {
        vVxDiagLog(DIAG_FATAL, "ERROR: Configuration of %u bytes holds no whole record", static_cast<unsigned>(file.size()));
        return -1;
    }
    // Continues with the same reader, right behind the fixed fields. Pairs read before the cut are
    // dropped too, and the broker pass is skipped.
    if (!saltrune::bReadRtuPairs(fixed, cfg.rtus)) {
        vVxDiagLog(DIAG_ERROR, "ERROR: RTU list of the configuration cut short, no RTUs taken");
        cfg.rtus.clear();
        return 0;
    }
    // The broker table is read whole or not at all.
    SparkplugRbeConfig whole;
    // A second reader starts again at the first byte because bRead takes the whole record; only
    // its brokers are copied, so the RTUs from the first pass stand.
    saltrune::ByteReader all(file);
    if (whole.bRead(all)) {
        cfg.brokers = whole.brokers;
    } else {
        vVxDiagLog(DIAG_ERROR, "ERROR: Broker table of the configuration unreadable, no brokers taken");
        cfg.brokers.clear();
    }
    return 0;
}

// Only a refusal or an empty name leads to another try; a failed send, a gone queue or a timeout
// gives up at once. Five tries of up to 6000 ms with four pauses of 250 ms bound the wait for one
// RTU to about 31 s.
std::string SparkplugPublisher::sAskRtuName(const SpbRtu& r) {
    const int32_t iProt = r.prot.iKnown();
    if (iProt < 0) return {};
    ModuleMessage& m = *_pMsg;
    for (int attempt = 0; attempt < NAME_TRIES; ++attempt) {
        if (attempt > 0) io.vSleepMs(NAME_RETRY_MS);
        std::memset(&m, 0, MSG_BUFFER_SIZE);
        const size_t uSend = saltrune::control::uCfgNameRequest(m, MT_CONTROL, _iMyMSQID, r.uRtu);
        if (io.iSend(iProt, m, uSend, true) != 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: Could not ask Rtu%05d for its name: %m", r.uRtu);
            return {};
        }
        // A control request before the control thread runs stays for it; a
        // late answer of another kind is passed over.
        const auto bName = [&](const ModuleMessage& a, ssize_t k) {
            // A message without the reply bit is a request, so it goes back on our own queue. The
            // same wait could pick it up again immediately; the pause keeps that from becoming a
            // busy loop.
            if ((a.uCmd & MSG_REPLY) == 0) {
                io.iSend(_iMyMSQID, a, static_cast<size_t>(k), false);
                io.vSleepMs(STRAY_PAUSE_MS);
                return false;
            }
            return saltrune::bAnswerTo(a, CMD_GET_CFG_NAME);
        };
        const uint64_t deadline = bio.ulMonoMs() + PEER_WAIT_MS;
        ssize_t n = saltrune::ASK_NO_ANSWER;
        // A failed receive (not a gone queue) is waited on after a pause,
        // within the same bound.
        for (uint64_t now = bio.ulMonoMs(); now < deadline; now = bio.ulMonoMs()) {
            // The loop condition guarantees now < deadline, so the unsigned difference cannot wrap
            // and is at most 6000. Each pass waits only for what is left of the bound.
            n = xName.lAwaitMatching(m, MSG_TEXT_MAX, MT_CONTROL, static_cast<int32_t>(deadline - now), bName);
            if (n >= 0 || n == saltrune::ASK_NO_ANSWER) break;
            if (saltrune::bQueueGone(xName.iLastErrno())) return {};
            errno = xName.iLastErrno();
            vVxDiagLog(DIAG_STATUS, "WARNING: Got msgrcv=%d. SigChild? %m", -1);
            io.vSleepMs(200);
            // If the deadline passes during the pause, the loop ends with this value and the case
            // is handled as a timeout.
            n = saltrune::ASK_NO_ANSWER;
        }
        if (n < 0) {
            vVxDiagLog(DIAG_ERROR, "ERROR: Rtu%05d gave no name within %d ms", r.uRtu, PEER_WAIT_MS);
            return {};
        }
        if (saltrune::bRefused(m)) continue;
        saltrune::ByteReader rd = m.received(static_cast<size_t>(n));
        const std::string_view sName = rd.sFixed(rd.uLeft());
        // find gives npos when there is no NUL, and min then selects the whole text.
        const std::string s(sName.substr(0, std::min(sName.find('\0'), sName.size())));
        if (!s.empty()) return sBlanksToUnderscores(s.substr(0, RTU_NAME_KEPT));
    }
    vVxDiagLog(DIAG_ERROR, "ERROR: DID NOT GET RTU:%d NAME", r.uRtu);
    return {};
}

// An RTU is kept even when its queues or name are missing, so rtus has the same order and length
// as cfg.rtus.
void SparkplugPublisher::vLookUpRtus() {
    rtus.clear();
    vVxDiagLog(DIAG_DISPLAY, "NumRTUs=%d", static_cast<int>(cfg.rtus.size()));
    for (const RbeRtuPair& p : cfg.rtus) {
        SpbRtu r;
        r.uChan = p.wChannel;
        r.uRtu = p.wRtu;
        vVxDiagLog(DIAG_DISPLAY, "Chan=%d Rtu=%d", r.uChan, r.uRtu);
        char name[32];
        std::snprintf(name, sizeof name, "Chan%02d", r.uChan);
        r.sChanName = name;
        const saltrune::QueueFinder find = [this](int iChannel, const char* sName) {
            return io.iFindChannel(iChannel, sName);
        };
        // The buffer is reused once the channel name has been copied out; from here it holds the
        // RTU task's queue name. Channel 3 and RTU 7 give "Chan03" and "Rtu00007".
        std::snprintf(name, sizeof name, "Rtu%05d", r.uRtu);
        r.dbm = saltrune::QueueRef(r.uChan, "DBM", find);
        r.scan = saltrune::QueueRef(r.uChan, "SCAN", find);
        r.prot = saltrune::QueueRef(r.uChan, name, find);
        if (r.dbm.iQid() < 0 || r.scan.iQid() < 0 || r.prot.iQid() < 0)
            vVxDiagLog(DIAG_ERROR, "ERROR: Channel %d queues DBM=%d SCAN=%d %s=%d", r.uChan, r.dbm.iKnown(),
                       r.scan.iKnown(), name, r.prot.iKnown());
        r.sRtuName = sAskRtuName(r);
        rtus.push_back(std::move(r));
    }
}

void SparkplugPublisher::vWriteHostNameFile() {
    const std::string text = bio.sHostName() + "\n";
    io.iWriteFile(saltrune::sSysPath(HOSTNAME_FILE),
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644, false);
}

void SparkplugPublisher::vStopLeftOverBridge() {
    // The bridge an earlier run of this module recorded, if it still runs:
    // other units' and tests' bridges are none of ours.
    std::string text;
    if (!io.bReadText(saltrune::sSysPath(PID_FILE), text, 4096)) return;
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    // Text without a number gives 0. To kill(), 0 and negative values mean process groups, and 1
    // is init, so none of them may be signalled.
    if (pid <= 1) return;
    std::vector<std::string> argv;
    // The recorded pid may meanwhile belong to another process. Its last argument must therefore
    // be this module's own configuration path.
    if (!bio.bCommandLine(static_cast<pid_t>(pid), argv) || argv.empty() || argv.back() != sConfigPath()) return;
    bool bBridge = false;
    // Each argument is compared without its directory, so the program also matches when it is not
    // argv[0], for instance behind a wrapper.
    for (const std::string& a : argv) {
        const size_t slash = a.rfind('/');
        if ((slash == std::string::npos ? a : a.substr(slash + 1)) == BRIDGE_PROGRAM) bBridge = true;
    }
    if (!bBridge) return;
    vVxDiagLog(DIAG_STATUS, "Stopping SparkplugBridge PID=%ld left from before", pid);
    bio.iSignal(static_cast<pid_t>(pid), SIGINT);
}

// The RTU lookup needs the configuration just read. After that step nothing makes the start fail:
// missing queues, names or brokers still return 0.
int SparkplugPublisher::iStart(const StartArgs& args, std::span<const uint8_t> file) {
    sService = args.sService;
    if (iReadConfig(file) != 0) {
        vEndProcess(1);
        return -1;
    }
    vLookUpRtus();
    vVxDiagLog(DIAG_DISPLAY, "URL_Bytes=%d", static_cast<int>(cfg.brokers.size() * SparkplugBrokerEntry::SIZE));
    vVxDiagLog(DIAG_DISPLAY, "First URL<%s> of %d", cfg.brokers.empty() ? "" : cfg.brokers[0].sName().c_str(),
               static_cast<int>(cfg.brokers.size()));
    vWriteHostNameFile();
    // The first bridge is to take the first broker: this write does not move on.
    iWriteConfigStrings(false);
    vVxDiagLog(DIAG_STATUS, "SparkplugPublisher Configured");
    vStopLeftOverBridge();
    return 0;
}

}  // namespace spbpub
