// The give-up time of a request to an RTU task.
//
// A requester that waits a bounded time for the answer to a write or a
// pass-through (the Modbus slaves' engine) says when it stops waiting, so
// that the master never carries out at the device a request whose
// requester has already answered its host with an exception. The trailer
// stands in the last 8 bytes of the message, behind everything the
// request's own layout holds (values and end block of CMD_WRITE_DATA, the
// bytes of CMD_PASS_THRU); requests without it are served as before.
//
// Layout (little-endian):
//    0 uint32 magic 0x45564947 ("GIVE")
//    4 uint32 give-up time: CLOCK_MONOTONIC milliseconds, low 32 bits
//
// The monotonic clock is one for every process of the machine. Times are
// compared by their signed difference, which holds across the wrap of the
// 32-bit count for waits up to 24 days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "saltrune/message.hpp"
#include "saltrune/record.hpp"
#include "saltrune/wire.hpp"

namespace saltrune {

struct RequestDeadline {
    static constexpr uint32_t MAGIC = 0x45564947;

    uint32_t uGiveUpMs = 0;

    // Any other first word is no trailer: the read fails.
    static constexpr auto FIELDS = fields(constant<uint32_t, MAGIC>, &RequestDeadline::uGiveUpMs);
    static constexpr size_t SIZE = uFieldsSize(FIELDS);
    static_assert(SIZE == 8);

    bool bRead(ByteReader& r) { return bReadFields(r, *this); }
    bool bWrite(ByteWriter& w) const { return bWriteFields(w, *this); }

    static uint32_t uNowMs() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }
    // A deadline iWaitMs from now.
    static RequestDeadline xIn(int32_t iWaitMs) { return RequestDeadline{uNowMs() + static_cast<uint32_t>(iWaitMs)}; }

    // Milliseconds still left at uNow; negative once passed.
    int32_t lLeftMs(uint32_t uNow = uNowMs()) const { return static_cast<int32_t>(uGiveUpMs - uNow); }

    // The trailer of a received message of uLen bytes after its type word
    // (command word, reply queue, payload); false when it carries none.
    // uLayoutEnd is where the request's own layout ends in the payload: a
    // trailer must lie wholly behind it.
    static bool bFind(const ModuleMessage* m, size_t uLen, size_t uLayoutEnd, RequestDeadline& out) {
        // The trailer ends the payload as its sender counted it (uSendLen).
        if (uLen > MSG_TEXT_MAX) return false;
        const size_t uPayload = ModuleMessage::uSent(uLen);
        if (uPayload < uLayoutEnd + SIZE) return false;
        ByteReader r = m->received(uLen);
        r.bSeek(uPayload - SIZE);
        return out.bRead(r);
    }
    // Appends the trailer at payload offset uAt; the send length after it, or 0 when it does not fit.
    bool bAppend(ModuleMessage* m, size_t uAt) const {
        if (uAt + SIZE > MSG_PAYLOAD_ROOM) return false;
        ByteWriter w(m->abData + uAt, SIZE);
        return bWrite(w);
    }
};

}  // namespace saltrune
