// A Totalflow RTU built in memory for the unit tests, with a point database
// that records every message and answers type questions and reads from a table.
#pragma once

#include <cctype>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune_test/hex.hpp"
#include "totalflow.hpp"

namespace tf_test {

using Bytes = std::vector<uint8_t>;
namespace tf = totalflow;

using saltrune_test::hex;

inline constexpr const saltrune_test::HexText& tohex = saltrune_test::packedUpperHex;

struct Poll {
    uint16_t op = 0, help = 0;
    std::string params;
    uint16_t cnt = 0, r32 = 0, ints = 0, str = 0, dbl = 0, skip = 0, skipTest = 0, skipVal = 0, result = 0;
};

inline Bytes record(const Poll& p) {
    tf::TotalflowPollRecord r;
    r.wOpCode = p.op;
    r.wHelper = p.help;
    std::memcpy(r.acParams, p.params.c_str(), std::min(p.params.size(), sizeof r.acParams));
    r.wCount = p.cnt;
    r.wFloatAddress = p.r32;
    r.wIntAddress = p.ints;
    r.wStringAddress = p.str;
    r.wDouble = p.dbl;
    r.wSkipRegister = p.skip;
    r.wSkipTest = p.skipTest;
    r.wSkipValue = p.skipVal;
    r.wResult = p.result;
    Bytes b(tf::POLL_SIZE);
    saltrune::ByteWriter w(b.data(), b.size());
    r.bWrite(w);
    return b;
}

// One block {address, count, value words} of a recorded CMD_WRITE_DATA.
struct Block {
    int32_t addr, count;
    std::vector<uint32_t> words;  // 4-byte slots (a text slot as 8 words)
};

struct FakeDb {
    std::vector<std::vector<Block>> writes;        // CMD_WRITE_DATA waited for
    std::vector<Bytes> sent;                       // messages sent without waiting (payload)
    std::vector<uint32_t> sentCmds;
    std::map<int32_t, uint16_t> types;             // point types (default SINT32)
    std::map<int32_t, int32_t> values;             // values for reads
    bool bRefuse = false;
    bool bReadFails = false;
};
inline FakeDb* g_db = nullptr;

inline std::vector<Block> vBlocks(const ModuleMessage* m, size_t uSend) {
    std::vector<Block> out;
    saltrune::ByteReader r(m->abData, uSend - MSG_LEN_BASE);
    r.i32();
    for (;;) {
        Block b{r.i32(), r.i32(), {}};
        if (!r.bOk() || b.count == 0) break;
        for (int32_t k = 0; k < b.count; ++k) b.words.push_back(r.u32());
        out.push_back(b);
    }
    return out;
}

inline int iWrite(tf::TotalflowContext&, ModuleMessage* m, size_t uSend) {
    g_db->writes.push_back(vBlocks(m, uSend));
    return g_db->bRefuse ? -1 : 0;
}
inline void vSend(tf::TotalflowContext&, ModuleMessage* m, size_t uSend) {
    g_db->sent.emplace_back(m->abData, m->abData + (uSend - MSG_LEN_BASE));
    g_db->sentCmds.push_back(m->uCmd);
}
inline uint16_t wType(tf::TotalflowContext&, master::RtuNode*, int32_t a) {
    auto it = g_db->types.find(a);
    return it == g_db->types.end() ? uint16_t{saltrune::dbm::PT_SINT32} : it->second;
}
inline int iRead(tf::TotalflowContext&, master::RtuNode*, int32_t a, int32_t n, int32_t* out, size_t uMax) {
    if (g_db->bReadFails) return -1;
    int k = 0;
    for (; k < n && static_cast<size_t>(k) < uMax; ++k) out[k] = g_db->values[a + k];
    return k;
}
inline const tf::DbPort kFakeDb = {iWrite, vSend, wType, iRead};

struct Rtu {
    master::RtuNode node;
    tf::TotalflowRtu state;
    Bytes polls;
    FakeDb db;
    tf::TotalflowContext* c = tf::pNewContext();

    explicit Rtu(std::vector<Poll> records = {}, const char* name = "WELL7", int32_t address = 1) {
        for (const auto& r : records) {
            Bytes b = record(r);
            polls.insert(polls.end(), b.begin(), b.end());
        }
        node.lAddress = address;
        std::snprintf(node.acName, sizeof node.acName, "%s", name);
        node.pState = &state;
        node.pPolls = polls.data();
        node.params.lPollBytes = static_cast<int32_t>(polls.size());
        node.params.lTries = 1;
        node.params.lTimeout = 100;
        node.pCircuit = &node.circuitStore;
        node.lCircuitType = master::CIRCUIT_TCP;
        state.abAppTypes[1] = 1;
        state.abAppTypes[2] = 0;
        std::memset(state.abAppTypes + 3, 0xFF, sizeof state.abAppTypes - 3);
        std::memcpy(state.station.acReadCode, "RDCD", 4);
        std::memcpy(state.station.acWriteCode, "WRCD", 4);
        c->pDb = &kFakeDb;
        c->lDbQid = 1;
        g_db = &db;
        tf::vSetStation(*c, &node);
    }
    ~Rtu() {
        tf::vFreeContext(c);
        g_db = nullptr;
    }
    Rtu(const Rtu&) = delete;
    Rtu& operator=(const Rtu&) = delete;
};

}  // namespace tf_test
