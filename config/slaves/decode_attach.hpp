// Slave attachment objects: which field data a slave service serves.
//
// "satt" + two digits + number maps a Modbus unit address to a channel and
// RTU, "bacsatt" + one digit + number maps BACnet object types to database
// ranges, "dnpsatt" + two digits + number maps DNP3 object groups and event
// classes. The fixed digits name the slave, the rest the attachment; the
// decoders cut the (writable) name after the fixed digits. Every table is
// read only as far as the object holds it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

inline constexpr size_t SATT_FIXED = 4;     // unit address, list length in words
inline constexpr size_t SATT_ENTRY = 4;     // channel, RTU
inline constexpr size_t DNPSATT_FIXED = 92;  // up to the first class list
inline constexpr size_t DNPSATT_STRINGS = 8;

// Where the class lists and the string block of a dnpsatt object lie, as far
// as the object holds them.
struct DnpAttachLayout {
    struct List {
        size_t uAt = 0;          // the list's byte count word
        uint32_t uBytes = 0;     // announced
        size_t uEntries = 0;     // whole entries inside the object
        bool bCapped = false;    // announced more than the object holds
        bool bMissing = false;   // the object ends before the count word
    } lists[DNP_CLASSES];
    size_t uStringsAt = 0;       // where the string block would begin
    bool bStrings = false;       // it lies inside the object
};
DnpAttachLayout xDnpAttachLayout(const uint8_t* object, size_t objectSize);

void vSetupSlaveAttach(char* name, const uint8_t* object, size_t objectSize, SlaveAttachNode* node);
// The node keeps a copy of the 132-byte record; a shorter object leaves it without.
void vSetupBacAttach(char* name, const uint8_t* object, size_t objectSize, BacnetAttachNode* node);
// Also prints the analog-event row of the object, ahead of the body's report.
void vSetupDnpAttach(char* name, const uint8_t* object, size_t objectSize, DnpAttachNode* node);

}  // namespace uff
