// Three file services of the library: MESSARK's ring of text messages in a
// file of fixed size that survives restarts, GETTEXT's text table of the
// application, and METERGRP / METERCFG reading the meter files the
// configuration compiler writes.
//
// Ring record: 0x02, sequence 1..255 (after 255 comes 1), length n, the
// n text bytes, 0x03. A record that does not fit before the end has its
// three header bytes before the end and the rest from offset 0. The next
// write offset is found by scanning the file, never stored.
//
// Text table "st<base name>" in the working directory: 4 header bytes,
// then 17-byte entries (text of at most 16 and a NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "binding.hpp"

namespace saltrune::plc {

inline constexpr uint8_t ARK_START = 0x02;
inline constexpr uint8_t ARK_END = 0x03;
inline constexpr size_t MESSARK_PATH_MAX = 93;
// A larger ring is refused: the scan holds the whole file.
inline constexpr int32_t MESSARK_CAPACITY_MAX = 16 << 20;
inline constexpr int32_t MESSARK_OK = 0, MESSARK_REFUSED = -3, MESSARK_NO_FILE = -5;

struct ArchiveScan {
    size_t uOffset = 0;  // where the next record goes
    uint8_t uLast = 0;   // the newest record's sequence (0: none)
    bool bFound = false;
};
// The write offset and newest sequence of the ring (its capacity the
// span's size).
ArchiveScan xScanMessageArchive(std::span<const uint8_t> ring);
// The sequence after uLast.
constexpr uint8_t uNextSequence(uint8_t uLast) { return static_cast<uint8_t>(uLast % 255 + 1); }
// The record of sText (at most 255 bytes) written into the ring at uOffset,
// wrapped at its end; the ring must hold the record (n + 4 bytes).
void vPutArchiveRecord(std::span<uint8_t> ring, size_t uOffset, uint8_t uSequence, std::string_view sText);
// MESSARK itself: 0, -3 or -5.
int32_t lMessageArchive(const char* sPath, int32_t lCapacity, const char* sMessage);

inline constexpr size_t TEXT_ENTRY_SIZE = 17;
inline constexpr size_t TEXT_TABLE_HEAD = 4;
inline constexpr uint32_t TEXT_TABLE_MAX = 65530;
// "st" + the application's base name.
std::string sTextTableFile();

inline constexpr char METER_DIR[] = "/usr/saltrune/config";
// The count of meters of the group METERGRP read last (0 before).
void vSetMeterCount(uint16_t uCount);

void USP_messark(ArgWord* pFrame);
UspRoutine uspdef_messark(char* pName);

uint32_t FBINIT_gettext(uint16_t uIndex);
void FBACT_gettext(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_gettext(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_gettext(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_metergrp(uint16_t uIndex);
void FBACT_metergrp(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_metergrp(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_metergrp(char* pName, FblInit* pInit, FblRead* pRead);
uint32_t FBINIT_metercfg(uint16_t uIndex);
void FBACT_metercfg(uint16_t uInstance, uint8_t* pData, const void* pArgs);
void FBREAD_metercfg(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
FblAction fbldef_metercfg(char* pName, FblInit* pInit, FblRead* pRead);

}  // namespace saltrune::plc
