// Archive files: blocks of point-database values that PLC programs keep in
// binary files of their own choosing, at byte offsets they pick, with the
// two CRC checks over file ranges.
//
// A block holds the values of consecutive points of one RTU in address
// order, each packed by its point type at the time of the call:
//   NULL 0 bytes (read back as 0); BOOLEAN, SINT8, UINT8 1 byte;
//   SINT16, UINT16 2; SINT24, UINT24 7 (three low bytes, then the whole
//   32-bit value); SINT32, UINT32, REAL32 4; STRING-32 32; STRING-256 256.
// Channels 0 .. 99 are little-endian, 100 and above big-endian (every field
// reversed); the database is always channel mod 100.
//
// Paths are used as the program gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binding.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::plc {

inline constexpr int32_t ARC_BIG_ENDIAN_FROM = 100;
// The largest value one point carries (STRING-256).
inline constexpr size_t ARC_VALUE_MAX = 256;

// One point of a typed read, as the archive moves it.
struct ArcPoint {
    uint32_t uType = 0;
    int32_t lAddress = 0;
    uint8_t abValue[ARC_VALUE_MAX] = {};  // as the database holds it (little-endian words)
};

// Opens (creating it when it cannot be opened) and positions the file:
// the descriptor, -1 when neither open works, -2 when the seek fails.
int OpenAndSeek(const char* sPath, int32_t lOffset);

// The bytes the type takes in a file; 0 for the types that take none.
size_t uArcFileWidth(uint32_t uType);
// Packs one point's value into its file form; the bytes written.
size_t uArcPack(const ArcPoint& p, bool bBigEndian, uint8_t* pOut);
// Takes one point's value of type p.uType from its file form (r holds
// exactly those bytes); false when r is short.
bool bArcUnpack(ByteReader& r, bool bBigEndian, ArcPoint& p);

// The points of a CMD_READ_TYPED reply of uLen bytes (after the type
// word) in m to the request (rtu, address, count), also of one the
// database cut (error 9): no item is read past the reply's end, none past
// the request's count or out. The points walked, 0 for no good answer.
size_t uArcReplyPoints(const ModuleMessage& m, size_t uLen, int32_t lRtu, int32_t lAddress, int32_t lCount,
                       std::span<ArcPoint> out);

// The typed points of lCount addresses from lAddress on: as many typed
// reads as the database needs (it answers one kind of point storage per
// read and cuts the answer there). 0 with the points read (fewer when the
// node ends), or the first read's error.
int32_t lReadTypedRange(int32_t lDbm, int32_t lRtu, int32_t lAddress, int32_t lCount, std::vector<ArcPoint>& points);

// The file functions, on the program's arguments.
int32_t VazRead(const char* sPath, int32_t lOffset, int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount);
int32_t VazWrite(const char* sPath, int32_t lOffset, int32_t lChannel, int32_t lRtu, int32_t lAddress, int32_t lCount);
int32_t VazChkSum(const char* sPath, int32_t lOffset, int32_t lLength);
int32_t VazChkCRC(const char* sPath, int32_t lOffset, int32_t lLength);
int32_t VazZero(const char* sPath, int32_t lOffset, int32_t lCount);

void USP_arcread(ArgWord* pFrame);
void USP_arcwrite(ArgWord* pFrame);
void USP_arcchksum(ArgWord* pFrame);
void USP_archkcrc(ArgWord* pFrame);
void USP_arczero(ArgWord* pFrame);
UspRoutine uspdef_arcread(char* pName);
UspRoutine uspdef_arcwrite(char* pName);
UspRoutine uspdef_arcchksum(char* pName);
UspRoutine uspdef_archkcrc(char* pName);
UspRoutine uspdef_arczero(char* pName);

}  // namespace saltrune::plc
