// CipPoller: Logix tags read and written by name over a class 3 EtherNet/IP
// connection, on the field-master skeleton. The pure parts (request paths,
// request building, reply walking) take spans and callbacks, so tests and
// the fuzz target drive them without sockets or queues.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "master.hpp"
#include "saltrune/files/rtu_config_families.hpp"
#include "saltrune/wire.hpp"

namespace cip {

namespace cc = saltrune::rtucfg::cip;
using master::RtuNode;

// ------------------------------------------------------------ codes
inline constexpr uint8_t SVC_MULTIPLE = 0x0A, SVC_READ = 0x4C, SVC_WRITE = 0x4D, SVC_RMW = 0x4E,
                         SVC_READ_FRAG = 0x52;
inline constexpr uint16_t T_BOOL = 0xC1, T_SINT = 0xC2, T_INT = 0xC3, T_DINT = 0xC4, T_LINT = 0xC5, T_USINT = 0xC6,
                          T_UINT = 0xC7, T_UDINT = 0xC8, T_ULINT = 0xC9, T_REAL = 0xCA, T_LREAL = 0xCB,
                          T_STRING = 0xD0, T_BITS = 0xD3, T_STRUCT = 0x2A0, T_LOG = 255;
// PointDataType codes.
inline constexpr int16_t PT_BOOLEAN = 1, PT_SINT16 = 4, PT_UINT16 = 5, PT_SINT32 = 8, PT_UINT32 = 9, PT_REAL32 = 10;

// Sizes of the shared buffer: headers in front, the CIP area behind.
inline constexpr size_t HEAD_ROOM = 46;
inline constexpr size_t CIP_AREA = 766;
inline constexpr size_t BUFFER_SIZE = HEAD_ROOM + CIP_AREA;  // 812
inline constexpr size_t FRAG_MAX = 3490;
inline constexpr size_t FRAG_BUFFER = 4000;
inline constexpr size_t REQUEST_COPY = 600;
inline constexpr size_t GROUP_MAX = 10;
inline constexpr char SINGLE_MODE_TYPE[] = "ULGX80";

// ------------------------------------------------------ poll records
struct Poll {
    char acTag[cc::TAG_SIZE + 1] = {};
    uint16_t wType = 0;
    uint16_t wRead = 0;   // element count; 0 continuation row
    uint16_t wPoints = 0;
    uint32_t uPoint = 0;
    uint16_t wTrigAt = 0, wTrigMode = 0, wTrigValue = 0, wSizeAt = 0;
    bool bPlus() const { return acTag[0] == '+' && acTag[1] == 0; }
};
bool bPollAt(std::span<const uint8_t> table, size_t uIndex0, Poll& out);
inline size_t uPolls(std::span<const uint8_t> table) { return table.size() / cc::PollRecord::SIZE; }

// ------------------------------------------------------------ tag list
struct TagEntry {
    int32_t lAddress = 0;
    std::string sName;  // at most 100 characters
    int32_t lType = PT_SINT16;
};
// Parses the .cfg lines ("%d,%s"), at most uCount of them; entries sorted
// by address (modulo 100000) for the look-up.
std::vector<TagEntry> vParseTagList(std::span<const char> text, size_t uCount);
// The big-endian count of a .pub file's first 4 bytes; 0 when shorter.
size_t uPubCount(std::span<const uint8_t> pub);
// Index of the entry for a point address (modulo 100000), or -1.
int iTagByRtdb(const std::vector<TagEntry>& tags, int32_t lAddress);

// ------------------------------------------------------ request paths
// Underscore indices become brackets: Tbl_3_ -> Tbl[3], Grid_1,2_ -> Grid[1,2].
std::string sUnderscoreIndices(const std::string& s);
// The request path of a name into out: its length in bytes (even), -2 for
// a '[' without ']', -1 when out cannot hold it.
int iBuildIoi(const std::string& sName, std::span<uint8_t> out);
// The element index after '[' raised by iAdd (16-bit); names with a '.'
// behind the ']' stay as they are.
std::string sAdjustIndex(const std::string& s, int iAdd);

// --------------------------------------------------------- requests
// What one poll's requests need to know of the RTU.
struct PollEnv {
    std::span<const uint8_t> table;
    const std::vector<TagEntry>* pTags = nullptr;
    uint32_t uFlags = 0;
};
// Records of the group that starts at uFirst (grouped or single mode).
size_t uGroupSize(const PollEnv& e, size_t uFirst, bool bSingle);
// Multiple Service Packet of the group's first min(n, 10) records into out:
// its length, or -1. uFragOffsetAt: position of the 0x52 byte offset (0 none).
int iBuildGroupRead(const PollEnv& e, size_t uFirst, size_t nGroup, std::span<uint8_t> out, size_t& uFragOffsetAt);
// One Read Tag of record uIndex (single-request mode): length or -1.
int iBuildSingleRead(const PollEnv& e, size_t uIndex, std::span<uint8_t> out);
// The placeholder path of a "+" record without a tag name.
inline constexpr uint8_t PLACEHOLDER_PATH[11] = {5, 0x91, 5, 'U', 'N', 'K', 'N', 'O', 'W', 'N', 0};

// ----------------------------------------------------------- writes
struct WriteEnv {
    PollEnv poll;
    bool bMerge = false;  // MERGE_2INT_AS_REAL
    std::function<int16_t(int32_t lAddress)> wType;  // PointDataType of a point
};
// One write request of a CMD_WRITE_DATA: the Write Tag (or Read Modify
// Write Tag for bits) of as many values as one request takes.
struct WriteOut {
    int iLen = 0;               // request bytes; negative: refused (-1 no record, -2 no brackets, -3 no path)
    uint8_t bService = 0;
    size_t uUsed = 0;           // values used (bit writes may leave some for the next word)
    bool bStringLen = false;    // a STRING record: the .Len write follows
    std::string sLenName;       // its tag
    uint32_t uTextLen = 0;
    size_t uRecord = 0;
    // The database echo of bit writes: address, value.
    std::vector<std::pair<int32_t, int32_t>> echo;
};
// Values: 4 bytes each (8 for the 64-bit types, text for STRING), as the
// message carries them; uBytes what arrived.
WriteOut xBuildWrite(const WriteEnv& e, int32_t lA, int32_t lN, const uint8_t* pValues, size_t uBytes,
                     std::span<uint8_t> out);
// The DINT write of a STRING's length.
int iBuildLenWrite(const std::string& sName, uint32_t uLen, std::span<uint8_t> out);

// ------------------------------------------------------------ replies
// One block of values for the point database: the CIP type decides the
// conversion (values for BOOL from bits, the special word for single bits).
using Sink = std::function<int(int32_t lAddress, uint32_t uCount, uint16_t wType, const uint8_t* p, size_t uBytes)>;
struct SpecialWord {
    uint8_t ab[4] = {};
    uint32_t uMask = 1;
};
// Walks a single Read Tag reply (data type word, data) for the records from
// uIndex: the result (0, 1, or the failing write's -1).
int iWalkSingle(const PollEnv& e, size_t uIndex, const uint8_t* p, size_t n, const Sink& sink);
// Walks a Multiple Service Packet reply, or with bStruct the assembled
// structure data (12-byte head, then the data). bShort: the reply held
// less than the records describe. An error in a service answers 3 (data error).
int iWalkMulti(const PollEnv& e, size_t uIndex, const uint8_t* p, size_t n, bool bStruct, SpecialWord& sw,
               const Sink& sink, bool& bShort);
// Point values of a block (as the database takes them): bytes per value.
size_t uValueBytes(uint16_t wType);
// The values of n elements of wType from p (uBytes there) into out: the
// number of values, never reading beyond uBytes.
size_t uConvertValues(uint16_t wType, uint32_t n, const uint8_t* p, size_t uBytes, SpecialWord& sw,
                      std::vector<uint8_t>& out);
const char* sGeneralStatus(unsigned s);

// -------------------------------------------------- EtherNet/IP frames
inline constexpr size_t ENCAP = 24;
inline constexpr char CONTEXT[9] = "Kestrow!";
size_t uBuildRegister(std::span<uint8_t> out);
// Forward Open: 88 bytes with a path, 86 without.
size_t uBuildForwardOpen(std::span<uint8_t> out, uint32_t uSession, int32_t lRtu, uint8_t bCounter, uint16_t wVendor,
                         uint32_t uSerial, uint16_t wPath);
// The originator serial's wire bytes from the MAC (null: the default).
uint32_t uOriginatorSerial(const uint8_t* pMac);
// SendUnitData header (46 bytes) for an L-byte request.
size_t uBuildUnitHeader(std::span<uint8_t> out, uint32_t uSession, uint32_t uConnId, uint16_t wSeq, size_t uLen);
// The 26 bytes behind the header of a connected reply.
struct UnitReply {
    uint16_t wAddrType = 0, wDataType = 0, wDataLen = 0, wSeq = 0;
    uint8_t bService = 0, bStatus = 0, bAddWords = 0;
};
bool bParseUnitReply(std::span<const uint8_t> in, UnitReply& out);

// ----------------------------------------------------------- process
struct CipRtu {
    cc::Params prm;
    bool bSingle = false;
    std::vector<TagEntry> tags;
    uint32_t uSession = 0, uConnId = 0;
    uint16_t wSeq = 0;
    uint8_t bSerialCounter = 0;
    uint8_t bLastOutcome = 2;
    int32_t lLastValue = 0;
    uint8_t bService = 0;
    int32_t lPollIndex0 = -1;
};
inline CipRtu* pCip(RtuNode* p) { return static_cast<CipRtu*>(p->pState); }
extern const master::MasterEngine kCipEngine;
extern bool _iCustMerge;

}  // namespace cip
