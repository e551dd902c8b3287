// Decoders of an RTU's point-database objects: field tables, dead bands,
// data blocking, the SOS command table and the terminal-client host table.
//
// Each takes the object's lower-cased name (writable: the numbers are read
// from its end and the text is cut in front of each number read), the
// object's bytes inside the loaded image with their count, and the node the
// caller has just appended. A table whose announced length runs past the
// object is reported with an "ERROR: " line and only the entries inside the
// object are used; nothing is ever read outside the object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.hpp"

namespace uff {

// The load/store file's bytes inside the image (its name and size are
// M.sLsFileName and M.wLsFileSize). The model has no field for them.
extern const uint8_t* pLsFileRaw;

inline constexpr size_t RT_RECORD = 6;
inline constexpr size_t DBND_SHORT_RECORD = 8;
inline constexpr size_t DBND_TEXT_RECORD = 17;
inline constexpr size_t DBND_TEXT_WIDTH = 11;
inline constexpr size_t BT_RECORD = 4;
inline constexpr size_t INIT_RECORD = 38;
inline constexpr size_t TS_RECORD = 9;
inline constexpr size_t TS_OLD_RECORD = 7;
inline constexpr size_t VNAMES_FIXED = 46;
inline constexpr size_t VNAMES_ENTRY = 28;
inline constexpr size_t HC_FIXED = 76;
inline constexpr size_t HC_HOST = 13;
inline constexpr size_t HC_MAX_HOSTS = 8;
inline constexpr uint32_t BLOCK_DROPPED = 9999999;  // start of an overlapped block: no field reaches it
inline constexpr uint32_t TS_CURRENT_MARK = 0xFFFFFFFFu;

// Field table ("rt" layout). Writes the BLOB rank addresses back into the
// object unless BLOB_ANY_ADDR is set.
void vSetupRtdb(char* name, uint8_t* object, size_t objectSize, RtdbNode* node);
// Dead bands, 8-byte form.
void vSetupDbnd(char* name, const uint8_t* object, size_t objectSize, DeadbandNode* node);
// Dead bands, 17-byte text form; overlapping entries are dropped.
void vSetupLinDbnd(char* name, const uint8_t* object, size_t objectSize, DeadbandNode* node);
// Data blocking; the caller has sorted the entries. Overlapped blocks move
// to the end with the start BLOCK_DROPPED.
void vSetupBlocking(char* name, const uint8_t* object, size_t objectSize, BlockNode* node);
// Terminal-client host table; at most HC_MAX_HOSTS hosts are kept.
void vSetupTCHost(char* name, const uint8_t* object, size_t objectSize, TCHostNode* node);
// SOS command table: byte count and a pointer behind the count word.
void vSetupSosMod(char* name, const uint8_t* object, size_t objectSize, SosNode* node);

// The value word of a text-form dead band (a text of at most `width` bytes).
uint32_t uDbndValueWord(const char* text, size_t width);

}  // namespace uff
