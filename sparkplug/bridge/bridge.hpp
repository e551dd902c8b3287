// SparkplugBridge: the Sparkplug B edge node process. One thread; it does not
// link the module runtime. Everything that leaves the process goes through
// BridgeIo, so the unit tests and the fuzz target drive the whole bridge with
// a fake of it.
//
// Seams between the bridge's parts (all in namespace spbridge):
//   bridge.hpp   this state, BridgeIo, the request/reply helper, the log
//                channel, publishing, topics (bridge_core.cpp)
//   births       publish_births, publish_node_birth, publish_device_birth,
//                publish_ddata_message, publish_record_message,
//                lGet_Next_Rbe_Reg, vMakeIgnitionTag (births.cpp)
//   process      start-up, main loop, own-queue dispatch, MQTT callbacks,
//                shutdown (process.cpp), the real BridgeIo (system_io.cpp)
//   inbound.hpp  my_message_callback: host state, NCMD, DCMD
//   history.hpp  wLookForCSVs, publish_arch_message, bOpenHistoryFile (601),
//                vLoadCsvTimes (the start-up time files)
// Waits for other processes go through lExchange (bounded, logged when it
// lapses). MQTT callbacks run only inside io.iMqttLoop(), which calls the
// vOn* functions below.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/files/tag_names.hpp"

namespace spbridge {

// Message types of the bridge's requests; each waits on its own type.
inline constexpr long MT_NODE = 1881;     // scan status, re-mark, typed RBE read
inline constexpr long MT_RBE_CHECK = 1887;
inline constexpr long MT_DCMD = 1823;     // type query and write of a device command
// Every wait for another process ends after this.
inline constexpr int REPLY_WAIT_MS = 6000;
// Start-up's wait for the connect and subscribe acknowledgements.
inline constexpr int SUBSCRIBE_WAIT_MS = 5000;
inline constexpr int SUBSCRIBE_NAP_MS = 10;
// Replies are read into the whole buffer; each reply's own limits are checked on its length.
inline constexpr size_t REPLY_LIMIT = MSG_TEXT_MAX;
inline constexpr size_t UTF_SEGMENT_BYTES = saltrune::dbm::RBE_UTF_SEGMENT_BYTES;
// Tag text of an RTU without tag file: no search matches it.
inline constexpr const char* NO_TAG_TEXT = "NONE_EMPTY_KAPUT_ZILCH";
// Main-loop pass counter value that asks for a stop.
inline constexpr int PASS_STOP = 99999;
// Buffer floor of device payloads.
inline constexpr size_t PAYLOAD_MIN_BUFFER = 31024;

// Log levels of the parent channel.
inline constexpr int LOG_ERROR = 3;
inline constexpr int LOG_STATUS = 4;
inline constexpr int LOG_DETAIL = 5;
inline constexpr int LOG_DUMP = 6;

// What the MQTT connection is opened with.
struct MqttConnectParams {
    std::string sClientId;
    bool bCleanSession = true;
    bool bLogin = false;  // ACCOUNT not "NULL"
    std::string sUser;
    std::string sPassword;
    std::string sWillTopic;
    std::vector<uint8_t> abWill;
    int iWillQos = 1;
    bool bWillRetain = false;
    std::string sHost;
    int iPort = 1883;
    int iKeepAlive = 60;
};

struct Bridge;

class BridgeIo {
public:
    virtual ~BridgeIo() = default;

    // MQTT (results are libmosquitto's MOSQ_ERR_* codes, 0 success).
    // Creates the client; false when it cannot (out of memory).
    virtual bool bMqttCreate(const MqttConnectParams& p) = 0;
    // Sets login and will and connects; 0 or an error code.
    virtual int iMqttConnect(const MqttConnectParams& p) = 0;
    virtual int iMqttPublish(const std::string& sTopic, std::span<const uint8_t> payload, int iQos, bool bRetain) = 0;
    virtual int iMqttSubscribe(const std::string& sTopic, int iQos, int* piMid) = 0;
    // One network call (time-out 0, one packet); the callbacks run inside it
    // through the vOn* functions with this bridge.
    virtual int iMqttLoop(Bridge& b) = 0;
    virtual void vMqttDestroy() = 0;

    // Queues. The own queue is created owner-only; its id or -1.
    virtual int32_t iCreateOwnQueue() = 0;
    virtual void vRemoveOwnQueue() = 0;
    // Sends len bytes after the type word; bWait waits for room. 0 or -1.
    virtual int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen, bool bWait) = 0;
    // One message of the type from the own queue; a waiting receive gives
    // up after iWaitMs (errno ETIMEDOUT). The length after the type word, or
    // -1 with errno set (ENOMSG for nothing on a no-wait receive, EINTR).
    virtual ssize_t lRecv(ModuleMessage& m, size_t uLimit, long lType, bool bNoWait, int iWaitMs) = 0;
    // A private shared-memory segment for one UTF-STRING read, its id or -1,
    // and its release after the read.
    virtual int32_t iUtfSegment(size_t uBytes) = 0;
    virtual void vReleaseUtfSegment() = 0;

    // Clock and pauses.
    virtual time_t tNow() = 0;
    virtual void vSleepMs(uint32_t uMs) = 0;
    // Local-time offset east of UTC in seconds and the daylight flag.
    virtual void vTimeZone(long& lOffset, int& iDst) = 0;
    virtual bool bLocalTime(time_t t, std::tm& out) = 0;

    // Files (absolute paths are placed under SALTRUNE_ROOT by the caller).
    // A whole file of at most uMax bytes; false when it cannot be read or is larger.
    virtual bool bReadFile(const std::string& sPath, std::string& sOut, size_t uMax) = 0;
    // Size and kind; false when it does not exist.
    virtual bool bStat(const std::string& sPath, off_t& size, bool& bRegular) = 0;
    // Replaces a whole file (through a temporary renamed into place). 0 or -1.
    virtual int iWriteFile(const std::string& sPath, std::string_view text, mode_t mode) = 0;
    // A stream for the history reader; null when it cannot be opened.
    virtual std::FILE* pOpen(const std::string& sPath, const char* sMode) = 0;
    // The resolved path (links and ".." followed); empty when it does not resolve.
    virtual std::string sRealPath(const std::string& sPath) = 0;

    // Standard output and error of the process (the supervisor discards them).
    virtual void vOut(std::string_view s) = 0;
    virtual void vErr(std::string_view s) = 0;

    // Signals caught since the last call (bit per SIG_* below), then cleared.
    virtual unsigned uTakeSignals() = 0;
};

inline constexpr unsigned SIG_INT = 1;   // SIGINT or SIGTERM
inline constexpr unsigned SIG_PIPE = 2;
inline constexpr unsigned SIG_CHLD = 4;
inline constexpr unsigned SIG_USR1 = 8;

// One RTU (Sparkplug device) of the bridge; the list holds N + 1, the last zero.
struct RTU_LIST {
    uint16_t uChan = 0;
    uint16_t uRtu = 0;
    std::string sChanName;  // for history file names, at most 15 characters
    bool bChanNameRead = false;
    std::string sRtuName;   // device id, at most 31 characters
    int32_t iDbmMSQID = 0;
    int32_t iScanMSQID = 0;
    int32_t iProtMSQID = 0;
    std::string pabTagNames = NO_TAG_TEXT;  // the tag file's whole text
    saltrune::TagNames tags;                // its names by address
    std::FILE* pCsvFile = nullptr;          // open history file
    std::string sCsvFile;                   // its path
    uint32_t ulLastCsvTime = 0;             // resume time of the history
    uint8_t fUseMSec = 0;                   // history file holds millisecond times
    uint32_t uUnfitValues = 0;              // history values cut to their metric type, this replay
    uint32_t lRtuAlive = 0;                 // 1 while the device is born
    uint32_t ulCsvDelay = 0;                // history start delay counter
    uint8_t bCsvDlyCnt = 0;                 // history pacing counter
};

struct Bridge {
    explicit Bridge(BridgeIo& io_) : io(io_) {}
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    BridgeIo& io;
    std::string sConfigPath;
    saltrune::spb::SparkplugBridgeConfig cfg;
    std::vector<RTU_LIST> rtus;  // N + 1 records
    size_t uNumRtus = 0;         // N
    bool bOnlyTagnames = false;  // ONLY_TAGNAMES after the tag files were read
    saltrune::spb::PUBSTATS stats;

    int32_t iOwnQid = -1;
    int iHostWait = -1000;      // W: host-state countdown (-1000 = not waiting)
    int iPass = 0;              // P: main-loop pass counter (PASS_STOP = stop)
    size_t uDevCursor = 0;      // D
    size_t uHistCursor = 0;     // H: next position (0..N)
    size_t uLastHist = 0;       // the RTU the history cursor took last
    bool bPublished = false;    // the current device step published
    bool bNoPause = false;      // a signal or Next Server: no 3 s pause at the end
    bool bStop = false;         // leave the main loop at the next check
    bool bNextServer = false;   // Next Server asked for: stop at the next queue poll
    bool bConnected = false;    // the connect callback reported success
    bool bConnackSeen = false;  // the connect callback ran, with success or not
    int iSubAcksDue = 0;        // subscriptions sent and not yet acknowledged
    uint64_t ullBdSeq = 0;      // this connection's bdSeq (NDEATH will and NBIRTH)
    bool bMqttCreated = false;
    bool bParentCongested = false;  // a log send lapsed: log lines wait no more until one goes
    std::string _sIA_Tag;       // vMakeIgnitionTag's result

    // Request and log buffers, taken at start (4060 bytes of message each).
    std::unique_ptr<ModuleMessage> pMsg = std::make_unique<ModuleMessage>();
    std::unique_ptr<ModuleMessage> pLogMsg = std::make_unique<ModuleMessage>();

    // "spBv1.0/G/<kind>/N" and "spBv1.0/G/<kind>/N/<device>".
    std::string sNodeTopic(std::string_view kind) const;
    std::string sDeviceTopic(std::string_view kind, size_t rtu) const;
};

// ---------------------------------------------------------------- log channel

// "message" [ v1 : 0xv2 ] to the parent (597), when there is one.
void vVxDiagLog(Bridge& b, int iLevel, std::string_view msg, int32_t v1 = 0, int32_t v2 = 0);
// Up to 255 bytes to the parent (598).
void vVxDiagHex(Bridge& b, int iLevel, const void* p, int iCount);
// Standard output / error, printf-style.
void vPrintf(Bridge& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vErrPrintf(Bridge& b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------- requests

// Sends m (uSendLen bytes, message type lType, own queue as reply field) to
// iQid and waits at most REPLY_WAIT_MS for the reply of that type, into m.
// Replies of the type left from an earlier lapsed wait are dropped first.
// Returns the reply length after the type word, or -1: errno EIO when the send
// failed (bSendFailed set), ETIMEDOUT (logged "... no answer within 6 s")
// or EINTR when a stop signal arrived.
ssize_t lExchange(Bridge& b, int32_t iQid, ModuleMessage& m, size_t uSendLen, long lType, const char* sWhat,
                  bool* pbSendFailed = nullptr);

// The RBE requests of one step on the client's collection, under lExchange's
// rules (a full queue waits, a late answer is cleared first, a stop signal
// ends the wait); any answer of the type is taken and judged by the caller.
class BridgeRbe {
public:
    explicit BridgeRbe(Bridge& b);
    saltrune::dbm::RbeCollection& rbe() { return rbe_; }
    // lExchange's result of a step: the answer's length, or -1 with errno
    // (EIO with *pbSendFailed for a send that failed or a UTF-STRING read
    // without a segment, ETIMEDOUT logged as sWhat's "no answer").
    ssize_t lResult(const saltrune::dbm::RbeStep& st, int32_t iQid, const char* sWhat, bool* pbSendFailed);

private:
    Bridge& b_;
    saltrune::dbm::IoPort<BridgeIo> port_;
    saltrune::Exchange x_;
    saltrune::dbm::IoSegments<BridgeIo> utf_;
    saltrune::dbm::RbeCollection rbe_;
};

// ---------------------------------------------------------------- publishing

// Publishes at QoS 0, not retained, and counts it in PUBSTATS. MOSQ result.
int iPublish(Bridge& b, const std::string& sTopic, std::span<const uint8_t> payload);
// Subscribes at QoS 0 and counts it (bSetLast: also last topic and time).
int iSubscribe(Bridge& b, const std::string& sTopic, bool bSetLast);
// A stop as CMD_SPB_SHUTDOWN makes it: the own queue removed, P = PASS_STOP.
void vRequestStop(Bridge& b);

// ---------------------------------------------------------------- births and data

void publish_births(Bridge& b);
void publish_node_birth(Bridge& b);
void publish_device_birth(Bridge& b, size_t rtu);
// True when it published a device birth, death or data message.
bool publish_ddata_message(Bridge& b, size_t rtu);
void publish_record_message(Bridge& b, size_t rtu, const std::string& sPath);
// The next pending point's address (its type into *piType), or -1.
int32_t lGet_Next_Rbe_Reg(Bridge& b, size_t rtu, int32_t* piType = nullptr);
// The host tag path of a tag name into b._sIA_Tag; sMakeIgnitionTag is the pure form.
void vMakeIgnitionTag(Bridge& b, std::string_view tag);
std::string sMakeIgnitionTag(std::string_view tag);
// The NDEATH payload (metric bdSeq) of this connection: a time stamp and no
// sequence number, which a death certificate does not carry.
std::vector<uint8_t> abDeathCertificate(uint64_t ullBdSeq);

// ---------------------------------------------------------------- process

// The whole program: exit status.
int iBridgeMain(int argc, char** argv, BridgeIo& io);
// Start-up steps 1 to 9; < 0 to go on with the main loop, else the exit status.
int iStartUp(Bridge& b, int argc, char** argv);
// Runs the MQTT loop until the broker has answered the connect and every
// subscription, at most SUBSCRIBE_WAIT_MS; false when that bound lapsed, the
// loop failed or a stop signal came.
bool bAwaitSubscriptions(Bridge& b);
void vMainLoop(Bridge& b);
int iShutdown(Bridge& b);
// One message taken from the own queue (uLen as the receive gave it).
void vDispatch(Bridge& b, ModuleMessage& m, size_t uLen);
// Host-state countdown.
void vHostStateCountdown(Bridge& b);
// Acts on signals the IO has caught; true when the bridge must stop.
bool bTakeSignals(Bridge& b);
// The connection counter: this connection's value, the next one stored.
uint64_t ullNextBdSeq(Bridge& b);

// MQTT callbacks, called from BridgeIo::iMqttLoop.
void vOnConnect(Bridge& b, int iResult);
void vOnSubscribe(Bridge& b, int iMid, std::span<const int> grantedQos);
void vOnLog(Bridge& b, std::string_view line);
void vOnMessage(Bridge& b, const char* sTopic, const uint8_t* payload, int iLen);

// The real IO of the program.
std::unique_ptr<BridgeIo> pMakeSystemIo();

}  // namespace spbridge
