// A Totalflow RTU built in memory for the unit tests, with the shared point
// database behind its database port, every message it gets recorded.
#pragma once

#include <cctype>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "saltrune/commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/exchange.hpp"
#include "saltrune_test/fake_dbm.hpp"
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

// The point database behind the engine's database port: the shared one,
// every write and every message sent without waiting also recorded.
struct FakeDb {
    saltrune_test::FakeDbmCore core;
    std::vector<std::vector<Block>> writes;        // CMD_WRITE_DATA waited for
    std::vector<Bytes> sent;                       // messages sent without waiting (payload)
    std::vector<uint32_t> sentCmds;
};
inline FakeDb* g_db = nullptr;
inline constexpr int32_t kDbQid = 1;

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

// The write answered in m, as the queue's exchange leaves it.
inline int iWrite(tf::TotalflowContext&, ModuleMessage* m, size_t uSend) {
    g_db->writes.push_back(vBlocks(m, uSend));
    g_db->core.uAnswer(*m, uSend, kDbQid);
    return saltrune::bRefused(*m) ? -1 : 0;
}
inline void vSend(tf::TotalflowContext&, ModuleMessage* m, size_t uSend) {
    g_db->sent.emplace_back(m->abData, m->abData + (uSend - MSG_LEN_BASE));
    g_db->sentCmds.push_back(m->uCmd);
    ModuleMessage taken = *m;  // no answer goes back
    g_db->core.uAnswer(taken, uSend, kDbQid);
}
inline uint16_t wType(tf::TotalflowContext&, master::RtuNode*, int32_t a) {
    return static_cast<uint16_t>(g_db->core.uTypeOf(a));
}
// A raw read of the points: how many values came, -1 refused.
inline int iRead(tf::TotalflowContext&, master::RtuNode* p, int32_t a, int32_t n, int32_t* out, size_t uMax) {
    using saltrune::dbm::DbmReadRequest;
    ModuleMessage m{};
    const size_t uSend = saltrune::dbm::uReadRequest(m, tf::MT_ELEMENT_READ, 2, DbmReadRequest{p->lAddress, a, n}, false);
    const size_t uLen = g_db->core.uAnswer(m, uSend, kDbQid);
    if (saltrune::bRefused(m)) return -1;
    saltrune::ByteReader r(m.abData, ModuleMessage::uHave(uLen));
    r.bSkip(DbmReadRequest::SIZE);
    int k = 0;
    for (; k < n && static_cast<size_t>(k) < uMax; ++k) {
        const int32_t v = r.i32();
        if (!r.bOk()) break;
        out[k] = v;
    }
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
        c->lDbQid = kDbQid;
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
