// NUMBDEVS, DEVINFO and GETREPRT: a PLC program walks the device
// description file (master.xml of the automation processor's export, or one
// written by hand) whose path it passes. Each action parses the whole file
// again; the outputs are those of the last action.
//
//   <device chan rtu name comstatus>   devices, from 0 in document order
//     <report name archive>            reports, from 0 within the device
//       <trigger><interval unit val inhibit inhibit_value/></trigger>
#pragma once

#include <cstdint>

#include "binding.hpp"

namespace saltrune::plc {

// Texts of the instance: 31 characters and a NUL.
inline constexpr size_t DEVICE_TEXT_SIZE = 32;

// The instance data of all three blocks, each using its part. Packed: the
// kernel places instances on 2-byte boundaries and the layout is fixed.
struct __attribute__((packed)) DeviceFileInstance {
    uint8_t bInDevice;
    uint8_t bInReport;
    uint8_t bInInterval;
    int32_t lChannel;  // DEVINFO
    int32_t lRtu;
    char sReportName[DEVICE_TEXT_SIZE];  // GETREPRT
    int32_t lArchive;
    int32_t lInterval;
    char sUnit[DEVICE_TEXT_SIZE];
    char sInhibit[DEVICE_TEXT_SIZE];
    char sInhibitValue[DEVICE_TEXT_SIZE];
    // DEVINFO: the device's reports; GETREPRT: the report countdown.
    int32_t lReports;
    // DEVINFO and GETREPRT: the device countdown; NUMBDEVS: the devices.
    int32_t lDevices;
    int32_t lComStatus;  // DEVINFO
    char sDeviceName[DEVICE_TEXT_SIZE];
};
static_assert(sizeof(DeviceFileInstance) == 191);

// A decimal prefix: leading blanks, a sign, the digits up to the first
// other character; 0 without digits, held to the 32-bit range.
int32_t lDecimalPrefix(const char* s);

// NUMBDEVS (path): any output, the number of devices.
uint32_t FBINIT_numdevices(uint16_t uIndex);
void FBACT_numdevices(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_numdevices(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_numdevices(char* pName, FblInit* pInit, FblRead* pRead);

// DEVINFO (path, device): 0 channel, 1 RTU, 2 reports, 3 name (text),
// 4 communication status; any other the channel.
uint32_t FBINIT_getdevice(uint16_t uIndex);
void FBACT_getdevice(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_getdevice(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_getdevice(char* pName, FblInit* pInit, FblRead* pRead);

// GETREPRT (path, device, report): 0 name (text), 1 archive, 2 interval
// value, 3 unit, 4 inhibit, 5 inhibit value (texts); any other the name.
uint32_t FBINIT_getdevrpt(uint16_t uIndex);
void FBACT_getdevrpt(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_getdevrpt(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_getdevrpt(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
