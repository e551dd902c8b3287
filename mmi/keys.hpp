// Items 10 to 16 of the system services and its hidden selections: the
// pieces the screens share and what tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial_port.hpp"

namespace keys {

// Terminal-client requests, pass-through waits and the like: no outside
// program may hold the console for ever.
inline constexpr int KEY_WAIT_MS = 12000;
inline constexpr int PROMPT_MAX = 63;

// Name look-ups at the root; tests put their own in.
using NameFinder = int32_t (*)(const char* sName);
void vSetNameFinder(NameFinder f);
int32_t lFindAtRoot(const char* sName);

// The entry buffer of these screens and its two readers (log-off on the
// console's entry time-out).
char* pEntry();
int16_t wNum(int iMax = PROMPT_MAX);
int16_t wText(int iMax = PROMPT_MAX);
// An entry within iSeconds without log-off: true when one was made (its
// text in pEntry()) or the line is gone; false on time-out.
bool bEntryWithin(int iSeconds, int iMax = PROMPT_MAX);
bool bEntryGone();  // the last bEntryWithin found the line gone
bool bYes();  // the entry is "y" or "Y"
void vPause(int iMs);

// One "*" per character.
std::string sMasked(const char* s);

// The nine port values after "baud" in a debug-log line; false when the
// line lacks them. *pParams (when given) is the text after "baud" and its
// separator.
bool bPortSettingsLine(const char* sLine, ConsolePortSettings& s, std::string* pParams = nullptr);

// The board driver's number of an operator's port 1 to 20.
inline int iBoardPort(int iPort) { return iPort <= 3 ? iPort : iPort + 12; }

// The AT commands of one info run in a dialect ('#' or '+'), each with its
// caption; the Quectel GPS line replaces AT+UGRMC?.
struct AtCommand {
    const char* sCommand;
    const char* sCaption;
};
std::vector<AtCommand> vInfoRun(char cDialect, bool bQuectel);

// An entry of the custom-utility item: the command, "" when nothing runs.
std::string sCustomUtility(const char* sEntry);

// The MQTT clients found at the root, in candidate order.
struct MqClient {
    const char* sName;
    int32_t lQueue;
};
std::vector<MqClient> vFindMqClients(bool bWithSparkplug, bool bPrint);
// The chosen index for an entry (clamped to the list).
size_t uPickClient(int iEntry, size_t uCount);

// The items.
int16_t wNewMasterKey();
int16_t wHandshakePins(bool bWrite);
int16_t wNextBroker();
int16_t wCellModemDiags(bool bQuectel);
int16_t wMqttChat(int16_t wCode);
int16_t wGenericPublisher(int16_t wCode);

}  // namespace keys
