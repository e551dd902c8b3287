// The client's queue server: every request on the module's queue, its
// reply made in place. The process's main loop takes the messages, drops
// what it must skip and sends the replies; this part only decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client.hpp"
#include "mem_stats.hpp"
#include "saltrune/control.hpp"
#include "saltrune/message.hpp"

namespace mqtt {

inline constexpr const char* SPOOL_DIRS[] = {"/tmp/saltrune", "/tmp/sdcard1", "/home/saltrune",
                                             "/usr/saltrune/q_file"};

// The file of a file publish, read whole: only regular files inside the
// spool folders (under SALTRUNE_ROOT), links resolved, so no local process
// can have the client publish another file. 0, or -1 with errno set
// (EACCES outside the folders, EFBIG at 65536 bytes or more).
int iReadSpoolFile(const char* sPath, std::vector<uint8_t>& out);

// The topic of a file publish: what follows the first "~~" of the path,
// else what follows its last "/"; every "~" as "/".
std::string sFileTopic(const std::string& sPath);

class ClientServer {
public:
    struct Hooks {
        // Starts the connection thread on the configured record; false
        // when it cannot be created.
        std::function<bool(MqttTca&)> startThread;
        // CMD_TERMINATE with the right guard; does not return in the module.
        std::function<void()> stop;
        // Time source of the outgoing queue.
        OutgoingQueue::Clock clock = nullptr;
    };

    ClientServer(int32_t iOwnQid, std::string sSerial, Hooks h);

    // One request as received (uLen after the type word): the reply's send
    // size, 0 for none. The caller has dropped what the loop skips.
    size_t uServe(ModuleMessage* m, size_t uLen);

    // The process must end after this reply (a configuration of the wrong
    // version, a connection thread that did not start).
    bool bEndProcess() const { return bEnd_; }

    MqttTca* pTca() { return tca_.get(); }
    MemStats& mem() { return mem_; }

private:
    size_t uOwn(ModuleMessage* m, size_t uLen);
    size_t uConfigure(ModuleMessage* m, size_t uLen);
    size_t uPublish(ModuleMessage* m, size_t uLen);
    size_t uPublishFile(ModuleMessage* m, size_t uLen, const saltrune::MqttPublishRequest& h);
    size_t uPubStatus(ModuleMessage* m, size_t uLen);
    size_t uConnInfo(ModuleMessage* m, size_t uLen);
    size_t uQueStat(ModuleMessage* m, size_t uLen);
    size_t uFlush(ModuleMessage* m, size_t uLen);
    size_t uSubscribe(ModuleMessage* m, size_t uLen);
    size_t uUnsubscribe(ModuleMessage* m, size_t uLen);
    size_t uUnsubAll(ModuleMessage* m, size_t uLen);
    size_t uModStat(ModuleMessage* m);
    size_t uRefuse(ModuleMessage* m) const;
    int16_t wPush(std::string_view sTopic, std::span<const uint8_t> payload, const saltrune::MqttPublishRequest& h);

    int32_t iOwnQid_;
    std::string sSerial_;
    Hooks hooks_;
    MemStats mem_;
    std::unique_ptr<MqttTca> tca_;
    saltrune::ControlService control_;
    int32_t iRequester_ = -1;
    bool bEnd_ = false;
};

}  // namespace mqtt
