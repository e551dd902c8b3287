// SparkplugBridge.txt: the bridge's text configuration, one key a line.
#include <cstdio>

#include "saltrune/diag.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"
#include "spb_publisher.hpp"

namespace spbpub {

namespace spb = saltrune::spb;

namespace {
// A one-broker publisher has no second broker to move to: a state topic this
// short switches the bridge's host-state supervision off.
constexpr const char* NO_STATE_TOPIC = "zYw/0";
}  // namespace

std::string SparkplugPublisher::sConfigPath() const { return saltrune::sSysPath(spb::BRIDGE_CONFIG_PATH); }

// Takes the text of HOSTNAME_FILE first and falls back on bio.sHostName() when that file cannot be
// read or gives an empty name. The log shows the name as found; the caller gets it with blanks
// turned into underscores.
std::string SparkplugPublisher::sNodeName() {
    std::string text;
    std::string name;
    if (io.bReadText(saltrune::sSysPath(HOSTNAME_FILE), text, 4096)) name = sOneLine(text);
    if (name.empty()) name = sOneLine(bio.sHostName());
    vVxDiagLog(DIAG_DISPLAY, "HostName=%s", name.c_str());
    return sBlanksToUnderscores(name);
}

std::string SparkplugPublisher::sClientId() { return sBlanksToUnderscores(saltrune::sUnitClientId(clientIdSources)); }

// Builds the whole file text for the broker at index uBroker and writes nothing itself;
// iWriteConfigStrings chooses the index and stores the result.
std::string SparkplugPublisher::sConfigText(size_t uBroker) {
    const SparkplugRbeRecord& r = cfg.rec;
    spb::BridgeConfigWriter w;
    w.vLine(spb::KEY_RBE_INDEX, r.wRbeInstance);
    w.vLine(spb::KEY_RBE_MS_PACE, static_cast<int32_t>(r.uPaceMs));
    w.vLine(spb::KEY_USE_NODE_CMDS, r.wNodeCmds);
    w.vLine(spb::KEY_USE_DEVICE_CMDS, r.wDeviceCmds);
    w.vLine(spb::KEY_USE_DEVICE_FILE, r.wDeviceFiles);
    // Texts of the record end at their first control character: a line
    // feed inside one would be a key of its own to the bridge.
    w.vLine(spb::KEY_GROUP_NAME, sOneLine(saltrune::sCharField(r.acGroup)));
    w.vLine(spb::KEY_STATE_TOPIC, uBrokerCount() <= 1 ? NO_STATE_TOPIC : sOneLine(saltrune::sCharField(r.acStateTopic)));
    w.vLine(spb::KEY_ONLY_TAGNAMES, r.wOnlyTagged);
    w.vLine(spb::KEY_ACCOUNT, sOneLine(saltrune::sCharField(r.acAccount)));
    w.vLine(spb::KEY_PASSWORD, sOneLine(saltrune::sCharField(r.acPassword)));
    w.vLine(spb::KEY_CONNECT_DELAY, r.wConnectDelay);
    w.vLine(spb::KEY_CLIENT_ID, sClientId());
    w.vLine(spb::KEY_MQTT_KEEP_ALIVE, r.wKeepAlive);
    w.vLine(spb::KEY_MQTT_PORT, r.wPort);
    // An index outside the broker table, as with an empty table, gives an empty host rather than a
    // read past the end. The key is still written.
    const std::string host = uBroker < uBrokerCount() ? sOneLine(cfg.brokers[uBroker].sName()) : std::string();
    w.vLine(spb::KEY_MQTT_HOSTS, host);
    w.vBlank();
    w.vLine(spb::KEY_BROKER_INDEX, static_cast<long long>(uBroker));
    w.vLine(spb::KEY_NUM_RTUS, static_cast<long long>(rtus.size()));
    // The settings of an RTU repeat under the same keys, told apart by the index i, which runs
    // from 0 to KEY_NUM_RTUS - 1.
    for (size_t k = 0; k < rtus.size(); ++k) {
        const SpbRtu& t = rtus[k];
        const int i = static_cast<int>(k);
        w.vLine(spb::KEY_CHAN_NUMB, i, t.uChan);
        w.vLine(spb::KEY_RTU_NUMB, i, t.uRtu);
        w.vLine(spb::KEY_CHAN_NAME, i, t.sChanName);
        w.vLine(spb::KEY_RTU_NAME, i, t.sRtuName);
        // The queue ids are fixed in the text at this moment. When the channel replaces a queue,
        // vFollowChannelQueues restarts the bridge, which writes this file again with the new ids.
        w.vLine(spb::KEY_DBM_MSQID, i, t.dbm.iKnown());
        w.vLine(spb::KEY_SCAN_MSQID, i, t.scan.iKnown());
        w.vLine(spb::KEY_PROT_MSQID, i, t.prot.iKnown());
    }
    w.vLine(spb::KEY_NODE_NAME, sNodeName());
    w.vLine(spb::KEY_MSQID_PARENT, _iMyMSQID);
    return w.sText();
}

// Writes the configuration for the broker whose turn it is and, with bAdvance, moves the turn on.
// sCurrentBroker and _iBrokerInUse are set here too, so the connection check probes the broker
// named in the file. Returns 0, or -1 when the write fails.
int SparkplugPublisher::iWriteConfigStrings(bool bAdvance) {
    const size_t n = uBrokerCount();
    size_t idx = static_cast<size_t>(_iNextBroker.load());
    // A turn that lies past the end of the table starts again at the first broker.
    if (idx >= n) idx = 0;
    sCurrentBroker = idx < n ? sOneLine(cfg.brokers[idx].sName()) : std::string();
    vVxDiagLog(DIAG_DISPLAY, "NextBroker=%d <%s>", static_cast<int>(idx), sCurrentBroker.c_str());
    const std::string text = sConfigText(idx);
    _iBrokerInUse.store(static_cast<int>(idx));
    // The turn wraps at the end of the table: with three brokers, index 0 is followed by 1, 1 by 2
    // and 2 by 0. With one broker or none it stays 0.
    if (bAdvance) _iNextBroker.store(n == 0 || idx + 1 >= n ? 0 : static_cast<int>(idx + 1));
    // Owner-only from the start: the file holds the broker password.
    const int rc = io.iWriteFile(sConfigPath(),
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                 0600, false);
    if (rc != 0) {
        vVxDiagLog(DIAG_ERROR, "ERROR: Could not write %s: %m", sConfigPath().c_str());
        return -1;
    }
    // fetch_add returns the count before the addition, hence the + 1 for the log. vConnInfo
    // reports the same counter as its session count.
    const uint32_t count = _uConfigWrites.fetch_add(1) + 1;
    vVxDiagLog(DIAG_DISPLAY, "Finished writing to SparkplugBridge.txt [%u]", count);
    return 0;
}

}  // namespace spbpub
