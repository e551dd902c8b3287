// Decoders of an RTU's point-database objects: field tables, dead bands,
// data blocking, the SOS command table and the terminal-client host table.
//
// Each takes the object's lower-cased name (writable: the numbers are read
// from its end and the text is cut in front of each number read), the
// object's bytes and the node the caller has just appended. The object is
// only read, through bounded readers; the node keeps copies. A table whose
// announced length runs past the object is reported with an "ERROR: " line
// and only the entries inside the object are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "model/model.hpp"
#include "saltrune/record.hpp"

namespace uff {

using ObjectBytes = std::span<const uint8_t>;

// Field-table entry of an "rt" object.
struct RtEntry {
    uint16_t wCount = 0;
    uint16_t wType = 0;     // bits 0-6 type code, 7 no RBE
    uint16_t wAddress = 0;

    static constexpr auto FIELDS = saltrune::fields(&RtEntry::wCount, &RtEntry::wType, &RtEntry::wAddress);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

inline constexpr size_t RT_RECORD = RtEntry::SIZE;
inline constexpr size_t DBND_SHORT_RECORD = 8;
inline constexpr size_t DBND_TEXT_RECORD = 17;
inline constexpr size_t DBND_TEXT_WIDTH = 11;
inline constexpr size_t BT_RECORD = 4;
inline constexpr size_t INIT_RECORD = InitValueEntry::SIZE;
inline constexpr size_t TS_RECORD = TimeStampEntry::SIZE;
inline constexpr size_t TS_OLD_RECORD = 7;
inline constexpr size_t VNAMES_FIXED = 46;
inline constexpr size_t VNAMES_ENTRY = VarAlias::SIZE;
inline constexpr size_t HC_FIXED = 76;
inline constexpr size_t HC_HOST = TCHostEntry::SIZE;
inline constexpr size_t HC_MAX_HOSTS = 8;
inline constexpr uint32_t BLOCK_DROPPED = 9999999;  // start of an overlapped block: no field reaches it
inline constexpr uint32_t TS_CURRENT_MARK = 0xFFFFFFFFu;

// Field table ("rt" layout). A BLOB is addressed by its rank among the kept
// records unless BLOB_ANY_ADDR is set; shown (when given) gets the entries
// inside the object with that address, as the report prints them.
void vSetupRtdb(char* name, ObjectBytes object, RtdbNode* node, std::vector<RtEntry>* shown = nullptr);
// Dead bands, 8-byte form.
void vSetupDbnd(char* name, ObjectBytes object, DeadbandNode* node);
// Dead bands, 17-byte text form; overlapping entries are dropped.
void vSetupLinDbnd(char* name, ObjectBytes object, DeadbandNode* node);
// Data blocking, sorted by start. Overlapped blocks move to the end with
// the start BLOCK_DROPPED.
void vSetupBlocking(char* name, ObjectBytes object, BlockNode* node);
// Terminal-client host table; at most HC_MAX_HOSTS hosts are kept.
void vSetupTCHost(char* name, ObjectBytes object, TCHostNode* node);
// SOS command table: its byte count and a copy of the length word and table.
void vSetupSosMod(char* name, ObjectBytes object, SosNode* node);

// The value word of a text-form dead band (a text of at most `width` bytes).
uint32_t uDbndValueWord(const char* text, size_t width);

}  // namespace uff
