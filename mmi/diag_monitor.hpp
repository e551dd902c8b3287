// The diagnostic log monitor, the MQTT client status and the dial backup.
#pragma once

void vMonitorDiag();
void vMqttStatus();
void vDialBackup();
