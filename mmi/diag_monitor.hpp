// The diagnostic log monitor, the MQTT client status and the dial backup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "saltrune/clients/mqtt_client_msgs.hpp"

void vMonitorDiag();
void vMqttStatus();
void vDialBackup();

// The viewer script for the flush answer and the board (the FIFO's and
// the viewer's paths as given).
std::string sViewerScript(bool bFlush, bool bMoltraze, const char* pTargetCpu, const std::string& sFifo);

// One client of the status screen, in the screen's order.
struct MqttStatusClient {
    const char* sName;      // registered at the root
    const char* sNotFound;
    const char* sFailed;
    const char* sHeading;
    const char* sAddress;   // the address line's label; null for the Sparkplug publisher
};
inline constexpr int MQTT_STATUS_CLIENTS = 5;
extern const MqttStatusClient g_aMqttStatusClients[MQTT_STATUS_CLIENTS];

// The record of a CMD_MOD_STAT answer (uLen as the request routine gives
// it; missing bytes read as zero).
saltrune::MqttClientStatus xMqttStatusOf(const uint8_t* pPayload, size_t uHave);
// The lines shown for one client (heading included); pBridge the bridge's
// configuration text when it was read.
std::string sMqttStatusText(const MqttStatusClient& c, const saltrune::MqttClientStatus& s,
                            const std::string* pBridge);
const char* pConnectStateName(int32_t lState);

// The root's name look-up (tests put their own).
using RootFinder = int32_t (*)(const char*);
void vSetRootFinder(RootFinder pfFind);
