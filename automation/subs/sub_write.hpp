// What the subscription decoders share: the bounded varint reader, the
// value writes (one message each to the RTU task, or collected for the
// point database) and the trigger after a message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "rtu/rtu_directory.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::automation {

inline constexpr size_t SUB_TEXT_POINT = 256;
// The most value bytes one block of a write message carries (the payload
// less the RTU word, the block's head and the end block).
inline constexpr size_t SUB_BLOCK_MAX = MSG_PAYLOAD_MAX - 4 - 8 - 8;

// A varint of the wire format from r; false (r failed) when r ends inside it
// or it runs past ten bytes.
bool bReadVarint(ByteReader& r, uint64_t& uValue);
// Moves r past one value of wire type iWire; false when it does not fit.
bool bSkipWireValue(ByteReader& r, int iWire);

class SubWriter {
public:
    // bAtOnce: every block is its own message to the RTU task (lProtType);
    // otherwise blocks are collected for the point database.
    SubWriter(AutomationContext& ctx, const RtuEntry& e, bool bAtOnce, long lProtType = 2000);

    // One block of iPoints points whose bytes are p (n bytes). Addresses are
    // summed from a definition file's offsets and a payload's indexes: a block
    // reaching past the database's address range is dropped (logged once).
    void vBlock(int64_t lAddress, const void* p, size_t n, int32_t iPoints = 1);
    void vWord(int64_t lAddress, uint32_t u) { vBlock(lAddress, &u, 4); }
    // The zero value of a field's format (1 to 5, 43, 44 one word; 8 to 10
    // two; 6 a text point); other formats nothing.
    void vZero(int64_t lAddress, uint16_t wFormat);
    // Sends what is collected to the point database (or the RTU task when bProt).
    void vFlush(bool bProt = false);
    // The trigger of the row by its Mod; bZeroFirst: Mod 2 clears TrgR first.
    void vTrigger(const AutomationRow& row, bool bZeroFirst);

    uint32_t uSent() const { return uSent_; }

private:
    void vSend(int32_t lQid, ModuleMessage& m, size_t uLen);
    void vStart();

    AutomationContext& ctx_;
    const RtuEntry& e_;
    bool bAtOnce_;
    long lProtType_;
    std::unique_ptr<ModuleMessage> pOne_;
    std::optional<dbm::WriteRequest> req_;
    uint32_t uSent_ = 0;
    bool bRangeLogged_ = false;
};

}  // namespace saltrune::automation
