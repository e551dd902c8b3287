// SparkplugEz: runs the outside single-RTU Sparkplug client PellarLink
// inside the module system. It turns its record into the client's text
// configuration, has the root start the client, serves as the client's
// parent (log lines and hello), relays history-file requests to it, answers
// status requests with the connection flag and checks the broker connection
// at a fixed interval, restarting the client with the next broker after a
// failed check. Everything outside the process goes through EzIo.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ez_io.hpp"
#include "saltrune/clients/dbm_io_port.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune/clients/queue_ref.hpp"
#include "saltrune/control.hpp"
#include "saltrune/files/ez_bridge_config.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/sparkplug_config.hpp"

namespace spbez {

// Message types of the module's own requests.
inline constexpr long MT_FIRST_START = 1878;  // CMD_SYS_CMD of the first start
inline constexpr long MT_RESTART = 1829;      // CMD_SYS_CMD of later starts

inline constexpr uint32_t TICK_MS = 250;
inline constexpr int QUEUE_CHECK_TICKS = 4;  // the channel's queues checked once a second
inline constexpr int WAIT_MS = 6000;            // every wait for another process
inline constexpr uint32_t SHUTDOWN_PAUSE_MS = 300;
inline constexpr uint32_t STRAY_PAUSE_MS = 10;
inline constexpr uint32_t STOP_WAIT_MS = 2000;
inline constexpr int TOO_MANY_PORT_SOCKETS = 10;  // more: a reboot request
inline constexpr int32_t SHUTDOWN_DISCONNECTED = 201703;
inline constexpr int32_t SHUTDOWN_MODULE_STOP = 0;
inline constexpr size_t MIN_MESSAGE = 16;       // shorter messages end the reading
inline constexpr size_t HOSTNAME_MAX = 256;
// A client log text carrying the password shows this in its place.
inline constexpr const char* PASSWORD_MASK = "********";
// Shorter passwords are not masked in client log texts (they would mask
// ordinary words).
inline constexpr size_t PASSWORD_MASK_MIN = 3;
inline constexpr const char* NODE_NAME_DEFAULT = "MZ100_SP-EZ";

// Fixed paths, placed under SALTRUNE_ROOT by the module.
inline constexpr const char* CLIENT_PROGRAM = "/usr/saltrune/bin/PellarLink";
inline constexpr const char* CLIENT_PID_FILE = "/tmp/saltrune/PellarLink.pid";
inline constexpr const char* HOSTNAME_FILE = "/tmp/saltrune/hostname";
inline constexpr const char* RESET_FILE = "/home/saltrune/reset";

class SparkplugEz {
public:
    SparkplugEz(EzIo& io, int32_t iOwnQid);

    // ---- start-up (config_write.cpp)
    // The configuration body after the module header: reads the record,
    // writes the host name file and the client's configuration. 0, or -1
    // (logged) for a body too short for the record.
    int iConfigure(std::span<const uint8_t> body);
    // vWriteConfigStrings: the client's configuration with the next broker.
    void vWriteConfigStrings();
    std::string sReadHostName();
    std::string sAskRtuName(int32_t iRtuQid);

    // ---- the client (client.cpp)
    // The first start through the root, when the root is known.
    void vStartClient();
    // Has the root start the client (message type lType); false when the
    // root is unknown or did not answer in time.
    bool bRootStart(long lType);
    std::string sStartCommand() const;
    void vRestartClient();
    // The client's process, when it can be told for sure; 0 otherwise.
    pid_t iClientPid();
    void vEndClientProcess(const char* sWhy);

    // ---- the connection check (check.cpp)
    // The failure text ("MQtt_Ping_Failed", "MQtt_Socket_Failed") or "".
    std::string sProbeBroker();
    void vCheckConnection();

    // ---- the main loop and its queue (loop.cpp)
    // One tick; false once the module has ended.
    bool bTick();
    // Serves one message of type 2222 (uLen after the type word).
    void vServe(ModuleMessage& m, size_t uLen);
    void vHistoric(ModuleMessage& m, size_t uLen);
    void vClientLog(const ModuleMessage& m, size_t uLen);
    std::string sMasked(std::string s) const;

    // ---- control (control.cpp)
    saltrune::ControlHooks xControlHooks();
    void vStop() { stopping.store(true); }

    // ---- state, open to the tests
    EzIo& io;
    int32_t _iMyMSQID;
    SparkplugEzRecord rec;
    std::string sConfigPath;   // the client's configuration, under the root
    std::string sClientIdText; // the unit's identifier, taken once
    int iNextBroker = 0;
    int iConfigWrites = 0;
    int32_t iClientQid = -1;   // -1: unknown; learnt from the hello
    pid_t iRecordedPid = 0;    // the client started last, as its start told
    std::string sCurrentBroker;
    int iCheckCounter = 0;
    // The channel's queues the client was given: looked up at every
    // configuration write, followed across the channel's restarts.
    saltrune::QueueRef qScan, qDbm, qRtu;
    bool bQueuesStale = false;
    int iQueueTick = 0;
    // A queue the client holds gone: once all are found again the client
    // restarts with a configuration naming them.
    void vFollowChannelQueues();
    std::atomic<int32_t> connected{0};
    std::atomic<uint8_t> statusAsked{0};
    std::atomic<bool> stopping{false};
    bool bShutdownSent = false;
    std::atomic<bool> sigpipe{false};
    // The main loop waits for the RTU task's reply on the control type: the
    // control thread hands replies back only meanwhile.
    std::atomic<bool> awaitingReply{false};
    saltrune::EzBridgeConfig last;  // what the last write put in the file
    std::unique_ptr<ModuleMessage> pMsg;   // the main loop's buffer
    std::unique_ptr<ModuleMessage> pWork;  // requests the main loop makes
    // The main loop's waits for other processes, over the io and its clock.
    saltrune::dbm::IoPort<EzIo> port{io, _iMyMSQID};
    saltrune::Exchange xWait{WAIT_MS, &port};
};

// The status word of CMD_MOD_STAT for a connected flag.
inline int32_t iStatusWord(int32_t iConnected) { return iConnected ? 1 : 0; }

}  // namespace spbez
