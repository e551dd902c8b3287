// The client's one connection record, shared by the queue server (main
// thread) and the connection thread, and what the configuration file puts
// into it.
//
// The configuration and the login are set before the connection thread
// starts and never change after; the connection state, the walk and stop
// flags are single atomics; what the thread shows of its link (broker,
// host index, sessions, statistics) it publishes under one lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outgoing_queue.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/clients/mqtt_stats.hpp"
#include "subscriptions.hpp"

namespace mqtt {

inline constexpr const char* GLOBAL_TEXT_FILE = "/usr/saltrune/config/global.txt";
inline constexpr const char* SERIAL_FILE = "/usr/saltrune/bin/.serial";
inline constexpr const char* UUID_FILE = "/proc/sys/kernel/random/uuid";
inline constexpr size_t SERIAL_MAX = 63;
inline constexpr size_t UUID_CUT = 11;
inline constexpr size_t LONG_TEXT = 512;  // _sLargeLogin, account and password hold 512 characters
inline constexpr size_t URL_NAMES_MAX = 24;
inline constexpr size_t CONFIG_FIXED = 3047;  // header and fixed fields
inline constexpr size_t LOGIN_FOLLOWS = 138;  // more than this after the hosts: a login block

// Connection states.
enum ConnState : int16_t { CONN_DOWN = 0, CONN_CONNECT_SENT = 1, CONN_UP = 2 };

// Walk requests.
enum WalkFlag : uint8_t { WALK_NONE = 0, WALK_OPERATOR = 1, WALK_NEXT = 2 };

// Time values from the configuration. Keep Alive 0 is no keep-alive: no
// PINGREQ and no receive time-out; the CONNACK wait and the idle time of an
// on-demand session then take the defaults below.
inline constexpr uint32_t DEFAULT_CONNACK_MS = 30000;
inline constexpr uint32_t SUBSCRIBE_TIMEOUT_MS = 30000;
struct ClientTimes {
    uint32_t ulKeepAlive = 0;     // ms; 0 none
    uint32_t ulRecvTimeout = 0;   // Keep Alive + Keep Alive / 4; 0 none
    uint32_t ulWalkDelay = 0;     // CONNACK time-out and walk pause
    uint32_t ulIdle = 0;          // on-demand session: idle time before it is closed
    uint32_t ulRetryPeriod = 0;   // ms: reconnect spacing and re-send time
    uint32_t ulKeepAliveLimit = 0;  // only reported
    int32_t lPacingUs = 0;        // pause between 4095-byte chunks
};
ClientTimes xClientTimes(int32_t lKeepAlive, int32_t lRetryPeriod);

// The pause between the chunks of one send: the last three decimal digits of
// Keep Alive in 10 ms, at least 33 ms.
int32_t lSetPacing(int32_t lKeepAlive);

// What the connection thread shows of its link.
struct LinkView {
    int16_t wHostIndex = -1;
    uint16_t uSessions = 1;
    std::array<uint8_t, 4> abAddress = {};  // of the connected broker
    uint16_t uPort = 0;
    uint8_t bAdaptor = 1;  // 0 PPP, else Ethernet
    bool bLinked = false;  // a TCP session is open
    int32_t lUrlCurrent = 0;
    MqttPubStats stats;
};

struct MqttTca {
    MqttClientFile file;  // as read; its hosts are the configured host records
    ClientTimes times;

    // From the login block; the account and password never reach a log.
    uint8_t fSupportV3_1 = 0;  // 0 MQTT 3.1 without login, 1 MQTT 3.1 with, 2 MQTT 3.1.1
    std::string sAccount;
    std::string sPassword;
    std::vector<std::string> urls;  // the host-name table
    std::string sLargeLogin;        // the expanded client identifier; empty when unused

    int32_t iOwnQid = -1;

    std::atomic<int16_t> wState{CONN_DOWN};
    std::atomic<uint8_t> fWalkHostTable{WALK_NONE};
    std::atomic<bool> fTerminate{false};
    std::atomic<bool> fParked{false};  // the connection thread has closed and stopped

    std::unique_ptr<OutgoingQueue> queue;
    SubscriptionTable subs;

    // The client identifier CONNECT carries.
    std::string sClientId() const;

    void vShow(const LinkView& v);
    LinkView xView() const;

private:
    mutable std::mutex muView_;
    LinkView view_;
};

// Process state beside the record: the unit's serial number for ${SERIAL}.
// The first word of .serial (63 characters at most), else the first word of
// the kernel's uuid cut to 11; empty when neither opens.
std::string sReadSerialNumber();

// When the whole text is one ${NAME} (longer than 3 characters, ending in
// "}"), its value from the global text: the line NAME=value at a line start
// (a longer name XNAME= is no match), up to the first byte below 0x20, at
// most 512 characters. The text stays as it was otherwise. Neither the
// file's content nor the value is logged.
void vReplaceGlobalString(std::string& text, const std::string& sGlobalPath);

// CMD_CONFIGURE: reads the configuration file into a new record. 0, or the
// reason it was refused:
enum ConfigResult : int {
    CFG_OK = 0,
    CFG_REFUSED = -1,        // answered with error 7; the module stays unconfigured
    CFG_WRONG_VERSION = -2,  // the module removes its queue and ends
};
int iLoadClientConfig(const char* sPath, uint16_t uVersion, uint16_t uRevision, const std::string& sSerial,
                      MqttTca& tca);

}  // namespace mqtt
