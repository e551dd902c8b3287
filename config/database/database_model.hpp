// The database family's part of the compiler model: an RTU's field tables,
// dead bands, blocks, initial values, time stamps, tags, SOS and spy tables,
// pod alias names, terminal-client host tables and the load/store file.
//
// Nodes hold copies of what their objects carry (typed entries where the
// layout is known, bytes where the table goes on unread); nothing points
// into a loaded image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace uff {

// Initial-value entry of an "init" object: first address, point count and
// the 32-byte value text as stored (string points take all 32 bytes).
struct InitValueEntry {
    uint32_t uAddress = 0;
    uint16_t wCount = 0;
    std::array<uint8_t, 32> abText{};

    static constexpr auto FIELDS =
        saltrune::fields(&InitValueEntry::uAddress, &InitValueEntry::wCount, &InitValueEntry::abText);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 38);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};

// One field device (an "rt" entry), completed by the matching and linking passes.
struct RtdbFieldRecord {
    uint32_t uPosition = 0;  // 1-based position of the entry in its object
    uint32_t uCount = 0;
    uint32_t uType = 0;      // bits 0-4 PointDataType, 6 block start, 7 block RBE, 31 no RBE
    uint32_t uAddress = 0;
    uint32_t uDeadband = 0;
    const InitValueEntry* pInit = nullptr;  // the initial value of the record's first point (an init node's entry)
};

inline constexpr uint32_t RTDB_TYPE_NO_RBE = 1u << 31;
inline constexpr uint32_t RTDB_TYPE_BLOCK_START = 1u << 6;
inline constexpr uint32_t RTDB_TYPE_BLOCK_RBE = 1u << 7;
inline constexpr uint32_t DBM_OPT_DEADBAND = 0xA0000000u;
inline constexpr uint32_t DBM_OPT_INIT = 0x10000000u;

struct RtdbNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uDbndOption = 0;
    uint32_t uPointCount = 0;
    uint32_t uRecordCount = 0;
    uint32_t uInitOption = 0;
    uint32_t uRecordBytes = 0;
    std::vector<RtdbFieldRecord> records;
};

struct DeadbandEntry {
    uint32_t uField = 0, uOffset = 0, uCount = 0, uValue = 0;
};
struct DeadbandNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uEntryBytes = 0;
    std::vector<DeadbandEntry> entries;
};

struct BlockEntry {
    uint32_t uStart = 0, uCount = 0, uFlags = 0xC0;
};
struct BlockNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBlockBytes = 0;
    std::vector<BlockEntry> blocks;
};

// An SOS command table goes to the RTU file as it stands: the object's
// length word and the uBytes table bytes behind it.
struct SosNode {
    int32_t lInstance = 0, lCircuit = 0, lChannel = 0;
    uint32_t uBytes = 0;
    std::vector<uint8_t> object;  // empty: the object ends before its length word

    const uint8_t* pTable() const { return object.empty() ? nullptr : object.data() + 4; }
};

// Time-stamp entry of a "ts" object in its current form.
struct TimeStampEntry {
    uint16_t wPoll = 0;
    uint32_t uAddress = 0;  // RTDB address of the stamp
    uint16_t wType = 0;
    uint8_t bFormat = 0;    // bits 0-6 format, 7 after dead banding

    static constexpr auto FIELDS = saltrune::fields(&TimeStampEntry::wPoll, &TimeStampEntry::uAddress,
                                                    &TimeStampEntry::wType, &TimeStampEntry::bFormat);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 9);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
struct TimeStampNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBytes = 0;  // the table's length as announced (whole entries when it ran past the object)
    std::vector<TimeStampEntry> entries;
};

struct InitValueNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    uint32_t uBytes = 0;
    std::vector<InitValueEntry> entries;  // sorted by address, overlaps removed
};

// Tag record: the tag word (RTDB address modulo 100000, point type in bits
// 26-30 once linked), then a name field whose width is the run's
// uTagNameLength.
struct TagRecord {
    uint32_t uWord = 0;
    std::string sName;  // up to the field's first NUL

    bool bRead(saltrune::ByteReader& r, size_t nameLen) {
        uWord = r.u32();
        sName = std::string(r.sFixed(nameLen));
        return r.bOk();
    }
    bool bWrite(saltrune::ByteWriter& w, size_t nameLen) const {
        w.u32(uWord);
        const size_t n = sName.size() < nameLen ? sName.size() : nameLen;
        w.bBytes(sName.data(), n);
        return w.bZeros(nameLen - n);
    }
};
struct TagNode {
    int32_t lChannel = 0, lCircuit = 0, lInstance = 0;
    int32_t lRtuAddress = 0;
    uint32_t uBytes = 0;  // records.size() * (uTagNameLength + 4)
    std::vector<TagRecord> records;
};

// A channel's spy table, handed to the RTU file as its command table.
struct SpyNode {
    int32_t lChannel = 0;
    std::vector<uint8_t> data;
};

// Pod alias entry of a "vnames" object (28 bytes).
struct VarAlias {
    int32_t lRegister = 0;
    std::string sAlias;  // blanks removed, upper case
    uint32_t uMode = 0;  // low byte: 0 read only, 1 write to DBM, 2 write to RTU

    static constexpr auto FIELDS = saltrune::fields(&VarAlias::lRegister, saltrune::text<20>(&VarAlias::sAlias),
                                                    &VarAlias::uMode);
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 28);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
struct VarNode {
    int32_t lChannel = 0;
    int32_t lPod = 0;
    char acPodName[33] = {};
    char acPodPasswd[9] = {};
    uint32_t uTableBytes = 0;  // the table's length word, cut to the entries inside the object
    std::vector<VarAlias> aliases;
};

// Host entry of a terminal-client host table (13 bytes).
struct TCHostEntry {
    uint8_t abIp[4] = {};
    std::string sAdaptor;

    static constexpr auto FIELDS = saltrune::fields(&TCHostEntry::abIp, saltrune::text<9>(&TCHostEntry::sAdaptor));
    static constexpr size_t SIZE = saltrune::uFieldsSize(FIELDS);
    static_assert(SIZE == 13);
    bool bRead(saltrune::ByteReader& r) { return saltrune::bReadFields(r, *this); }
    bool bWrite(saltrune::ByteWriter& w) const { return saltrune::bWriteFields(w, *this); }
};
struct TCHostNode {
    int32_t lClient = 0;
    int32_t lTable = 0;
    char acDial[32] = {}, acConnect[32] = {}, acFailure[32] = {};
    uint32_t uDropMode = 0, uMsgFlags = 0, uAdaptorDelay = 0, uHostPort = 0, uHostCount = 0;
    std::vector<TCHostEntry> hosts;  // at most HC_MAX_HOSTS
};

struct DatabaseModel {
    NodeList<RtdbNode> rtdbs;
    RtdbNode* pSegment = nullptr;  // the one RTDB every segment object adds to
    NodeList<RtdbFieldRecord> passThruRecords;  // the one-point records of pass-through RTUs
    NodeList<DeadbandNode> dbnds;
    NodeList<BlockNode> blocks;
    NodeList<SosNode> sosMods;
    NodeList<TimeStampNode> stamps;
    NodeList<InitValueNode> inits;
    NodeList<TagNode> tags;
    uint16_t uTagNameLength = 0;  // every tag object of the run shares it
    NodeList<SpyNode> spies;
    NodeList<VarNode> vars;
    NodeList<TCHostNode> tcHosts;

    // The load/store file, as the "ls" object carries it.
    std::string sLsFileName;
    std::vector<uint8_t> lsFile;
    uint32_t wLsFileSize = 0;
};

}  // namespace uff
