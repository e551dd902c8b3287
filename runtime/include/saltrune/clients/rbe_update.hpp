// RbeUpdateRequest: CMD_RBE_UPDATE to the RBE publishers ("MqttPublisher",
// "MqttPublisherX%d", "MQttRbePr%d", the JSON publishers), by which the PLC
// module, the automation processor and the pod master force an RTU's BIRTH
// or DEATH, renew the publisher's BIRTH sequence, or set the address and
// path its gateway BIRTH and ECHO carry. No reply is ever sent (reply id -1).
// Payload offsets, little-endian:
//
//   0   int32   command: 1 force BIRTH, 0 force DEATH, 2 renew the BIRTH
//               sequence, -1 set address and path; other values at or below
//               1 act as 1, values above 2 do nothing
//   4   int32   channel                  | command -1: IPv4 address, 4 bytes
//   8   int32   RTU address              |   in network order
//   12  int32   reserved (low 16 bits    | command -1: path text, 16 bytes
//               kept with a forced record)|  at 8..23
//   send size 28 (commands 0 to 2), at least 36 for command -1
//
// Header-only and free of the runtime library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "saltrune/commands.hpp"
#include "saltrune/message.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

// The request form r in m, reply id -1 (the caller sets the message type):
// the send size.
template <class R>
size_t uBuildRbeUpdate(ModuleMessage& m, const R& r) {
    m.uCmd = CMD_RBE_UPDATE;
    m.iReplyId = -1;
    ByteWriter w = m.writer();
    r.bWrite(w);
    return uSendLen(R::SIZE);
}

inline constexpr int32_t RBE_UPDATE_DEATH = 0;
inline constexpr int32_t RBE_UPDATE_BIRTH = 1;
inline constexpr int32_t RBE_UPDATE_RENEW = 2;
inline constexpr int32_t RBE_UPDATE_PATH = -1;

struct RbeUpdateRequest {
    int32_t lCommand = RBE_UPDATE_BIRTH;
    int32_t lChannel = 0;
    int32_t lRtu = 0;
    int32_t lReserved = 0;

    static constexpr auto FIELDS = fields(&RbeUpdateRequest::lCommand, &RbeUpdateRequest::lChannel,
                                          &RbeUpdateRequest::lRtu, &RbeUpdateRequest::lReserved);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 16);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    size_t uBuild(ModuleMessage& m) const { return uBuildRbeUpdate(m, *this); }
};

// The command -1 form.
struct RbeUpdatePath {
    int32_t lCommand = RBE_UPDATE_PATH;
    std::array<uint8_t, 4> abAddress = {};  // network order
    char acPath[16] = {};                   // NUL-padded; empty: the broker's own again

    static constexpr auto FIELDS =
        fields(&RbeUpdatePath::lCommand, &RbeUpdatePath::abAddress, &RbeUpdatePath::acPath);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 24);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    std::string_view sPath() const { return std::string_view(acPath, strnlen(acPath, sizeof acPath)); }
    void vSetPath(std::string_view s) {
        std::memset(acPath, 0, sizeof acPath);
        std::memcpy(acPath, s.data(), s.size() < sizeof acPath ? s.size() : sizeof acPath);
    }

    size_t uBuild(ModuleMessage& m) const { return uBuildRbeUpdate(m, *this); }
};

// The command word of a received CMD_RBE_UPDATE (uLen as the receive gave
// it); false when not even that arrived.
inline bool bRbeUpdateCommand(const ModuleMessage& m, size_t uLen, int32_t& lCommand) {
    ByteReader r(m.abData, ModuleMessage::uSent(uLen));
    lCommand = r.i32();
    return r.bOk();
}

}  // namespace saltrune
