// The point trend and the hand-made Modbus polls of the diagnostic services.
#pragma once

void vTrendPoint();
// bTcp: the Modbus/TCP (MBAP) builder, else Modbus RTU with its CRC.
void vModbusPoll(bool bTcp);
