// A DF1 RTU in memory: its poll table and DF1 state, without a file, for
// the request builders and the reply cutting.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "df1.hpp"
#include "df1_poller.hpp"
#include "saltrune_test/hex.hpp"

namespace df1test {

// The held-bits mask of a database that has all n points asked for.
inline uint16_t uLowBits(uint16_t n) { return static_cast<uint16_t>(n >= 16 ? 0xFFFF : (1u << n) - 1); }

namespace dc = saltrune::rtucfg::df1;

// One poll record as a test writes it, in the order of the braces. lDest may be left out and is
// then -1.
struct Rec {
    const char* sAddress;
    uint8_t bForm;
    uint8_t bKind;
    uint16_t wRead;
    uint16_t wPoints;
    uint32_t uPoint;
    int32_t lDest = -1;
};

class Rtu {
public:
    explicit Rtu(const std::vector<Rec>& recs, uint32_t uFlags = dc::FLAG_NEW_POLL_TABLE, int32_t lAddress = 5,
                 uint32_t uOwn = 1) {
        for (const Rec& r : recs) {
            dc::PollRecordNew n;
            // Copies no more than the address field holds and no terminating zero. A longer text
            // is cut without notice.
            std::memcpy(n.acAddress, r.sAddress, std::min(std::strlen(r.sAddress), sizeof n.acAddress));
            n.bEncoding = r.bForm;
            n.bKind = r.bKind;
            n.wReadCount = r.wRead;
            n.wPointCount = r.wPoints;
            n.uPointAddress = r.uPoint;
            n.uDest = static_cast<uint32_t>(r.lDest);
            uint8_t ab[dc::PollRecordNew::SIZE];
            saltrune::ByteWriter w(ab, sizeof ab);
            n.bWrite(w);
            table_.insert(table_.end(), ab, ab + sizeof ab);
        }
        node.lAddress = lAddress;
        node.pEngine = &df1p::kDf1Engine;
        // Taken after the last insert, because a growing vector can move its bytes. The table must
        // not change from here on.
        node.pPolls = table_.data();
        node.params.lPollBytes = static_cast<int32_t>(table_.size());
        node.params.lTries = 3;
        node.lCircuitType = master::CIRCUIT_SERIAL;
        node.wDiagCategory = 16;
        state.params.uOwnStation = uOwn;
        state.params.uFlags = uFlags;
        // The node points at members of this object, so a copied Rtu would still refer to the
        // state of the one it was copied from.
        node.pState = &state;
    }
    // Members are destroyed in reverse order, state before node. Clearing the pointer keeps the
    // node from referring to a state that is already gone.
    ~Rtu() { node.pState = nullptr; }
    master::RtuNode node;
    df1fam::Df1State state;

private:
    std::vector<uint8_t> table_;
};

inline constexpr const saltrune_test::HexText& sHex = saltrune_test::spacedLowerHex;

inline constexpr auto& xBytes = saltrune_test::hex;

// An environment with a fixed TNS, a PLC, and a point database stand-in.
inline df1p::BuildEnv xEnv(const Rtu& r, uint8_t bFamily = 0, uint8_t bModel = 0, uint16_t wTns = 1) {
    df1p::BuildEnv e;
    e.bDst = static_cast<uint8_t>(r.node.lAddress);
    e.bSrc = static_cast<uint8_t>(r.state.params.uOwnStation);
    e.wTns = wTns;
    e.uFlags = r.state.params.uFlags;
    e.plc = df1p::PlcId{bFamily, bModel};
    e.wCategory = 16;
    // Picks the register type by address alone: 29999 gives 1, 30000 gives 5 and 42001 gives 10.
    e.wType = [](int32_t a) -> uint16_t { return a <= 29999 ? 1 : a <= 42000 ? 5 : 10; };
    // Reports all points asked for as held, with value 0. For 4 points the mask h is 0x000F.
    e.bPrevWord = [](int32_t, uint16_t n, uint16_t& w, uint16_t& h) {
        h = df1test::uLowBits(n);
        w = 0;
        return true;
    };
    return e;
}

}  // namespace df1test
