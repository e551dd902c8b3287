// The JSON publisher: carries the point data of a white list of RTUs to a
// cloud or SCADA host as JSON documents through one MQTT client instance,
// with gateway birth and retained state documents, and takes the host's
// writes and system commands back into the unit. Everything outside the
// process goes through the RBE publisher's PublisherIo and JsonExtraIo.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "json_docs.hpp"
#include "publisher.hpp"
#include "publisher_io.hpp"
#include "client_gone.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/files/json_publisher_config.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"

namespace jsonpub {

using rbepub::PublisherIo;
using rbepub::UTF_SEGMENT_BYTES;

class JsonPublisher;

// The publisher's io as the exchanges' port. Clearing a late answer keeps
// what it meets on the way: deliveries for the main loop, requests put back.
class JsonPort : public saltrune::dbm::IoPort<PublisherIo> {
public:
    explicit JsonPort(JsonPublisher& p);
    void vDrop(int iQid, long lType) override;

private:
    JsonPublisher& p_;
};

// Message types of the module's requests; each reply is awaited on its own.
inline constexpr long MT_QUE_STAT = 1861;
inline constexpr long MT_CONN_INFO = 1886;
inline constexpr long MT_NEXT_HOST = 1911;
inline constexpr long MT_PUBLISH = 1997;
inline constexpr long MT_SUBSCRIBE = 2000;
using ::MT_CONTROL;  // the one of commands.hpp
inline constexpr long MT_ANY_UP_TO_3000 = -3000;

// A reply a peer never sends must not freeze the module.
inline constexpr int REPLY_WAIT_MS = 5000;
inline constexpr int16_t STATUS_UNKNOWN = 7;
inline constexpr size_t CHANNELS = 16;
inline constexpr size_t CHAN_NAME_KEPT = 15;
inline constexpr size_t RTU_NAME_KEPT = 31;
inline constexpr size_t TOPIC_MAX = 256;
inline constexpr size_t NODE_TOPIC_MAX = 199;
inline constexpr size_t TOPIC_BYTES_MAX = 150000;
inline constexpr int QUE_STAT_BUSY = 999;

enum JsonTopicType : uint8_t {
    RBE_DATA_PUB = 0,
    RTU_JSON_SUB = 1,
    GATE_DATA_PUB = 2,
    GATE_CMD_SUB = 3,
    GATE_STATE_PUB = 4,
    HOST_STATE_SUB = 5,
    HISTORICAL_PUB = 6,
    DEVICE_MANAGE_SUB = 7,
    CMD_TRAP_PUB = 8,
    RTDB_JSON_SUB = 9,
    EXTRA_SUB = 11,
};
inline bool bPublishType(uint8_t t) { return t == 0 || t == 2 || t == 4 || t == 6 || t == 8; }

// What the programs do beyond PublisherIo: a program whose output goes to
// a file, and the names in a folder.
class JsonExtraIo {
public:
    virtual ~JsonExtraIo() = default;
    // Runs argv with its standard output into sOutPath: exit status or -1.
    virtual int iRunToFile(const std::vector<std::string>& argv, const std::string& sOutPath) = 0;
    // The names in a folder, sorted; empty when it cannot be read.
    virtual std::vector<std::string> vListDir(const std::string& sDir) = 0;
};

struct JsonRtuEntry {
    uint16_t uChan = 0;
    uint16_t uRtu = 0;
    std::string sChanName;
    std::string sRtuName;
    // The channel's point database and scan scheduler and the RTU's task,
    // looked up again after the channel restarts its modules.
    saltrune::QueueRef dbm, scan, prot;
    int16_t wLastStatus = STATUS_UNKNOWN;
    std::string sTagNames;  // empty: no tag file
    std::string sFileName;
    jsondocs::HistoryState hist;  // the replay: file, marker time, sequence
    uint8_t fBirthPending = 1;
    uint16_t wBirthDelay = 1;
};

struct SubTopicNode {
    std::string sTopic;
    uint8_t uType = 0;
    int iRtu = -1;  // -1: no RTU
};

// The result of matching a received topic.
struct TopicMatch {
    bool bFound = false;
    uint8_t uType = 0;
    int iRtu = 0;
    int16_t wPlus = 15;
    int iPosition = -1;
};

struct StartArgs {
    std::string sService;  // "JsonPublisher%d" or "JSON_Leg%d"
    std::string sLogName;
};

class JsonPublisher {
public:
    JsonPublisher(PublisherIo& io, JsonExtraIo& extra, int32_t iOwnQid);

    // ---- start-up (startup.cpp)
    // The configuration body after the module header; 0, or -1 when the
    // process was ended through the IO.
    int iStart(const StartArgs& args, std::span<const uint8_t> body);
    static bool bParseService(const std::string& sService, int32_t& iInstance, bool& bLegacy);
    std::string sClientName() const;
    std::string sClientConfigPath() const;
    void vReadGatewayName();
    void vBuildRtuTable();
    void vPrepareTopics();
    void vSubscribeEntry(size_t iEntry);
    void vReorderTopics();
    void vBuildSubscriptionList();
    void vWriteSubscriptionListing();
    void vWriteDevManScript();

    // ---- main loop (loop.cpp)
    // One turn; false once the process was ended.
    bool bTurn();
    void vPublishCycle();
    void vServe(ModuleMessage& m, size_t uLen);
    void vResendAll();
    void vHistoric(const ModuleMessage& m, size_t uLen);
    void vHistorical(const ModuleMessage& m, size_t uLen);
    void vRbeUpdate(const ModuleMessage& m, size_t uLen);
    int32_t lQueStat();
    void vNextHost();
    void vSetRbeFlagsAll();

    // ---- client exchanges (client.cpp)
    // The reply of one request: sends m (uLen) to iTo and waits on lType for
    // a reply from iTo with the request's command, within REPLY_WAIT_MS.
    // Deliveries met meanwhile are kept for the main loop, control requests
    // handed back. The reply's length, or -1 (send failed, timed out or the
    // process ended).
    ssize_t lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag);
    // The same to a queue kept by name: a queue found gone is forgotten.
    ssize_t lExchange(saltrune::QueueRef& q, ModuleMessage& m, size_t uLen, long lType, const char* sTag);
    // After a failed exchange with q: forgets it when it is gone.
    void vLost(saltrune::QueueRef& q);
    // The report-by-exception requests over the same exchange and rule.
    saltrune::dbm::RbeCollection xRbe(ModuleMessage& m, const char* sTag);
    // A message met during a wait that is not its answer: kept, put back
    // or passed over; true when it is the answer from iFrom to uCmd.
    bool bTakeWaitMessage(const ModuleMessage& m, ssize_t n, int32_t iFrom, uint32_t uCmd, long lType,
                          const char* sTag);
    // Keeps a delivery for the main loop.
    void vKeep(const ModuleMessage& m, size_t uLen);
    // Puts back the requests held during a wait.
    void vPutBackHeld();
    // Publishes a document: inline when it fits one message, else from its file.
    int iPublish(const std::string& sTopic, const std::string& sDoc, const std::string& sFile, uint8_t bRetain);

    // ---- received data and system commands (receive.cpp)
    void vSubData(ModuleMessage& m, size_t uLen);
    TopicMatch xMatch(const std::string& sTopic);
    void vSystemCommand(const std::string& sPayload);
    void vSetClock(const std::string& sPayload, size_t uAfter);
    void vRequestReset(const char* sWord);

    // ---- RBE documents, history and writes (rbe_step.cpp)
    int32_t lSendRbe();
    int Set_Rbe_Flags(int iChannel);
    // false, logged, when an RBE request had no answer.
    bool bRbeAnswered(const saltrune::dbm::RbeStep& st, saltrune::QueueRef& from, const char* sTag);
    // The next pending point's address (its type into *piType), or -1.
    int32_t lGet_Next_Rbe_Reg(int32_t* piType = nullptr);
    uint16_t wGetRtdbType(int iRtu, int32_t lAddress);
    int iSendDocument(const std::string& sTopic, const std::string& sDoc, const std::string& sFile);
    void publish_arch_message(int iRtu);
    void vProcessJson(const std::string& sPayload, int iRtu, int16_t wPlus, uint8_t uType);
    int32_t lProcessWriteCmd(const ModuleMessage& m, size_t uLen);
    std::string sRbeTopic(const JsonRtuEntry& e) const;
    // Sends to a task or database queue unless it is full; false when dropped.
    bool bSendBounded(int32_t iQid, ModuleMessage& m, size_t uLen);

    // ---- gateway birth and state (birth.cpp)
    std::string sGateBirth();
    int32_t lSendGateBirth();
    int32_t lSendGateState();
    static std::string sStateDocument();

    // ---- control
    void vStop() { _fReconfigure.store(255); }
    bool bStopping() const { return _fReconfigure.load() != 0; }

    // ---- state, open to the tests
    PublisherIo& io;
    JsonExtraIo& extra;
    int32_t _iMyMSQID;
    std::string sService;
    std::string sLogName;
    bool bLegacy = false;
    JsonPublisherConfig cfg;
    std::vector<JsonTopicEntry> topics;  // the prepared (and reordered) table
    std::vector<JsonRtuEntry> _axRtuList;
    std::string _asChanNames[CHANNELS];
    std::string _sLongGateway;
    std::string _sSerialNumber;
    int32_t _iMyInstance = 0;
    int32_t _lProcessMSQID = -3;
    std::unique_ptr<ModuleMessage> _pMqMsg;
    std::unique_ptr<ModuleMessage> _pMsg;
    int iGateDataPub = -1;   // index into topics
    int iGateStatePub = -1;
    saltrune::MqttConnInfo _xBrokerInfo;
    uint16_t _uPrevConnects = 0;
    uint8_t _fPrevConnStat = 0;
    bool bConnectedOnce = false;  // the first connection is the start's, not news
    uint8_t _fResendAllData = 1;
    uint8_t _fSendAllAtOnce = 0;
    int16_t _fSentGatewayBirth = 0;
    int32_t _lNextRtu = 0;
    uint32_t _uLimitOfRBEs = 0;
    int32_t _fRBE_Sent = 0;
    uint8_t _fSentToMQtt = 0;
    uint32_t _uSeqNum = 0;
    uint8_t _fNeedState = 0;
    uint8_t _fGotState = 0;
    int32_t _lWait4StateElapse = 0;
    int32_t _lWait4StateLimit = 60;
    uint32_t uPacingCount = 0;
    uint32_t uStartTurns = 0;
    std::vector<SubTopicNode> nodes;
    std::vector<std::string> asRcvTopicTokens;
    std::deque<std::vector<uint8_t>> kept;  // deliveries met during waits (bytes after the type)
    std::atomic<uint8_t> _fReconfigure{0};
    bool bEnded = false;
    // The client's queue was found removed: a stop, unless none follows.
    mqtt::ClientGone clientGone;
    JsonPort port_{*this};
    saltrune::Exchange x_{REPLY_WAIT_MS, &port_};
    saltrune::dbm::IoSegments<PublisherIo> utf_{io, UTF_SEGMENT_BYTES};
    std::vector<std::vector<uint8_t>> held;  // requests met during a wait, put back after it

private:
    void vEndProcess(int iStatus);
    void vAwaitStopWithoutClient();
    std::string sPath(const char* sAbsolute) const;
    bool bSendOwn(ModuleMessage& m, size_t uLen);
};


}  // namespace jsonpub
