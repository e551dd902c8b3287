#include "diag_monitor.hpp"

void vMonitorDiag() {}
void vMqttStatus() {}
void vDialBackup() {}
