// The store-and-forward module: keeps the changed points of a list of RTUs
// in daily CSV files while the process that delivers them to a host (a
// publisher, a server or a TCP port) is not connected, and has a delivery
// process replay them when it is back. Everything outside the process goes
// through the RBE publisher's PublisherIo and SnfExtraIo, so the tests and
// the fuzz target drive it with their own queues, clock and files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "publisher_io.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/clients/dbm_rbe.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/store_forward_config.hpp"
#include "saltrune/files/tag_names.hpp"
#include "saltrune/tcp_table.hpp"

namespace snf {

using rbepub::PublisherIo;

// Message types of the module's requests; each reply is awaited on its own.
inline constexpr long MT_READ_RBE = 1881;
inline constexpr long MT_CHECK_RBE = 1887;
using ::MT_CONTROL;  // the one of commands.hpp

// Every wait for another process ends after this (logged), so a stopped
// database or watched process never stops the cycle.
inline constexpr int REPLY_WAIT_MS = 6000;
inline constexpr uint32_t TICK_MS = 240;
inline constexpr uint32_t NO_RTU_NAP_MS = 99;
inline constexpr uint32_t PUT_BACK_PAUSE_MS = 10;
inline constexpr uint32_t HISTORICAL_SETTLE_MS = 1333;
inline constexpr int32_t RBE_READ_MAX = 250;
inline constexpr int LOG_LINES_PER_TICK = 64;
// Batches of one store at most: a database that keeps reporting new
// changes cannot hold the cycle.
inline constexpr int STORE_BATCHES_MAX = 64;
inline constexpr size_t CHANNELS = 16;
inline constexpr size_t CHAN_NAME_KEPT = 15;
inline constexpr size_t RTU_NAME_KEPT = 31;
inline constexpr size_t TAG_TEXT_MIN = 8;  // a tag file of 7 bytes or less names nothing
inline constexpr size_t TAG_FILE_MAX = 4u << 20;
inline constexpr uint32_t HOUR = 3600;
inline constexpr uint32_t START_BACKDATE = 9800;
inline constexpr uint32_t BACKDATE_ABOVE = 9999999;
inline constexpr int MBTCP_SLAVE_INSTANCES = 6;
inline constexpr size_t HCP_LINKS_OFFSET = 296;
inline constexpr size_t UTF_SEGMENT_BYTES = saltrune::dbm::RBE_UTF_SEGMENT_BYTES;

// Delivery techniques, run once when the watched process is back.
enum Delivery : uint16_t {
    DELIVER_NONE = 0,
    DELIVER_SPARKPLUG = 2,
    DELIVER_SCRIPT = 4,
    DELIVER_JSON_LEG0 = 5,
    DELIVER_JSON_PUB0 = 6,
    DELIVER_JSON_PUB1 = 7,
};

// What the Monitor text names.
enum class Watch {
    Nothing,     // "none": store every cycle, records delivered
    Port,        // "PORT": a TCP port of the kernel's table
    Process,     // a process of the table, asked with CMD_MOD_STAT
    MbTcpSlave,  // a name holding "MbTcpSlave": its first instance 1..6
    Off,         // a text holding "NONE": store nothing
    Unknown,     // any other name: logged each cycle
};

// How a watched process's CMD_MOD_STAT reply is judged.
enum class Judge {
    WordIs2,          // the first payload word is 2
    WordNotZero,      // the first payload word is not 0
    LinksAt296,       // the 32-bit word at payload offset 296 is 1 or more
    Answered,         // a request could be sent
};

struct WatchRule {
    Watch eWatch = Watch::Unknown;
    Judge eJudge = Judge::WordNotZero;
    std::string sFallback;  // looked up when the name itself is not registered
};
// The watched-process table: what the Monitor text means.
WatchRule xWatchRule(std::string_view sMonitor);
// The Monitor text of a field of uWidth bytes: a text that fills the field
// without its end is the one table name it begins ("SparkplugPublish" is
// "SparkplugPublisher0"); any other text stands as it is.
std::string sMonitorName(std::string_view sField, size_t uWidth);

// The end of a file the module goes on appending to: true when its last
// line is cut (a power loss during a write), so the next line must start
// with a line end or it would be glued to the cut one.
bool bTailNeedsLineEnd(std::string_view sTail);
inline constexpr size_t TAIL_READ = 512;

// What the programs do beyond PublisherIo: appending to files, folders and
// the kernel's TCP table, and the local calendar.
class SnfExtraIo {
public:
    virtual ~SnfExtraIo() = default;
    // A file opened for appending (created 0644 when missing): a handle or -1.
    virtual int iOpenAppend(const std::string& sPath) = 0;
    // Appends the text; 0 or -1.
    virtual int iAppend(int iHandle, std::string_view sText) = 0;
    virtual void vClose(int iHandle) = 0;
    // 0 when the folder exists afterwards, -1 otherwise.
    virtual int iMakeDir(const std::string& sPath) = 0;
    // The names in a folder, sorted; empty when it cannot be read.
    virtual std::vector<std::string> vListDir(const std::string& sDir) = 0;
    virtual int iUnlink(const std::string& sPath) = 0;
    // At most the last uMax bytes of a file; false when it cannot be read.
    virtual bool bReadTail(const std::string& sPath, size_t uMax, std::string& sOut) = 0;
    // Both TCP tables of the kernel; false when neither can be read.
    virtual bool bTcpTable(std::vector<saltrune::TcpEntry>& out) = 0;
    virtual std::tm tmLocal(time_t t) = 0;
};

struct SnfRtu {
    uint16_t uChan = 0;
    uint16_t uRtu = 0;
    std::string sName;  // from the RTU's protocol task
    // The channel's point database, looked up again after the channel
    // restarts its modules; the scan scheduler and task only serve the start.
    saltrune::QueueRef dbm;
    int32_t iScanQid = -1;
    int32_t iProtQid = -1;
    saltrune::TagNames tags;
    uint8_t bNewDayLatch = 0;
    uint8_t bConnected = 0;
    std::string sCurFile;    // empty until the first store
    uint32_t ulLastStore = 0;  // 0 until first needed
    uint8_t bLastDay = 0;      // day of month of the last store
    bool bDirMade = false;     // the folder exists (tried again until it does)
    bool bHeaderDue = false;   // a header line that could not be written yet
};

struct StartArgs {
    std::string sService;
    std::string sLogName;
};

class StoreAndForward {
public:
    StoreAndForward(PublisherIo& io, SnfExtraIo& extra, int32_t iOwnQid);

    // ---- start-up (startup.cpp)
    // The configuration body after the module header; 0, or -1 when it is
    // refused (logged).
    int iConfigure(std::span<const uint8_t> body);
    void vSetUp(const StartArgs& args);
    void vFindWatched();
    void vSetUpRtu(SnfRtu& r);
    void vFetchChannelName(uint16_t uChan);

    // ---- main loop (loop.cpp)
    // One tick; false once the process was ended.
    bool bTick();
    void vCycle();
    void vCycleStep(size_t i);
    void vPortStep(size_t i, bool bEstablished);
    void vLogChannel(const ModuleMessage& m, size_t uLen);
    void vDrainLogChannel();

    // ---- watched processes (watch.cpp)
    // 1 connected, 0 not connected, -1 no answer (logged), -2 nothing to ask.
    int iAskWatched(size_t i);
    bool bPortEstablished();
    int32_t iFindMbTcpSlave();

    // ---- storing (store.cpp)
    int32_t lStoreRbe(size_t i, int iDelivered);
    int32_t lGetNextRbeReg(SnfRtu& r, int32_t* piType);
    // The client's RBE collection over the module's waits.
    saltrune::dbm::RbeCollection xRbe(const char* sTag, int& iTaken);
    void vCheckNewDay(SnfRtu& r, uint32_t uNow);
    void vRotate(SnfRtu& r);
    void vAppendHeader(SnfRtu& r);
    std::string sDayPath(const SnfRtu& r, uint32_t uNow);
    std::string sFixedDirectory() const;

    // ---- delivery (delivery.cpp)
    void vAutoDelivery(size_t i, const std::string& sName);
    void vSendHistorical(size_t i, int32_t iQid);

    // ---- waits (wait.cpp)
    // Sends m (uLen) to iTo and waits for its reply on lType: a reply from
    // iTo with the request's code. Control requests met on type 4000 are
    // put back for the control thread. The reply's length, or -1 (send
    // failed: *pbSendFailed set; timed out or the queue is gone; logged).
    ssize_t lExchange(int32_t iTo, ModuleMessage& m, size_t uLen, long lType, const char* sTag,
                      bool* pbSendFailed = nullptr);
    // Whether a message met during the wait is the awaited reply (iTaken
    // counts them; past the limit the wait gives up).
    bool bAnswerFrom(const ModuleMessage& m, ssize_t n, int32_t iTo, uint32_t uCmd, long lType, const char* sTag,
                     int& iTaken);
    saltrune::AskOptions xAskOptions(long lType) const;
    // The exchange's outcome as lExchange returns it, logged.
    ssize_t lAnswerOrLog(ssize_t n, int32_t iTo, size_t uLen, const char* sTag, int iTaken, bool* pbSendFailed);

    // ---- control
    void vStop() { _fReconfigure.store(255); }
    bool bStopping() const { return _fReconfigure.load() != 0; }

    uint32_t uNowSeconds() const;
    std::string sPath(std::string_view sAbsolute) const;

    // ---- state, open to the tests
    PublisherIo& io;
    SnfExtraIo& extra;
    int32_t _iMyMSQID;
    std::string sService;
    StoreForwardRecord cfg;
    std::vector<SnfRtu> rtus;
    std::string asChanNames[CHANNELS];
    std::string sMonitor;
    WatchRule watch;
    int32_t iWatchedQid = -1;
    std::string sWatchedName;  // the name that answered the look-up
    bool bUseMs = false;       // Pace 0: a cycle every tick, millisecond times
    uint32_t uTicks = 0;
    std::unique_ptr<ModuleMessage> _pMsg;
    // The clients' requests go over the module's own io.
    saltrune::dbm::IoPort<PublisherIo> port_{io, _iMyMSQID};
    saltrune::Exchange x_{REPLY_WAIT_MS, &port_};
    saltrune::dbm::IoSegments<PublisherIo> utf_{io, UTF_SEGMENT_BYTES};
    std::atomic<uint8_t> _fReconfigure{0};
    // The main thread waits on type 4000: a reply the control thread meets
    // then is put back for it, else dropped.
    std::atomic<bool> bAwaitingControl{false};
    bool bEnded = false;

private:
    void vEndProcess(int iStatus);
};

}  // namespace snf
