// The automation processor's spine: start-up, identity, output slots, row
// and subscription set-up, the main loop and the control service.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rtu/rtu_directory.hpp"
#include "saltrune/control.hpp"

namespace saltrune::automation {

// A row table of this many bytes or more is not read.
inline constexpr uint32_t ROW_BYTES_LIMIT = 256000;
inline constexpr int32_t SUB_QUEUE_KEY_BASE = 32750;
inline constexpr int32_t SUB_QUEUES_FLAG = 2020;
inline constexpr long MT_QUEUE_STAT = 2046;
inline constexpr int SUB_MESSAGES_PER_PASS = 15;
inline constexpr uint16_t SUB_CATEGORY = 1000;
inline constexpr const char* CFG_NAME = "ReportProcess";

// A row handler: its row in pRow, its state in pState.
using RowHandler = std::function<void(AutomationContext&)>;
using RowHandlers = std::unordered_map<int32_t, RowHandler>;

// What the module asks of parts that come later or of the outside.
struct ModuleHooks {
    RowHandlers handlers;
    // Subscription decoders by row type (203, 204, 205).
    RowHandlers decoders;
    // A root look-up by name: queue id, or a value below 1 when absent.
    std::function<int32_t(const char*)> findRoot;
    // A report's subscription filter; false when it gives none.
    std::function<bool(AutomationContext&, ReportRecord&, std::string&)> buildSubscribe;
    // A private queue of the key (created if absent): its id or -1.
    std::function<int32_t(int32_t)> openPrivateQueue;
    // Removes a private queue.
    std::function<void(int32_t)> removeQueue;
};

// Reads the header and the row table from the configuration after its
// version header. Short or missing bytes leave what was not read at zero.
void vLoadConfig(AutomationContext& ctx, std::span<const uint8_t> body);

// Output slot of a publisher name and its queue id (see the slot table).
std::pair<int, int32_t> xSlotFor(const char* sPublisher, const std::function<int32_t(const char*)>& findRoot);
// Client name of an MQTT slot for log lines.
const char* sSlotClientName(int iSlot, bool bSubscribe = false);

// Identity values. Each part takes the name of the file or the value it
// works from, so a test can hand its own.
void vReadSystemName(AutomationContext& ctx, const std::string& sPrimary, const std::string& sSecond);
// A host name: ends at a control character, blanks as "_", at most 128.
std::string sCleanHostName(const char* sHost);
void vReadSerial(AutomationContext& ctx, const std::string& sFile);
// Address as "%03d.%03d.%03d.%03d" (host order).
std::string sDottedAddress(uint32_t uAddr);
// From (interface, address) pairs: eth0, else eth1, else ppp0; empty when none.
std::string sPickAddress(const std::vector<std::pair<std::string, uint32_t>>& ifs);
// The whole identity of the running unit.
void vReadIdentity(AutomationContext& ctx);
// Channel names from the launcher configurations "Channel%02d.1.cfg" in sDir.
void vReadChannelNames(AutomationContext& ctx, const std::string& sDir);
// The time-sync file's state into wTimeSyncFile (2 stays 2).
void vReadTimeSync(AutomationContext& ctx, const std::string& sFile);

// Row set-up and the system-status RTU.
void vSetupRows(AutomationContext& ctx, const ModuleHooks& hooks);
void vSetupSysStatus(AutomationContext& ctx);
// Subscriptions of the inbound reports, once.
void vSetupSubscriptions(AutomationContext& ctx, const ModuleHooks& hooks);

// One pass of the main loop after the stop check and the pause.
void vSubscriptionPhase(AutomationContext& ctx, const ModuleHooks& hooks);
void vOutputChecks(AutomationContext& ctx);
// Output slots whose client was found gone (it ended and the root started it
// again with a new queue): looked up again by name; their reports go to the
// new queue, and the subscriptions are made again when it is the client
// that delivers them, since a new client knows none.
void vFollowClients(AutomationContext& ctx, const ModuleHooks& hooks);
void vRowPhase(AutomationContext& ctx, const ModuleHooks& hooks);
// Serves one row of the walk: sets pRow, pState, uRowNum, uRowNdx.
void vSelectRow(AutomationContext& ctx, size_t uIndex);

// The control thread's hooks.
ControlHooks xControlHooks(std::function<void(ModuleMessage*)> fnStop);

}  // namespace saltrune::automation
