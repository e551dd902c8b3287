// The command frame of gwtool: the command line, the tool's own queue, the
// request/reply exchange with its time limits, the bounded name look-ups
// and the one way the program ends (its queue and segment removed on every
// path, the time-out included).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_exchange.hpp"
#include "saltrune/message.hpp"
#include "saltrune/files/tag_names.hpp"

namespace gwtool {

// Exit statuses common to every command; the others are the commands' own.
inline constexpr int ST_OK = 0;
inline constexpr int ST_TIMEOUT = 1;
inline constexpr int ST_NO_CORE = 2;
inline constexpr int ST_ARGS = 10;
// A module answered a write or a publish with the error flag.
inline constexpr int ST_ERROR_REPLY = 23;
inline constexpr int ST_UNKNOWN = 99;

// Message types of the tool's requests.
inline constexpr long MT_TOOL = 2222;           // point database, the client's file publish
inline constexpr long MT_LISTING = MT_REQUEST;  // chunked reads, publishes, subscriptions

// Time limits: everything up to the first exchange (look-ups included),
// one exchange, the first exchange after an RTU command was armed.
inline constexpr unsigned STARTUP_LIMIT_S = 3;
inline constexpr int EXCHANGE_LIMIT_MS = 6000;
inline constexpr int RTU_COMMAND_LIMIT_MS = 12000;

// Results of wHandleMsgQ besides the received size.
inline constexpr ssize_t XCHG_NO_QUEUE = -1;
inline constexpr ssize_t XCHG_NOT_SENT = -2;
inline constexpr ssize_t XCHG_NO_REPLY = -3;

// xRtuInfo: the RTU a command is about.
struct RtuInfo {
    std::string sProtocol = "ModbusPoller";
    uint16_t uRtu = 0;
    int32_t iStart = 0;  // first address of the next chunk
    int32_t iLeft = 0;   // points still to read
};

class Frame {
public:
    explicit Frame(std::vector<std::string> args);

    // The arguments with the program name (the count the messages give).
    size_t uArgc() const { return args_.size(); }
    const std::string& sArg(size_t k) const;
    const char* sPath() const { return args_[0].c_str(); }
    const std::string& sCommand() const { return sArg(3); }

    int32_t iChanArg() const { return iChanArg_; }  // as given
    int32_t iChannel() const { return iChannel_; }  // modulo 100
    int32_t iRtuArg() const { return iRtuArg_; }

    // Start-up: own queue, the root's queue-id file, the channel's point
    // database and scan scheduler, the message buffer. Ends the program
    // with ST_NO_CORE when the root's file is missing.
    void vOpen();
    void vLoadTags();

    // lGetRtuInfo: always succeeds.
    RtuInfo& lGetRtuInfo();
    // The same with the protocol name of the RTU's master, from the RTU's
    // file in the channel folder (the default when it has none).
    RtuInfo& lGetRtuMaster();
    RtuInfo& xRtu() { return rtu_; }

    // Look-ups, bounded: by the start-up limit until the first exchange,
    // then by STARTUP_LIMIT_S each. -1 when not found.
    int32_t iFindChannel(int iChannel, const char* sName);
    int32_t iFindRoot(const char* sName);

    int32_t iDbm() const { return iDbm_; }
    int32_t iScan() const { return iScan_; }
    int32_t iOwnQueue() const { return iOwnQid_; }
    ModuleMessage* pMsg() { return pMsg_; }

    // The next exchange gets the longer limit of an RTU command.
    void vWaitRtuCmd() { fWaitRtuCmd_ = true; }
    // The next exchange waits only the start-up limit (the module-control
    // and queue-state requests, which a module answers at once).
    void vShortWaitNext() { fShortWait_ = true; }
    // The limit the next exchange waits for its reply.
    int iNextLimitMs() const {
        if (fWaitRtuCmd_) return RTU_COMMAND_LIMIT_MS;
        return fShortWait_ ? static_cast<int>(STARTUP_LIMIT_S * 1000) : EXCHANGE_LIMIT_MS;
    }

    // wHandleMsgQ: sends the message in the buffer (type and payload set by
    // the caller) with the code and the tool's queue as reply queue, and
    // waits for the reply of the same type. The received size (bytes after
    // the type word), or XCHG_*. A reply that does not come in time ends
    // the program with ST_TIMEOUT.
    ssize_t wHandleMsgQ(int32_t iQid, uint32_t uCmd, size_t uPayloadLen, size_t uLimit = MSG_TEXT_MAX);
    // The same for a request a client composed whole in the buffer
    // (command word, reply queue, payload): uSend is its send length.
    ssize_t lAsk(int32_t iQid, size_t uSend, size_t uLimit = MSG_TEXT_MAX);
    // A request no reply is wanted for (reply queue -1): 0, or -1 (errno set).
    int iSendOnly(int32_t iQid, uint32_t uCmd, size_t uSendLen);

    // A private shared-memory segment of uBytes for UTF-STRING reads: its
    // id, or -1. The segment is gone when the program ends, whatever way.
    int32_t iUtfSegment(size_t uBytes);
    const uint8_t* pUtfSegment() const { return pShm_; }
    size_t uUtfSegmentSize() const { return uShm_; }

    std::FILE* out() const { return out_; }
    const saltrune::TagNames& tags() const { return tags_; }
    // The tag name of a point; empty when it has none.
    std::string_view sTag(int32_t iAddr) const { return tags_.sFind(iAddr); }

    // Ends the program: output flushed, tag names and buffer freed, queue
    // removed.
    [[noreturn]] void vEnd(int iStatus);

private:
    int32_t iFind(int iChannel, const char* sName, bool bRoot);

    std::vector<std::string> args_;
    int32_t iChanArg_ = 0, iChannel_ = 0, iRtuArg_ = 0;
    RtuInfo rtu_;
    saltrune::TagNames tags_;
    int32_t iOwnQid_ = -1, iDbm_ = -1, iScan_ = -1;
    ModuleMessage* pMsg_ = nullptr;
    bool fWaitRtuCmd_ = false;
    bool fShortWait_ = false;
    bool bExchanged_ = false;  // the start-up limit has been replaced
    saltrune::Exchange exchange_;
    int32_t iShmId_ = -1;
    uint8_t* pShm_ = nullptr;
    size_t uShm_ = 0;
    std::FILE* out_ = stdout;
};

// The configuration folder of a channel, /usr/saltrune/config/ChannelNN.
std::string sChannelDir(int32_t iChannel);

// The SIGALRM handler of the start-up and look-up limits: removes the
// tool's queue and ends the program with ST_TIMEOUT.
void plumber(int);
// Installs plumber (also for SIGINT, SIGTERM and SIGHUP) and arms the
// start-up limit.
void vArmStartup();

}  // namespace gwtool
