// The point database's storage core: the node table loaded from DBM.1.cfg,
// point look-ups, writes with dead bands and RBE marking, reads, and RBE
// collection and control.
//
// The request-level operations take the request payload and the reply
// payload; the two may be the same buffer (the server answers in place),
// so every operation reads its request words before it writes the reply.
// Each returns a DbmReply: the reply payload length and, when the reply is
// a failed one, the error code, which the operation has already put into
// payload word 0. The server adds MSG_ERROR when iError is not 0 and sends
// uSendLen(uLen).
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/wire.hpp"

// 512-byte category mask of the process; _pDiagMask points at it. Node n's
// category bit is bit n % 8 of byte n / 8.
extern uint8_t _abDiagMask[DIAG_MASK_BYTES];

namespace saltrune::dbm {

// UTF-STRING item in the value store: uint16 capacity, uint16 length, the
// text, then a change bitmap for class 0 (when enabled) and one for class 1
// (when enabled).
struct UtfItem {
    static constexpr size_t HEAD_SIZE = 4;
    static constexpr uint32_t uBitmapBytes(uint32_t cap) { return cap ? (cap - 1) / 8 + 1 : 0; }
};

// EVENTS queue in the value store: 4 header bytes, then 16-byte entries,
// depth of them for one enabled class, twice that for both. Header: new
// events of class 0, of class 1, depth, overflow (bits 0-6 count, bit 7 set:
// class 1's).
struct EventQueue {
    static constexpr size_t HEAD_SIZE = 4;
    static constexpr size_t NEW0 = 0, NEW1 = 1, DEPTH = 2, OVERFLOW = 3;
    static constexpr uint8_t OVERFLOW_CLASS1 = 0x80;
};

// One RTU's points. The arrays point into aWords (one allocation, taken at
// load) and the value store into aStore; nothing is allocated after load.
struct DbmNode {
    uint32_t uRtu = 0;
    int32_t iLockHolder = -1;  // queue id holding the node; -1 free
    uint32_t uPointCount = 0;
    uint32_t auRbeCursor[RBE_CLASSES] = {};
    uint32_t auRbeCount[RBE_CLASSES] = {};  // points pending per class
    uint32_t* puDesc = nullptr;
    uint32_t* puValue = nullptr;     // scalar value, or store offset
    uint32_t* puRef = nullptr;       // RBE reference (option 29) or null
    uint32_t* puDeadband = nullptr;  // option 31 or null
    uint32_t* puXref = nullptr;      // option 30 or null
    uint32_t uStoreSize = 0;
    uint8_t* pbStore = nullptr;
    uint32_t uLastWriteTime = 0;
    int32_t iLastWriteAddr = 0;
    int32_t iLastWriteCount = 0;
    uint16_t wLogCategory = 0;  // table index * 16

    std::vector<uint32_t> aWords;
    std::vector<uint8_t> aStore;

    // The arrays point into the node's own buffers: moved, never copied.
    DbmNode() = default;
    DbmNode(DbmNode&&) noexcept = default;
    DbmNode& operator=(DbmNode&&) noexcept = default;
    DbmNode(const DbmNode&) = delete;
    DbmNode& operator=(const DbmNode&) = delete;

    uint32_t uAddr(uint32_t i) const { return PointDescriptor::uAddress(puDesc[i]); }
    uint32_t uType(uint32_t i) const { return PointDescriptor::uType(puDesc[i]); }
    uint16_t uDiag(uint16_t level) const { return static_cast<uint16_t>(wLogCategory | level); }
};

// The node table of the process, in file order.
struct DbmTable {
    std::vector<DbmNode> aNodes;
    uint32_t uCount() const { return static_cast<uint32_t>(aNodes.size()); }
};

struct DbmReply {
    int32_t iError = 0;  // 0: good reply; else the code in payload word 0
    uint32_t uLen = 0;   // reply payload bytes
};

// ------------------------------------------------------------------ loading

// Results of DBM_Init besides 0.
inline constexpr int DBM_INIT_NOMEM = -1;      // allocation failed
inline constexpr int DBM_INIT_INVALID = -2;    // node refused; reader is past it
inline constexpr int DBM_INIT_TRUNCATED = -3;  // the file ends inside the node

// Reads one node entry and builds the node. On DBM_INIT_INVALID the reader
// stands after the node's bytes, so loading can go on with the next.
int DBM_Init(DbmNode& node, ByteReader& r);

// Loads the nodes that follow the file header (uint32 node count first).
// Bad nodes are logged and left out; the table holds the good ones with
// categories set and switched on in _abDiagMask. Returns the node count, or
// -1 when the node table could not be allocated ("DB header alloc failed").
int iDbmLoad(DbmTable& t, std::span<const uint8_t> body);
// The same from an open file positioned after its header (Module_Starter's).
int iDbmLoadFile(DbmTable& t, std::FILE* fp);

// ----------------------------------------------------------------- look-ups

DbmNode* DBM_GetHeader(DbmTable& t, int32_t iRtu);
// Index of the point with the address's low 18 bits; otherwise bit 31 set
// with the index of the first higher point (or the last point).
int32_t DBM_Search(const DbmNode& n, int32_t iAddr);
inline constexpr int32_t DBM_NOT_FOUND = INT32_MIN;  // bit 31

struct DbmPointInfo {
    int32_t iType = 0, iFirst = 0, iLast = 0, iPrev = 0, iNext = 0, iElemSize = 0;
};
DbmPointInfo DBM_GetInfo(const DbmNode& n, int32_t iAddr);
// First point at or after the address's search position with that type; -1.
int32_t DBM_GetNext(const DbmNode& n, int32_t iAddr, int32_t iType);

// ------------------------------------------------------------------- writes

// Writes one block whose values the reader stands at; on success the reader
// is past them. Returns the number of changes, or -1 when the block is
// refused (nothing of it written).
int DBM_WriteData(DbmNode& n, int32_t iAddr, int32_t iCount, ByteReader& r);
// 1 when the new value counts as a change against the reference.
int Uint_Dead_Test(uint32_t uRef, uint32_t uNew, const uint32_t* puDeadband);
int Sint_Dead_Test(int32_t iRef, int32_t iNew, const int32_t* piDeadband);
// Marks the point, or its block, pending in every enabled class.
void Set_Rbe(DbmNode& n, uint32_t uIndex);

// Local time for the write stamps: seconds since 1970 minus the time-zone
// offset taken once at start (vDbmInitClock).
void vDbmInitClock();
uint32_t uDbmLocalNow();

// CMD_WRITE_DATA. The request starts with the RTU word (the node is the
// caller's look-up). uNow stamps a changing block.
DbmReply DBM_WriteRequest(DbmNode& n, ByteReader req, ByteWriter reply, uint32_t uNow);
// CMD_SET_QUALITY on the node: 0, or -1 for a range outside the node.
int DBM_Quality_Ctrl(DbmNode& n, int32_t iStart, int32_t iCount, int32_t iQuality);
DbmReply DBM_QualityRequest(DbmNode& n, ByteReader req, ByteWriter reply);

// -------------------------------------------------------------------- reads

// Raw and typed reads of a run: data bytes, or -1. The count comes back
// lowered to the points read. For UTF-STRING the count is the segment id
// and 0 bytes are returned.
int DBM_ReadData(const DbmNode& n, int32_t iAddr, int32_t& iCount, ByteWriter& dst);
int DBM_ReadDataTyped(const DbmNode& n, int32_t iAddr, int32_t& iCount, ByteWriter& dst);
// CMD_READ_DATA and CMD_READ_TYPED: error 2, or error 9 with the data
// when the run was cut.
DbmReply DBM_ReadRequest(const DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_ReadTypedRequest(const DbmNode& n, ByteReader req, ByteWriter reply);

// CMD_GET_INFO, CMD_GET_NEXT, CMD_XREF, CMD_NODE_STAT (category flag from
// _abDiagMask).
DbmReply DBM_GetInfoRequest(const DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_GetNextRequest(const DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_Xref(const DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_NodeStat(const DbmNode& n, ByteReader req, ByteWriter reply);

// ---------------------------------------------------------------------- RBE

// CMD_CHECK_RBE, CMD_READ_RBE, CMD_READ_RBE_TYPED: a class outside 0..3 is
// refused with error 2.
DbmReply DBM_CheckRbeData(DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_ReadRbeData(DbmNode& n, ByteReader req, ByteWriter reply);
DbmReply DBM_ReadRbeDataTyped(DbmNode& n, ByteReader req, ByteWriter reply);
// Mode 0 clear, 1 re-mark non-zero points, 2 re-mark all: 0, or -1 for an
// unknown mode. A class outside 0..3 changes nothing.
int DBM_Rbe_Ctrl(DbmNode& n, int32_t iClass, int32_t iMode);
// CMD_CTRL_RBE: echo, or error 1 for an unknown mode.
DbmReply DBM_RbeCtrlRequest(DbmNode& n, ByteReader req, ByteWriter reply);

}  // namespace saltrune::dbm
