// The Sparkplug publisher module (SparkplugPublisher0): turns its compiled
// configuration into the Sparkplug bridge's text configuration, runs the
// bridge as its child process, logs what the bridge reports, relays other
// modules' history and measurement files to it, answers status requests
// with the bridge's statistics, watches the broker connection and, after a
// failed check and a back-off, restarts the bridge with the next broker.
//
// Everything outside the process goes through the RBE publishers'
// PublisherIo (queues, names, clock, sleeps, files) and BridgeIo (the child,
// the kernel's TCP table, the resolver), so tests and the fuzz target drive
// the module with their own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "publisher_io.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/client_id.hpp"
#include "saltrune/message.hpp"
#include "saltrune/clients/spb_bridge.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/tcp_table.hpp"

namespace spbpub {

using rbepub::PublisherIo;

using ::MT_CONTROL;  // the one of commands.hpp
inline constexpr long MT_ANY_UP_TO_3000 = -3000;

inline constexpr uint32_t TICK_MS = 250;
inline constexpr uint32_t BRIDGE_START_TICK = 24;  // the first bridge starts on this tick
inline constexpr uint32_t START_TICKS = 91;        // queue and hand-overs served after these
inline constexpr uint32_t BRIDGE_SETTLE_MS = 999;  // between the start and the first look at it
inline constexpr uint32_t STOP_SETTLE_MS = 300;    // between the shutdown request and SIGINT
inline constexpr uint32_t KILL_REAP_MS = 1000;     // a SIGKILLed bridge is reaped within this
// Every wait for another process is bounded.
inline constexpr int PEER_WAIT_MS = 6000;
inline constexpr int NAME_TRIES = 5;
inline constexpr uint32_t NAME_RETRY_MS = 250;
inline constexpr uint32_t STRAY_PAUSE_MS = 10;
// The statistics hand-over: the main loop polls the bridge 20 x 100 ms, the
// control thread the main loop 101 x 10 ms.
inline constexpr int STATS_POLLS = 20;
inline constexpr uint32_t STATS_POLL_MS = 100;
inline constexpr int HANDOVER_POLLS = 101;
inline constexpr uint32_t HANDOVER_POLL_MS = 10;
inline constexpr size_t STATS_REPLY_MIN = 6;
inline constexpr size_t MOD_STAT_PAYLOAD = 308;
inline constexpr size_t MOD_STAT_FALLBACK_PAYLOAD = 304;
inline constexpr size_t CONN_INFO_PAYLOAD = 36;
inline constexpr uint32_t CONN_INFO_KEEPALIVE_WORD = 600;
inline constexpr int TOO_MANY_SOCKETS = 40;
inline constexpr size_t RTU_NAME_KEPT = 31;
inline constexpr size_t MESSAGES_PER_TICK = 1000;
inline constexpr int32_t SHUTDOWN_DISCONNECTED = 201703;
inline constexpr size_t CONFIG_FILE_MAX = 1u << 22;
inline constexpr uint32_t QUEUE_CHECK_TICKS = 4;  // the channels' queues checked once a second

inline constexpr const char* BRIDGE_PROGRAM = "SparkplugBridge";
inline constexpr const char* HOSTNAME_FILE = "/tmp/saltrune/hostname";
inline constexpr const char* PID_FILE = "/tmp/saltrune/RbePID.txt";
inline constexpr const char* BROKER_FILE = "/tmp/saltrune/Broker.txt";
inline constexpr const char* RESULT_FILE = "/tmp/saltrune/Result.txt";
inline constexpr const char* KILLALL_FILE = "/tmp/saltrune/KILLALL.txt";
inline constexpr const char* PROBLEM_FILE = "/home/saltrune/Problem.txt";
inline constexpr const char* ZOMBIE_FILE = "/home/saltrune/Zombie.log";
inline constexpr const char* RESET_FILE = "/home/saltrune/reset";

// The statistics hand-over between the control thread and the main loop.
enum StatsState : uint8_t {
    STATS_IDLE = 0,
    STATS_PENDING = 1,    // control thread: a connected status request waits
    STATS_IN_WORK = 9,    // main loop: asking the bridge
    STATS_READY = 19,     // main loop: the statistics are there to take
    STATS_FINISHED = 20,  // control thread: answered; the main loop runs a check
};

// What the connection check found.
enum class CheckResult {
    Connected,
    SocketFailed,   // the broker's address is known, no established socket to it
    PingFailed,     // the broker's name does not resolve, no established socket on the port
    BridgeMissing,  // no bridge process
};
const char* sCheckText(CheckResult r);

// The bridge process and the machine's network state.
class BridgeIo {
public:
    virtual ~BridgeIo() = default;
    // Starts the program (a path) with argv, its output discarded; the pid,
    // or -1 with errno set. The child ends with this process.
    virtual pid_t iStartChild(const std::string& sProgram, const std::vector<std::string>& argv) = 0;
    // The path of the bridge program to start, or "" when there is none.
    virtual std::string sFindProgram(const std::string& sName) = 0;
    virtual int iSignal(pid_t pid, int iSig) = 0;
    // Children that have ended since the last call, reaped: pid and wait status.
    virtual std::vector<std::pair<pid_t, int>> vReapEnded() = 0;
    // The queue a process left behind when it was killed outright.
    virtual void vRemoveQueueOf(pid_t pid) = 0;
    // The key of a queue (a module's or the bridge's own is its pid), or -1.
    virtual long lQueueKey(int32_t iQid) = 0;
    // The argument vector of a running process; false when there is none.
    virtual bool bCommandLine(pid_t pid, std::vector<std::string>& argv) = 0;
    virtual bool bTcpTables(std::vector<saltrune::TcpEntry>& out) = 0;
    // The socket inodes a process holds; false when they cannot be read.
    virtual bool bSocketsOf(pid_t pid, std::vector<uint64_t>& out) = 0;
    virtual bool bResolve(const std::string& sHost, std::vector<saltrune::IpAddr>& out) = 0;
    virtual std::string sHostName() = 0;
    // A clock that never goes back, in milliseconds.
    virtual uint64_t ulMonoMs() = 0;
    virtual int iRemoveFile(const std::string& sPath) = 0;
    virtual int iAppendFile(const std::string& sPath, const std::string& sText) = 0;
};

struct SpbRtu {
    uint16_t uChan = 0;
    uint16_t uRtu = 0;
    std::string sChanName;
    std::string sRtuName;
    // The channel's point database and scan scheduler and the RTU's task,
    // handed to the bridge; looked up again after the channel restarts.
    saltrune::QueueRef dbm, scan, prot;
};

struct StartArgs {
    std::string sService;  // "SparkplugPublisher0"
    std::string sLogName;
};

class SparkplugPublisher {
public:
    SparkplugPublisher(PublisherIo& io, BridgeIo& bio, int32_t iOwnQid);

    // ---- start-up (startup.cpp)
    // The whole configuration file (header included); 0, or -1 when the
    // record cannot be read.
    int iReadConfig(std::span<const uint8_t> file);
    void vLookUpRtus();
    // The RTU task's name for an RTU; "" when it gives none in time.
    std::string sAskRtuName(const SpbRtu& r);
    void vWriteHostNameFile();
    void vStopLeftOverBridge();
    int iStart(const StartArgs& args, std::span<const uint8_t> file);

    // ---- the bridge's configuration (bridge_config.cpp)
    std::string sConfigText(size_t uBroker);
    // Writes SparkplugBridge.txt with the next broker; bAdvance moves the
    // next-broker index on (every write before a bridge starts). 0 or -1.
    int iWriteConfigStrings(bool bAdvance);
    std::string sNodeName();
    std::string sClientId();
    size_t uBrokerCount() const { return cfg.brokers.size(); }
    // The broker in use: the one of the last write.
    int iBrokerInUse() const { return _iBrokerInUse.load(); }

    // ---- the child (bridge_child.cpp)
    void vStartBridge(bool bRestart);
    // The bridge was given the channels' queues: when one is gone (its
    // channel restarted its modules) they are looked up again, and once every
    // RTU's are found the bridge is restarted with them.
    void vFollowChannelQueues();
    // SIGKILL and reap (the start of a new one); SIGINT (a stop).
    void vKillBridge();
    void vInterruptBridge();
    void vReap();
    bool bBridgeRunning() const { return _iBridgePid > 0; }
    std::string sConfigPath() const;

    // ---- main loop (loop.cpp)
    // One tick; false once the process has ended.
    bool bTick();
    void vServeQueue();
    // One message of the main queue; false ends this tick's reading.
    bool bServe(ModuleMessage& m, size_t uLen);
    void vLogFromBridge(const ModuleMessage& m, size_t uLen);
    void vHexFromBridge(const ModuleMessage& m, size_t uLen);
    void vHello(const ModuleMessage& m, size_t uLen);
    void vRelay(ModuleMessage& m, size_t uLen);
    void vNextHost(ModuleMessage& m, size_t uLen);
    void vConnInfo(ModuleMessage& m, size_t uLen);
    void vCountCheck();
    void vStopAtEnd();

    // ---- connection check and back-off (check.cpp)
    CheckResult eProbe();
    void vWriteProbeFiles(const std::vector<saltrune::IpAddr>& addrs, bool bResolved);
    void vTooManySockets(int iCount);
    void vConnectionCheck();
    void vBackOff();

    // ---- statistics hand-over (stats.cpp)
    // Main loop: a pending request is fetched from the bridge and made ready;
    // then the wait for the control thread to take it.
    void vFetchStats();
    void vAwaitStatsTaken();
    // Control thread: CMD_MOD_STAT; the payload and the send length.
    size_t uModStat(ModuleMessage* m);
    void vRequestStats();
    bool bStatsReady() const { return _bStats.load() == STATS_READY; }
    size_t uFinishModStat(ModuleMessage* m);
    size_t uWriteModStat(ModuleMessage* m, const saltrune::spb::PUBSTATS* p) const;

    // ---- stop
    void vStop() { _fReconfigure.store(255); }
    bool bStopping() const { return _fReconfigure.load() != 0; }
    // A stop signal's flag (SIGINT, SIGTERM, SIGQUIT): the loop ends the module.
    std::atomic<int>* pSignalStop = nullptr;
    std::atomic<int>* pSignalPipe = nullptr;

    // ---- state, open to the tests
    PublisherIo& io;
    BridgeIo& bio;
    int32_t _iMyMSQID;
    std::string sService = "SparkplugPublisher0";
    SparkplugRbeConfig cfg;
    std::vector<SpbRtu> rtus;
    saltrune::ClientIdSources clientIdSources;
    std::string sBridgeProgram = BRIDGE_PROGRAM;

    std::atomic<int> _iNextBroker{0};
    std::atomic<int> _iBrokerInUse{0};
    std::atomic<uint32_t> _uConfigWrites{0};
    std::atomic<int32_t> _iBridgeQid{-1};
    std::atomic<uint8_t> _fConnected{0};
    std::atomic<uint8_t> _bStats{STATS_IDLE};
    std::atomic<bool> _bControlWaiting{false};
    std::atomic<uint8_t> _fReconfigure{0};
    std::string sCurrentBroker;
    pid_t _iBridgePid = 0;
    bool bRestartWaiting = false;
    uint64_t ulRestartAtMs = 0;
    uint32_t uTick = 0;
    uint32_t uCheckCount = 0;
    uint32_t uBridgeStarts = 0;
    bool bStopSent = false;
    bool bQueuesStale = false;  // a queue the bridge has is gone
    uint32_t uQueueCheck = 0;
    bool bEnded = false;

    // The bridge's statistics as the main loop fetched them.
    std::mutex statsLock;
    saltrune::spb::PUBSTATS stats;
    bool bStatsValid = false;

    std::unique_ptr<ModuleMessage> _pMsg;
    // The start-up's waits for the RTU tasks, over the io and the bridge
    // io's monotonic clock.
    saltrune::dbm::IoPort<PublisherIo> namePort{io, _iMyMSQID};
    saltrune::Exchange xName{PEER_WAIT_MS, &namePort};

private:
    void vEndProcess(int iStatus);
    std::string sMasked(std::string s) const;
};

// Turns every blank and control character into "_" (names that the bridge
// reads up to a blank and writes into topics).
std::string sBlanksToUnderscores(std::string_view s);
// The text up to its first control character (a value of one line).
std::string sOneLine(std::string_view s);

}  // namespace spbpub
