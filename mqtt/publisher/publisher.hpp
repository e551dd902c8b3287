// The RBE publisher: carries the pending report-by-exception points of its
// RTUs from the channels' point databases to an MQTT client module, with
// gateway and RTU births and deaths, and carries host commands back into
// the unit. One body of code for MqttPublisher, MqttPublisherX and
// MqttPublisher2 (build_table.hpp); everything outside the process goes
// through PublisherIo.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "build_table.hpp"
#include "publisher_io.hpp"
#include "rbe_codec.hpp"
#include "client_gone.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/clients/rbe_update.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/diag_rate.hpp"

namespace rbepub {

// Message types of the module's requests; each reply is awaited on its own.
inline constexpr long MT_CTRL_RBE_HOST = 1878;
inline constexpr long MT_RBE_DATA = 1879;
inline constexpr long MT_NODE_STAT = 1880;
inline constexpr long MT_CTRL_RBE = 1881;
inline constexpr long MT_READ_RBE = 1882;
inline constexpr long MT_CHECK_RBE = 1883;
inline constexpr long MT_SYS_NUMBER = 1884;
inline constexpr long MT_QUE_STAT = 1885;
inline constexpr long MT_CONN_INFO = 1886;
inline constexpr long MT_SUB_SYS = 1887;
inline constexpr long MT_SUB_CMD = 1888;
inline constexpr long MT_UNSUB_ALL = 1889;
inline constexpr long MT_GATEWAY = 1874;
inline constexpr long MT_HOST_WRITE = 1877;
inline constexpr long MT_NEXT_HOST = 2047;
inline constexpr long MT_ANY_UP_TO_3000 = -3000;

inline constexpr int32_t RTU_STATUS_UNKNOWN = 7;
inline constexpr uint16_t DELAY_BIRTH_VISITS = 5;
inline constexpr int32_t RBE_HOLD = 0x40000001;
inline constexpr size_t CHANNEL_SLOTS = 20;
inline constexpr int CHANNELS_NAMED = 16;
inline constexpr size_t CHANNEL_NAME_KEPT = 83;
inline constexpr size_t RTU_NAME_KEPT = 20;
inline constexpr size_t STATE_TEXT_KEPT = 125;
inline constexpr size_t FILE_TOPIC_COPY = 275;
// Received host messages waiting for the main loop; past this the oldest goes.
inline constexpr size_t HOST_QUEUE_MAX = 64;
// A reply a peer never sends must not freeze the module.
inline constexpr int REPLY_WAIT_MS = 10000;
inline constexpr size_t UTF_SEGMENT_BYTES = saltrune::dbm::RBE_UTF_SEGMENT_BYTES;

struct RtuInfo {
    uint16_t uChannel = 0;
    uint16_t uRtu = 0;
    int32_t lLastStatus = RTU_STATUS_UNKNOWN;
    int32_t lNextRbe = 0;
    // The channel's point database and scan scheduler and the RTU's master,
    // looked up again after the channel restarts its modules.
    saltrune::QueueRef dbm, scan, task;
    // A channel that cannot be reached fails every visit of the RTU: its
    // lines are logged once, then as counts.
    saltrune::DiagRate scanLog{"MqttPublisher.noscan"};
    saltrune::DiagRate scanTalkLog{"MqttPublisher.scantalk"};
    saltrune::DiagRate statLog{"MqttPublisher.rtustat"};
    saltrune::DiagRate channelLog{"MqttPublisher.channel"};
    saltrune::DiagRate readLog{"MqttPublisher.rberead"};
    saltrune::DiagRate malformedLog{"MqttPublisher.rbereply"};
    std::string sName;
    float fSpikeThreshold = 0;
    float fSpikeLast = 0;
    int32_t lSpikeAddr = 0;
    int32_t lSpikeTag = 0;
    uint8_t bDelayBirth = 0;
    uint16_t uDelayCount = 0;
    uint8_t bPreventRbe = 0;
};

// The internal status record handed to Send_To_Rbe.
struct StatusRecord {
    uint16_t uUnit = 0;
    uint16_t uSeq = 0;
    uint16_t uKind = 0;  // 1 RBE data, 3 RTU status
    uint16_t uChannel = 0;
    uint16_t uRtu = 0;
    uint16_t uLength = 0;
    uint16_t uStatus = 0;                // kind 3
    std::span<const uint8_t> data;       // kind 1
};
inline constexpr uint16_t KIND_RBE = 1;
inline constexpr uint16_t KIND_STATUS = 3;

// The pending forced BIRTH or DEATH.
struct ForcedRecord {
    bool bPending = false;
    uint16_t uSeqWord = 0;
    uint16_t uChannel = 0;
    uint16_t uRtu = 0;
    uint16_t uStatus = 0;  // 0 BIRTH, 3 DEATH
    int iIndex = 0;
    int iSavedCursor = 0;
};

struct HostMessage {
    std::string sTopic;
    std::vector<uint8_t> payload;
};

// What the start-up takes from the command line.
struct StartArgs {
    std::string sService;  // second argument
    std::string sLogName;  // fourth argument
};

class RbePublisher {
public:
    // The status of an end nobody asked for: the root starts the module again.
    static constexpr int END_FAILED = 1;
    RbePublisher(const BuildInfo& b, PublisherIo& io, int32_t iOwnQid);

    // ---- start-up (startup.cpp)
    // Takes the configuration body (after the module header) and runs the
    // start-up; 0, or -1 after the process was ended through the IO.
    int iStart(const StartArgs& args, std::span<const uint8_t> body);
    // Instance number from the log name and the client queue name.
    static int32_t lInstanceOf(const std::string& sLogName);
    std::string sClientName() const;
    int iSubscribeAll();

    // ---- main loop (main_loop.cpp)
    // One pass; false once the process was ended through the IO.
    bool bPass();
    void vBirthSequence(uint16_t uConnects);

    // ---- reply wait (reply_wait.cpp)
    ssize_t lGeneralMsgRcv(int32_t iFromQid, long lType, const char* sTag, ModuleMessage& m, bool bNoWait);
    // One message met during a wait: true when it is the reply awaited
    // (from iFromQid, code uExpect or any); a request is served.
    bool bWaitMessage(ModuleMessage& m, ssize_t n, int32_t iFromQid, uint32_t uExpect, const char* sTag);
    // The client's RBE collection into m over the module's waits.
    saltrune::dbm::RbeCollection xRbe(ModuleMessage& m, const char* sTag);
    // True when a step of it brought an answer; a failed wait logged.
    // False for a failed step; a queue found gone is forgotten in r.
    bool bRbeAnswered(const saltrune::dbm::RbeStep& st, const char* sTag, RtuInfo& r);
    // One request that arrived during a wait.
    void vTakeRequest(ModuleMessage& m, size_t uLen, const char* sTag);
    void vQueueHostMessage(const ModuleMessage& m, size_t uLen, const char* sTag);
    void vRbeUpdate(const ModuleMessage& m, size_t uLen, const char* sTag);
    // A BIRTH or DEATH request becomes the pending forced record.
    void vForceUpdate(const saltrune::RbeUpdateRequest& q, const char* sTag);

    // ---- per-RTU step (rtu_step.cpp)
    int Send_Rbe(int iIndex);
    int Set_Rbe_Flags(int iChannel, long lType = MT_CTRL_RBE);
    // CMD_CTRL_RBE for one RTU whose database queue is known; 0 or -1.
    int iCtrlRbe(RtuInfo& r, long lType, const char* sTag);
    int Check_Rbe_Data(RtuInfo& r, saltrune::dbm::RbeCheckRequest& q);
    int Get_Rbe_Data(RtuInfo& r, const saltrune::dbm::RbeReadRequest& q, bool bUtf);
    int32_t Get_Rtu_Stat(RtuInfo& r);
    int Fetch_Rtu_Name(RtuInfo& r, const char* sTag);
    int Send_Hcp_Stat(RtuInfo& r, int32_t lStatus);
    int32_t Get_Unit_Number();
    void vReadSpikeFile(RtuInfo& r);

    // ---- publishing (publish.cpp)
    int Send_To_Rbe(int iLength, const StatusRecord& rec);
    void vSaltruneBirthEcho(const char* sWord);

    // ---- host commands (host_cmds.cpp)
    void vHandleSysCmd(std::string sTopic, std::span<const uint8_t> payload);
    void vStateHost(const std::string& sTopic, std::span<const uint8_t> payload);
    void vSystemCommand(std::string sTopic, std::span<const uint8_t> payload);
    void vHostWrite(std::string sTopic, std::span<const uint8_t> payload);
    void vHostFile(std::string sTopic, std::span<const uint8_t> payload);
    void vHostClock(std::span<const uint8_t> payload);
    void vFullUpdate();
    // The RTU a host topic names, or null (logged).
    RtuInfo* pHostRtu(std::string& sTopic);
    void vMarkAllUnknown(bool bClearPrevent);

    // ---- tag files (tag_files.cpp)
    int wPublishTagName(int iIndex, int iChannel, int iRtu);

    // ---- control (control.cpp)
    // The CMD_MOD_STAT word: the client's link state byte.
    int32_t lLinkState() const { return _fMQttConnected.load(); }
    // The text of the debug file.
    std::string sDebugTable() const;
    void vWriteDebugFile();
    void vStop() { _fTerminate.store(255); }
    bool bStopping() const { return _fTerminate.load() != 0; }

    // ---- state, open to the tests
    const BuildInfo& b;
    PublisherIo& io;
    int32_t _iMyMSQID;
    // The clients' requests go over the module's own io.
    saltrune::dbm::IoPort<PublisherIo> port_{io, _iMyMSQID};
    saltrune::Exchange x_{REPLY_WAIT_MS, &port_};
    saltrune::dbm::IoSegments<PublisherIo> utf_{io, UTF_SEGMENT_BYTES};
    saltrune::MqttRbeHeader head;
    rbe::TopicSet topics;
    rbe::RbeLimits limits;
    uint32_t uFlags = 0;
    uint32_t _iField = 0;  // the RBE class
    uint32_t uSysMode = 0, uCmdMode = 0, uFileMode = 0;
    bool bStateSupervision = false;
    bool bAllData = false;
    int32_t _lInstance = 0;
    std::string sService;
    std::vector<RtuInfo> rtus;
    std::array<std::string, CHANNEL_SLOTS> asChanName;
    int _lRtuIndex = 0;

    int32_t iMQPUBmsq = -1;
    std::unique_ptr<ModuleMessage, void (*)(ModuleMessage*)> _pMqMsg;
    std::unique_ptr<ModuleMessage, void (*)(ModuleMessage*)> _pMsg;
    saltrune::MqttConnInfo _xBrokerInfo;
    std::atomic<int32_t> _fMQttConnected{0};
    uint16_t _uLastConnects = 0;
    bool bFirstPass = true;
    uint32_t _ulMqRbeSeq = 0;
    uint16_t _uSeq = 0;
    uint8_t _fDontResetSeq = 0;
    uint8_t _fUsePacing = 1;
    uint32_t _lEchoTimer = 0;
    uint8_t _fMQttSystemCmd = 0;
    int32_t _lRbeAfterEcho = 0;
    std::string _sStateHostName;
    std::string _sLastState = "UNKNOWN";
    uint8_t _fStateState = 0;
    int32_t _lSendTagNames = 0;
    int _lNextTagName = 0;
    ForcedRecord _auKalCMDBUF;
    // BIRTH and DEATH requests that came while one was pending, in their
    // order (each with its wait's tag): a BIRTH behind a DEATH of the same
    // RTU must not go out before it.
    std::deque<std::pair<saltrune::RbeUpdateRequest, const char*>> heldUpdates;
    bool bQueTooDeep = false;
    bool bFirstDepth = false;
    std::deque<HostMessage> hostQueue;
    std::atomic<uint8_t> _fTerminate{0};
    bool bBuffersFreed = false;
    bool bEnded = false;  // the process was ended through the IO
    // The client's queue was found removed: a stop, unless none follows.
    mqtt::ClientGone clientGone;

    // Gateway address and path from a CMD_RBE_UPDATE -1.
    std::array<uint8_t, 4> abPathAddress = {};
    std::array<char, 16> acPath = {};

    int32_t lUnitNumber = -1;
    bool bUnitAsked = false;
    size_t lLastReadLen = 0;
    int32_t iRootQid = -1;
    int iClockSettings = 10;
    uint32_t _lOpcRelaxRbe = 0;
    uint32_t _lOpcEndDelay = 0;

private:
    bool bClientSend(ModuleMessage& m, size_t uLen);
    void vSendErrorLog();
    // True (noted, logged once) when err says the client's queue is gone.
    bool bNoteClientGone(int err);
    void vAwaitStopWithoutClient();
    rbe::RtuRef xRef(const RtuInfo& r) const;
    std::vector<rbe::RtuRef> vRefs() const;
    rbe::ChannelNames xNames() const;
    const std::string& sChannelName(uint16_t uChannel) const;
    void vRelaxTop();
    void vRelaxEnd();
    void vEndProcess(int iStatus);
    void vRunPublishStep();
    // The pending forced BIRTH or DEATH published, the next held one made pending.
    void vForcedRecord();
    void vSendForced(ForcedRecord& f);
};

}  // namespace rbepub
