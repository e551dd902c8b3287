// Decoders of the channel master, serial port and dial-up modem objects.
//
// Each takes the object's lower-cased name, its bytes with their count, and
// the node that the caller has just appended; the node keeps copies and the
// object is only read. Every field read is checked against objectSize: an
// object too short for its fixed record gets an "ERROR: " line and leaves
// the node as it is.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

// Fixed parts of the three records (mastchan up to and including its table count).
inline constexpr size_t MASTCHAN_FIXED = 35;
inline constexpr size_t PORT_RECORD = 18;
inline constexpr size_t PSTN_RECORD = 206;

// Channel type whose scan entries carry a delay.
inline constexpr int32_t DELAY_CHANNEL = 993;

// Channel master with an ordinary (or delay) scan table; drops later repeats
// of an RTU/poll pair. A negative delay becomes the interval 65535.
void vSetupMaster(char* name, const uint8_t* object, size_t objectSize, MasterNode* node);
// Channel master as a poll sequence (customer Drummel): 4-byte entries, no
// duplicate check, the scan table stays empty.
void vSetupSequence(char* name, const uint8_t* object, size_t objectSize, MasterNode* node);
// Serial port: renumbered port, repaired line settings (kept in the node),
// buffer sizes into the model's tables, one resource key.
void vSetupSerial(char* name, const uint8_t* object, size_t objectSize, SerialPortNode* node);
// Dial-up modem script.
void vSetupPstn(char* name, const uint8_t* object, size_t objectSize, PstnNode* node);

// The decimal number at name + skip, at most width characters (its leading
// digits; none gives 0). The field is noted for the walk (vNoteNameField).
int32_t lNameNumber(const char* name, size_t skip, size_t width = SIZE_MAX);
// The decimal number at the 0-based position, the name then cut there so
// that the number in front of it is read next (0 when the name is shorter).
int32_t lCutNumber(char* name, size_t at);
// A 16-bit COM-number field renumbered. A signed field keeps its negative
// numbers; a number that would not fit the field is reported with the
// object's name and kept.
uint16_t wRemapField16(const char* name, uint16_t raw, bool bSigned);
// The same on a field in a buffer of the caller's, in place.
void vRemapField16(const char* name, uint8_t* p, bool bSigned);

}  // namespace uff
