// What the Sparkplug bridge shares with its supervisors: the text
// configuration "SparkplugBridge.txt" (its keys, the built-in default text,
// the reader and a writer), the statistics record PUBSTATS, and the payloads
// of the bridge's own queue (message type 1983) and of its log channel to the
// parent (message type 2222). Header-only and free of the runtime library:
// the bridge does not link it.
//
// Queue payloads (send lengths as uSendLen counts them):
//   600 CMD_SPB_SHUTDOWN   int32 (201703 or 0, not read)                 16
//   601 CMD_SPB_HISTORIC   NUL-terminated path of a history CSV file     12 + len + 1
//   602 CMD_SPB_STATUS     none; the reply carries PUBSTATS and 4 zero
//                          bytes                                          16 / 308
//   603 CMD_SPB_HISTORICAL u16 channel, u16 RTU, u16 days, u16 pace      20
//   0x8003 CMD_FILE_READY  NUL-terminated path of a measurement file     12 + len + 1
//   597 CMD_SPB_LOG        int32 level, text, NUL, one zero byte          len + 18
//   598 CMD_SPB_HEXDUMP    int32 level, u8 count n, n bytes, one zero     n + 18
//   599 CMD_SPB_HELLO      int32 201703; the reply field is the bridge's
//                          own queue                                      16
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

// The factory account and password of the default text are build settings.
#ifndef SALTRUNE_SPB_DEFAULT_ACCOUNT
#define SALTRUNE_SPB_DEFAULT_ACCOUNT "demo_user"
#endif
#ifndef SALTRUNE_SPB_DEFAULT_PASSWORD
#define SALTRUNE_SPB_DEFAULT_PASSWORD "kiwi_zora_lamb"
#endif

namespace saltrune::spb {

// ---------------------------------------------------------------- keys

inline constexpr const char* KEY_MQTT_HOSTS = "MQTT_HOSTS";
inline constexpr const char* KEY_MQTT_PORT = "MQTT_PORT";
inline constexpr const char* KEY_USE_NODE_CMDS = "USE_NODE_CMDS";
inline constexpr const char* KEY_USE_DEVICE_CMDS = "USE_DEVICE_CMDS";
inline constexpr const char* KEY_USE_DEVICE_FILE = "USE_DEVICE_FILE";
inline constexpr const char* KEY_NUM_RTUS = "NUM_RTUS";
inline constexpr const char* KEY_CHAN_NUMB = "CHAN_NUMB";    // indexed: CHAN_NUMB[%d]
inline constexpr const char* KEY_RTU_NUMB = "RTU_NUMB";
inline constexpr const char* KEY_CHAN_NAME = "CHAN_NAME";
inline constexpr const char* KEY_RTU_NAME = "RTU_NAME";
inline constexpr const char* KEY_DBM_MSQID = "DBM_MSQID";
inline constexpr const char* KEY_SCAN_MSQID = "SCAN_MSQID";
inline constexpr const char* KEY_PROT_MSQID = "PROT_MSQID";
inline constexpr const char* KEY_GROUP_NAME = "GROUP_NAME";
inline constexpr const char* KEY_NODE_NAME = "NODE_NAME";
inline constexpr const char* KEY_RBE_MS_PACE = "RBE_MS_PACE";
inline constexpr const char* KEY_RBE_INDEX = "RBE_INDEX";
inline constexpr const char* KEY_STATE_TOPIC = "STATE_TOPIC";
inline constexpr const char* KEY_ONLY_TAGNAMES = "ONLY_TAGNAMES";
inline constexpr const char* KEY_CLIENT_ID = "CLIENT_ID";
inline constexpr const char* KEY_ACCOUNT = "ACCOUNT";
inline constexpr const char* KEY_PASSWORD = "PASSWORD";
inline constexpr const char* KEY_CONNECT_DELAY = "CONNECT_DELAY";
inline constexpr const char* KEY_MQTT_KEEP_ALIVE = "MQTT_KEEP_ALIVE";
inline constexpr const char* KEY_MSQID_PARENT = "MSQID_PARENT";
inline constexpr const char* KEY_BROKER_INDEX = "BROKER_INDEX";

// "CHAN_NUMB[3]" and the like.
inline std::string sIndexedKey(std::string_view key, int i) {
    return std::string(key) + "[" + std::to_string(i) + "]";
}

// Where the supervisor writes the file and the bridge is pointed at it.
inline constexpr const char* BRIDGE_CONFIG_PATH = "/tmp/saltrune/SparkplugBridge.txt";
// A file of this size or smaller is replaced by the default text.
inline constexpr size_t CONFIG_MIN_BYTES = 50;
// A STATE_TOPIC shorter than this switches host-state supervision off.
inline constexpr size_t STATE_TOPIC_MIN = 7;
// More RTUs than this in one file are not taken (the rest are logged away).
inline constexpr int MAX_RTUS = 1024;
// Field widths of the bridge's per-RTU names (NUL included).
inline constexpr size_t CHAN_NAME_BYTES = 16;
inline constexpr size_t RTU_NAME_BYTES = 32;

// The built-in default text, 453 bytes with the factory account and password.
inline std::string sDefaultConfigText() {
    return std::string("MQTT_HOSTS=127.0.0.1\n"
                       "MQTT_PORT=1883\n"
                       "USE_NODE_CMDS=1\n"
                       "USE_DEVICE_CMDS=1\n"
                       "USE_DEVICE_FILE=1\n"
                       "NUM_RTUS=1\n"
                       "CHAN_NUMB[0]=15\n"
                       "RTU_NUMB[0]=5\n"
                       "CHAN_NAME[0]=Chan15\n"
                       "RTU_NAME[0]=RTU-5\n"
                       "DBM_MSQID[0]=1179654\n"
                       "SCAN_MSQID[0]=1189654\n"
                       "PROT_MSQID[0]=1199654\n"
                       "GROUP_NAME=KSWT\n"
                       "NODE_NAME=MZ100_SP-EZ\n"
                       "RBE_MS_PACE=1500\n"
                       "RBE_INDEX=1\n"
                       "STATE_TOPIC=none\n"
                       "ONLY_TAGNAMES=0\n"
                       "CLIENT_ID=c5d6a1e7a8\n"
                       "ACCOUNT=") +
           SALTRUNE_SPB_DEFAULT_ACCOUNT + "\nPASSWORD=" + SALTRUNE_SPB_DEFAULT_PASSWORD +
           "\n"
           "CONNECT_DELAY=15\n"
           "MQTT_KEEP_ALIVE=60\n"
           "MSQID_PARENT=1234\n"
           "EOF\n";
}

// ---------------------------------------------------------------- reader

// Value of KEY in the text: after the first "KEY=" that starts a line, in
// any order of lines; false when absent. Only at a line start, so a value
// holding "NUM_RTUS=" (a group name, a password) cannot stand in for a key.
// Text values end at a blank or a line end.
inline bool bFindValue(std::string_view text, std::string_view key, std::string_view& out) {
    std::string pat(key);
    pat += '=';
    size_t at = text.find(pat);
    while (at != std::string_view::npos && at != 0 && text[at - 1] != '\n') at = text.find(pat, at + 1);
    if (at == std::string_view::npos) return false;
    size_t b = at + pat.size();
    size_t e = b;
    while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '\n' && text[e] != '\r' &&
           text[e] != '\0')
        ++e;
    out = text.substr(b, e - b);
    return true;
}

// Decimal integer as atoi reads it (sign, digits, stops at anything else);
// 0 when absent. Values past int32 saturate instead of wrapping.
inline long long llConfigInt(std::string_view text, std::string_view key) {
    std::string_view v;
    if (!bFindValue(text, key, v)) return 0;
    size_t i = 0;
    bool neg = false;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
    long long n = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
        n = n * 10 + (v[i] - '0');
        if (n > 0x7FFFFFFFLL) n = 0x80000000LL;
    }
    n = neg ? -n : n;
    if (n > 0x7FFFFFFFLL) n = 0x7FFFFFFFLL;
    return n;
}
inline int iConfigInt(std::string_view text, std::string_view key) {
    return static_cast<int>(llConfigInt(text, key));
}
inline std::string sConfigText(std::string_view text, std::string_view key) {
    std::string_view v;
    return bFindValue(text, key, v) ? std::string(v) : std::string();
}
inline bool bConfigHas(std::string_view text, std::string_view key) {
    std::string_view v;
    return bFindValue(text, key, v);
}

struct BridgeRtuSetting {
    int iChan = 0;
    int iRtu = 0;
    std::string sChanName;  // at most 15 characters
    std::string sRtuName;   // at most 31 characters
    int iDbmMsqid = 0;
    int iScanMsqid = 0;
    int iProtMsqid = 0;
};

// The whole file as the bridge reads it.
struct SparkplugBridgeConfig {
    std::string sHosts;  // MQTT_HOSTS as written
    std::string sHost;   // its text before the first comma
    int iPort = 0;
    int iUseNodeCmds = 0;
    int iUseDeviceCmds = 0;
    int iUseDeviceFile = 0;
    int iNumRtus = 0;  // as written; rtus.size() is what was taken
    std::vector<BridgeRtuSetting> rtus;
    std::string sGroup;
    std::string sNode;
    int iRbeMsPace = 0;
    int iRbeIndex = 0;
    std::string sStateTopic;
    int iOnlyTagnames = 0;
    std::string sClientId;
    std::string sAccount;
    std::string sPassword;
    int iConnectDelay = 0;
    int iKeepAlive = 0;
    int iMsqidParent = 0;
    int iBrokerIndex = 0;

    // ACCOUNT "NULL": neither user name nor password.
    bool bNoLogin() const { return sAccount == "NULL"; }
    // Host-state supervision is on only for a topic of 7 characters or more.
    bool bHostState() const { return sStateTopic.size() >= STATE_TOPIC_MIN; }
    // Inner iterations of one main-loop pass.
    int iInnerLoops() const { return (iRbeMsPace > 0 ? iRbeMsPace : 0) / 100 + 1; }
    // The host-state wait: -1000 (off) or keep-alive x 40 / 2 countdowns.
    int iHostStateWait() const {
        if (!bHostState()) return -1000;
        const long long w = static_cast<long long>(iKeepAlive) * 40 / 2;
        return w > 0x7FFFFFFFLL ? 0x7FFFFFFF : (w < 0 ? 0 : static_cast<int>(w));
    }
};

inline SparkplugBridgeConfig cfgParseBridgeConfig(std::string_view text) {
    SparkplugBridgeConfig c;
    c.sHosts = sConfigText(text, KEY_MQTT_HOSTS);
    c.sHost = c.sHosts.substr(0, c.sHosts.find(','));
    c.iPort = iConfigInt(text, KEY_MQTT_PORT);
    c.iUseNodeCmds = iConfigInt(text, KEY_USE_NODE_CMDS);
    c.iUseDeviceCmds = iConfigInt(text, KEY_USE_DEVICE_CMDS);
    c.iUseDeviceFile = iConfigInt(text, KEY_USE_DEVICE_FILE);
    c.iNumRtus = iConfigInt(text, KEY_NUM_RTUS);
    const int n = c.iNumRtus < 0 ? 0 : (c.iNumRtus > MAX_RTUS ? MAX_RTUS : c.iNumRtus);
    c.rtus.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        BridgeRtuSetting& r = c.rtus[static_cast<size_t>(i)];
        r.iDbmMsqid = iConfigInt(text, sIndexedKey(KEY_DBM_MSQID, i));
        r.iProtMsqid = iConfigInt(text, sIndexedKey(KEY_PROT_MSQID, i));
        r.iScanMsqid = iConfigInt(text, sIndexedKey(KEY_SCAN_MSQID, i));
        r.iChan = iConfigInt(text, sIndexedKey(KEY_CHAN_NUMB, i));
        r.iRtu = iConfigInt(text, sIndexedKey(KEY_RTU_NUMB, i));
        r.sChanName = sConfigText(text, sIndexedKey(KEY_CHAN_NAME, i)).substr(0, CHAN_NAME_BYTES - 1);
        r.sRtuName = sConfigText(text, sIndexedKey(KEY_RTU_NAME, i)).substr(0, RTU_NAME_BYTES - 1);
    }
    c.iMsqidParent = iConfigInt(text, KEY_MSQID_PARENT);
    c.sGroup = sConfigText(text, KEY_GROUP_NAME);
    c.sNode = sConfigText(text, KEY_NODE_NAME);
    c.iRbeMsPace = iConfigInt(text, KEY_RBE_MS_PACE);
    c.iConnectDelay = iConfigInt(text, KEY_CONNECT_DELAY);
    c.iKeepAlive = iConfigInt(text, KEY_MQTT_KEEP_ALIVE);
    c.iRbeIndex = iConfigInt(text, KEY_RBE_INDEX);
    c.sStateTopic = sConfigText(text, KEY_STATE_TOPIC);
    c.iOnlyTagnames = iConfigInt(text, KEY_ONLY_TAGNAMES);
    c.sClientId = sConfigText(text, KEY_CLIENT_ID);
    c.sAccount = sConfigText(text, KEY_ACCOUNT);
    c.sPassword = sConfigText(text, KEY_PASSWORD);
    c.iBrokerIndex = iConfigInt(text, KEY_BROKER_INDEX);
    return c;
}

// ---------------------------------------------------------------- writer

// Key=value lines in the caller's order; vBlank() adds an empty line.
class BridgeConfigWriter {
public:
    void vLine(std::string_view key, std::string_view value) {
        text_.append(key).append("=").append(value).append("\n");
    }
    void vLine(std::string_view key, long long value) { vLine(key, std::to_string(value)); }
    void vLine(std::string_view key, int i, std::string_view value) { vLine(sIndexedKey(key, i), value); }
    void vLine(std::string_view key, int i, long long value) { vLine(sIndexedKey(key, i), value); }
    void vBlank() { text_ += "\n"; }
    const std::string& sText() const { return text_; }

private:
    std::string text_;
};

// Replaces the file at path with text, owner-only (0600) from the start, as
// the file holds the broker password: a new file is written beside it and
// renamed over it, so no reader sees half a file. 0 or -1 with errno set.
inline int iWriteConfigFile(const std::string& path, std::string_view text) {
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t k = ::write(fd, text.data() + done, text.size() - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(k);
    }
    ::fchmod(fd, 0600);
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// The bridge's connection counter (bdSeq) lives beside its configuration.
inline std::string sBdSeqPath(const std::string& sConfigPath) { return sConfigPath + ".bdseq"; }

// ---------------------------------------------------------------- PUBSTATS

struct PUBSTATS {
    uint32_t ulQoS0Msgs = 0;  // every publish and subscribe
    uint32_t ulQoS1Msgs = 0;
    uint32_t ulQoS2Msgs = 0;
    uint32_t ulRecvPubs = 0;
    uint32_t ulExpiredMsgs = 0;
    uint32_t ulTotalXmit = 0;
    uint32_t ulTotalRecv = 0;
    uint32_t ulLastXmit = 0;
    uint32_t ulLastRecv = 0;
    std::string sLastTxTopic;  // at most 127 characters
    std::string sLastRxTopic;

    static constexpr auto FIELDS = saltrune::fields(
        &PUBSTATS::ulQoS0Msgs, &PUBSTATS::ulQoS1Msgs, &PUBSTATS::ulQoS2Msgs, &PUBSTATS::ulRecvPubs,
        &PUBSTATS::ulExpiredMsgs, &PUBSTATS::ulTotalXmit, &PUBSTATS::ulTotalRecv, &PUBSTATS::ulLastXmit,
        &PUBSTATS::ulLastRecv, saltrune::text<128, 127>(&PUBSTATS::sLastTxTopic),
        saltrune::text<128, 127>(&PUBSTATS::sLastRxTopic));
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 292);

    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

// ---------------------------------------------------------------- queue payloads

inline constexpr int32_t SPB_HELLO_MAGIC = 201703;
inline constexpr size_t SPB_MIN_MESSAGE = 12;         // shorter receives are ignored
inline constexpr size_t SPB_STATUS_REPLY_LEN = 308;   // send length of the 602 reply
inline constexpr size_t SPB_STATUS_REPLY_PAYLOAD = SPB_STATUS_REPLY_LEN - MSG_LEN_BASE;
inline constexpr size_t SPB_PATH_MAX = 255;           // 601 paths fit the 256-byte file name
inline constexpr size_t SPB_FILE_PATH_MAX = MSG_PAYLOAD_MAX - 1;
inline constexpr size_t SPB_LOG_TEXT_MAX = 999;       // longer log messages are cut
inline constexpr size_t SPB_LOG_MESSAGE_MAX = 1000;   // what the bridge quotes before cutting
inline constexpr size_t SPB_HISTORICAL_LEN = uSendLen(8);
// A measurement file must fit one payload buffer.
inline constexpr size_t SPB_RECORD_FILE_MAX = 31024;

// A fresh message: type, command word, reply field, zeroed payload.
inline void vStartMessage(ModuleMessage& m, long type, uint32_t cmd, int32_t iReplyId) {
    m.lType = type;
    m.uCmd = cmd;
    m.iReplyId = iReplyId;
    std::memset(m.abData, 0, sizeof m.abData);
}

// Code of a command word without its flags.
constexpr uint32_t uSpbCode(uint32_t uCmd) { return uCmd & ~(MSG_REPLY | MSG_ERROR); }

// 600: stop (magic 201703 when the bridge was judged disconnected, 0 at module stop).
inline size_t uBuildShutdown(ModuleMessage& m, int32_t iValue) {
    vStartMessage(m, MT_SPB_REQUEST, CMD_SPB_SHUTDOWN, -1);
    m.writer().i32(iValue);
    return uSendLen(4);
}

// 601 and 0x8003: a path; 0 when it does not fit the payload.
inline size_t uBuildPath(ModuleMessage& m, uint32_t cmd, std::string_view path, int32_t iReplyId = -1) {
    vStartMessage(m, MT_SPB_REQUEST, cmd, iReplyId);
    if (path.size() > SPB_FILE_PATH_MAX) return 0;
    auto w = m.writer();
    if (!w.sCString(path)) return 0;
    return uSendLen(path.size() + 1);
}
// The path of a received 601 or 0x8003 (uLen as the receive gave it): the
// text up to the first NUL, or the end of what arrived. False when empty or
// longer than maxLen.
inline bool bParsePath(const ModuleMessage& m, size_t uLen, std::string& out, size_t maxLen) {
    const auto s = m.receivedSpan(uLen);
    const size_t n = ModuleMessage::uSent(uLen) < s.size() ? ModuleMessage::uSent(uLen) : s.size();
    const void* z = std::memchr(s.data(), 0, n);
    const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - s.data()) : n;
    if (len == 0 || len > maxLen) return false;
    out.assign(reinterpret_cast<const char*>(s.data()), len);
    return true;
}

// 602: the request, and its reply of 308 bytes (PUBSTATS, then 4 zero bytes).
inline size_t uBuildStatusRequest(ModuleMessage& m, int32_t iReplyId) {
    vStartMessage(m, MT_SPB_REQUEST, CMD_SPB_STATUS, iReplyId);
    return uSendLen(4);
}
inline size_t uBuildStatusReply(ModuleMessage& m, int32_t iOwnQid, const PUBSTATS& st) {
    m.uCmd |= MSG_REPLY;
    m.iReplyId = iOwnQid;
    std::memset(m.abData, 0, SPB_STATUS_REPLY_PAYLOAD);
    auto w = m.writer();
    st.bWrite(w);
    return SPB_STATUS_REPLY_LEN;
}
inline bool bParseStatusReply(const ModuleMessage& m, size_t uLen, PUBSTATS& st) {
    if ((m.uCmd & MSG_REPLY) == 0 || bRefused(m) || uSpbCode(m.uCmd) != CMD_SPB_STATUS) return false;
    auto r = m.received(uLen);
    if (ModuleMessage::uSent(uLen) < PUBSTATS::SIZE) return false;
    return st.bRead(r);
}

// 603: history search of one RTU.
struct SpbHistorical {
    uint16_t wChan = 0;
    uint16_t wRtu = 0;
    uint16_t wDays = 0;
    uint16_t wPace = 0;  // not read by the bridge

    static constexpr auto FIELDS =
        saltrune::fields(&SpbHistorical::wChan, &SpbHistorical::wRtu, &SpbHistorical::wDays, &SpbHistorical::wPace);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 8);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
// Store and forward sends it to its parent's type and counts a pad word
// behind the four (uPayload 12, send length 24); the rest is as above.
inline size_t uBuildHistorical(ModuleMessage& m, const SpbHistorical& h, int32_t iReplyId = -1,
                               long lType = MT_SPB_REQUEST, size_t uPayload = SpbHistorical::SIZE) {
    vStartMessage(m, lType, CMD_SPB_HISTORICAL, iReplyId);
    auto w = m.writer();
    h.bWrite(w);
    return uSendLen(uPayload);
}
inline bool bParseHistorical(const ModuleMessage& m, size_t uLen, SpbHistorical& h) {
    if (ModuleMessage::uSent(uLen) < SpbHistorical::SIZE) return false;
    auto r = m.received(uLen);
    return h.bRead(r);
}

// 599: the hello to the parent.
inline size_t uBuildHello(ModuleMessage& m, int32_t iOwnQid) {
    vStartMessage(m, MT_SPB_PARENT, CMD_SPB_HELLO, iOwnQid);
    m.writer().i32(SPB_HELLO_MAGIC);
    return uSendLen(4);
}
// The bridge's queue from a hello; false for anything else.
inline bool bParseHello(const ModuleMessage& m, size_t uLen, int32_t& iBridgeQid, int32_t& iValue) {
    if (uSpbCode(m.uCmd) != CMD_SPB_HELLO || ModuleMessage::uSent(uLen) < 4) return false;
    auto r = m.received(uLen);
    iValue = r.i32();
    iBridgeQid = m.iReplyId;
    return r.bOk();
}

// The log text as the bridge sends it: the message in double quotation
// marks, then " [ v1 : 0xv2 ]"; a message over 1000 characters is cut to 999.
inline std::string sLogText(std::string_view msg, int32_t v1, int32_t v2) {
    if (msg.size() > SPB_LOG_MESSAGE_MAX) msg = msg.substr(0, SPB_LOG_TEXT_MAX);
    char tail[48];
    std::snprintf(tail, sizeof tail, " [ %d : 0x%x ]", v1, static_cast<unsigned>(v2));
    std::string s;
    s.reserve(msg.size() + 2 + sizeof tail);
    s += '"';
    s.append(msg);
    s += '"';
    s += tail;
    return s;
}

// 597: a log line. The text may be any size up to what fits the payload.
inline size_t uBuildLog(ModuleMessage& m, int32_t iLevel, std::string_view text) {
    vStartMessage(m, MT_SPB_PARENT, CMD_SPB_LOG, -1);
    if (text.size() > MSG_PAYLOAD_MAX - 6) text = text.substr(0, MSG_PAYLOAD_MAX - 6);
    auto w = m.writer();
    w.i32(iLevel);
    w.sCString(text);
    return text.size() + 18;
}
inline bool bParseLog(const ModuleMessage& m, size_t uLen, int32_t& iLevel, std::string& text) {
    if (uSpbCode(m.uCmd) != CMD_SPB_LOG) return false;
    const size_t n = ModuleMessage::uSent(uLen);
    if (n < 4) return false;
    auto r = m.received(uLen);
    iLevel = r.i32();
    const auto s = m.receivedSpan(uLen).subspan(4, n - 4);
    const void* z = std::memchr(s.data(), 0, s.size());
    const size_t len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - s.data()) : s.size();
    text.assign(reinterpret_cast<const char*>(s.data()), len);
    return true;
}

// 598: a hex dump of 1 to 255 bytes (a count of 0 or less sends 1 byte, 256
// or more sends 255).
inline size_t uBuildHexDump(ModuleMessage& m, int32_t iLevel, std::span<const uint8_t> bytes) {
    vStartMessage(m, MT_SPB_PARENT, CMD_SPB_HEXDUMP, -1);
    size_t n = bytes.size();
    if (n < 1) n = 1;
    if (n > 255) n = 255;
    auto w = m.writer();
    w.i32(iLevel);
    w.u8(static_cast<uint8_t>(n));
    w.bBytes(bytes.data(), bytes.size() < n ? bytes.size() : n);  // a missing byte stays 0
    return n + 18;
}
inline bool bParseHexDump(const ModuleMessage& m, size_t uLen, int32_t& iLevel, std::vector<uint8_t>& bytes) {
    if (uSpbCode(m.uCmd) != CMD_SPB_HEXDUMP) return false;
    auto r = ByteReader(m.receivedSpan(uLen).data(), ModuleMessage::uSent(uLen));
    iLevel = r.i32();
    const size_t n = r.u8();
    if (!r.bOk() || n == 0) return false;
    const auto v = r.sView(n);
    if (!r.bOk()) return false;
    bytes.assign(v.begin(), v.end());
    return true;
}

}  // namespace saltrune::spb
