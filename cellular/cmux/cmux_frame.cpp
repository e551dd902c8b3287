/*
 * Builds, checks and parses the multiplexer frames of a modem line. Received octets wait in the
 * Ring until vDrain hands them to FrameParser::vFeed, which gathers one frame in frame_ and lets
 * vSettle judge it after each step. The sink hears of the outcome, then vRescan moves what is left
 * to the front so that judging can go on. One compile-time table feeds the FCS for building,
 * parsing and the SABM answer check. After writing at the ring's head, a caller must call vAdvance
 * before vDrain.
 */
#include "cmux_frame.hpp"

#include <algorithm>
#include <cstring>

namespace saltrune::cmux {

namespace {

// Shifts the octet out bit by bit, folding in 0xE0 whenever a 1 leaves. For k = 1 the register
// runs E0, 70, 38, 1C, 0E, 07, E3, 91.
constexpr uint8_t uTableEntry(int k) {
    // Reflected x^8 + x^2 + x + 1 (0x07 reversed is 0xE0).
    uint8_t r = static_cast<uint8_t>(k);
    for (int i = 0; i < 8; ++i) r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : static_cast<uint8_t>(r >> 1);
    return r;
}

struct Table {
    uint8_t v[256];
    constexpr Table() : v{} {
        for (int k = 0; k < 256; ++k) v[k] = uTableEntry(k);
    }
};
constexpr Table TABLE{};
static_assert(TABLE.v[0] == 0x00 && TABLE.v[1] == 0x91 && TABLE.v[2] == 0xE3 && TABLE.v[3] == 0x72);

// With n = 0 the pointer is never read and the result is 0xFF ^ 0xFF = 0.
uint8_t uCrc(const uint8_t* p, size_t n) {
    uint8_t r = 0xFF;
    for (size_t i = 0; i < n; ++i) r = TABLE.v[r ^ p[i]];
    return static_cast<uint8_t>(r ^ 0xFF);
}

}  // namespace

const uint8_t FCS_TABLE[256] = {
#define E(k) TABLE.v[k]
#define R8(k) E(k), E(k + 1), E(k + 2), E(k + 3), E(k + 4), E(k + 5), E(k + 6), E(k + 7)
#define R64(k) R8(k), R8(k + 8), R8(k + 16), R8(k + 24), R8(k + 32), R8(k + 40), R8(k + 48), R8(k + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef E
};

uint8_t bFCS_Calc(std::span<const uint8_t> frame, size_t count) {
    if (frame.size() < 2) return uCrc(nullptr, 0);
    size_t n = count;
    if (frame.size() >= 3 && bIsUih(frame[2])) n = 3;
    if (n > frame.size() - 1) n = frame.size() - 1;
    return uCrc(frame.data() + 1, n);
}

// There is no size to clamp against: the caller must hold frame[2] and all the octets summed.
uint8_t bFCS_Calc(const uint8_t* frame, size_t count) {
    const size_t n = bIsUih(frame[2]) ? 3 : count;
    return uCrc(frame + 1, n);
}

size_t uBuildFrame(uint8_t address, uint8_t control, std::span<const uint8_t> info, std::span<uint8_t> out) {
    const size_t n = info.size();
    if (n > MAX_INFO || out.size() < n + 6) return 0;
    out[0] = FLAG;
    out[1] = address;
    out[2] = control;
    // Three octets of information give 07; the limit of 127 gives FF, so the cast loses no bit.
    out[3] = static_cast<uint8_t>((n << 1) | 1);
    // An empty span may carry a null pointer, which memcpy must not get even for zero octets.
    if (n) std::memcpy(out.data() + 4, info.data(), n);
    out[4 + n] = bFCS_Calc(out.data(), 3 + n);
    out[5 + n] = FLAG;
    return n + 6;
}

size_t uBuildMsc(uint8_t type, uint8_t dlciOctet, uint8_t v24, bool bBreak, std::span<uint8_t> out) {
    const uint8_t info[5] = {type, static_cast<uint8_t>(bBreak ? 0x07 : 0x05), dlciOctet, v24, 0x01};
    return uBuildFrame(uAddress(0), CTRL_UIH, std::span<const uint8_t>(info, bBreak ? 5 : 4), out);
}

size_t uBuildCld(std::span<uint8_t> out) {
    const uint8_t info[2] = {CLD_COMMAND, 0x01};
    return uBuildFrame(uAddress(0), CTRL_UIH, info, out);
}

SabmAnswer eSabmAnswer(std::span<const uint8_t> reply, uint8_t address) {
    // The first frame of the reply: leading junk and repeated flags skipped.
    size_t i = 0;
    while (i < reply.size() && reply[i] != FLAG) ++i;
    while (i + 1 < reply.size() && reply[i + 1] == FLAG) ++i;
    if (reply.size() - i < 6) return reply.empty() ? SabmAnswer::None : SabmAnswer::Other;
    const uint8_t* f = reply.data() + i;
    // Either C/R value is the same station answering.
    if ((f[1] | 0x02) != (address | 0x02) || f[3] != 0x01 || f[5] != FLAG) return SabmAnswer::Other;
    if (f[4] != bFCS_Calc(f, 3)) return SabmAnswer::Other;
    // The FCS was checked with the P/F bit in place; clearing it now makes 73 match UA and 1F
    // match DM.
    const uint8_t ctl = static_cast<uint8_t>(f[2] & ~CTRL_PF);
    if (ctl == CTRL_UA) return SabmAnswer::Ua;
    if (ctl == CTRL_DM) return SabmAnswer::Dm;
    return SabmAnswer::Other;
}

void FrameParser::vFeed(std::span<const uint8_t> data, ParseSink& sink) {
    size_t i = 0;
    const size_t n = data.size();
    while (i < n) {
        if (c_ == 0) {
            // Between frames: everything up to the next flag is dropped.
            const void* p = std::memchr(data.data() + i, FLAG, n - i);
            if (!p) return;
            i = static_cast<size_t>(static_cast<const uint8_t*>(p) - data.data()) + 1;
            frame_[0] = FLAG;
            c_ = 1;
            bLengthSeen_ = false;
            ++opened_;
            continue;
        }
        if (c_ >= 4 && expected_ > c_) {
            // The information field in one copy.
            const size_t k = std::min(expected_ - c_, n - i);
            std::memcpy(frame_ + c_, data.data() + i, k);
            c_ += k;
            i += k;
        } else {
            frame_[c_++] = data[i++];
        }
        vSettle(sink);
    }
}

// Decides on the octets held, as far as they allow.
void FrameParser::vSettle(ParseSink& sink) {
    // Loops because a rescan can leave further whole frames in the buffer. Each rescan drops at
    // least one octet, so the loop ends.
    while (c_ >= 2) {
        const uint8_t a = frame_[1];
        // Flag fill between frames: the later flag opens the frame.
        if (a == FLAG) {
            vRescan(1);
            continue;
        }
        // Address 0x13 (DLCI 4) masks to 16 and passes; 0x17 (DLCI 5) masks to 20 and is dropped.
        if ((a & 0xFC) > 16) {
            sink.vEvent(ParseEvent::BadDlci, Frame{frame_, 2}, a, 0);
            vRescan(2);
            continue;
        }
        if (c_ < 4) return;
        const uint8_t len = frame_[3];
        // The same header is judged again as more octets arrive; the mark keeps the report to one
        // per frame.
        if (!bLengthSeen_) {
            bLengthSeen_ = true;
            if (!(len & 0x01)) sink.vEvent(ParseEvent::LengthNoEa, Frame{frame_, 4}, len, 0);
        }
        expected_ = static_cast<size_t>(len >> 1) + 6;
        if (c_ < expected_) return;
        // f points into frame_, which vRescan shifts or gives up, so a sink must copy what it
        // wants to keep.
        const Frame f{frame_, expected_};
        const uint8_t last = frame_[expected_ - 1];
        if (last != FLAG) {
            sink.vEvent(ParseEvent::NoClosingFlag, f, last, 0);
            vRescan(1);
            continue;
        }
        const uint8_t got = frame_[expected_ - 2];
        const uint8_t want = bFCS_Calc(frame_, expected_ - 3);
        if (got != want) {
            sink.vEvent(ParseEvent::BadFcs, f, got, want);
            vRescan(1);
            continue;
        }
        sink.vEvent(ParseEvent::Good, f, got, want);
        // The closing flag goes with the frame, so the next one needs an opening flag of its own.
        vRescan(expected_);
    }
}

// Keeps the octets from the first flag at or after `from` as the frame
// being assembled; none, when there is no flag.
void FrameParser::vRescan(size_t from) {
    size_t k = from;
    while (k < c_ && frame_[k] != FLAG) ++k;
    bLengthSeen_ = false;
    expected_ = 0;
    if (k >= c_) {
        c_ = 0;
        return;
    }
    std::memmove(frame_, frame_ + k, c_ - k);
    c_ -= k;
    ++opened_;
}

bool FrameParser::bExpire(ParseSink& sink) {
    if (!bPending()) return false;
    // Each round gives up the opening flag, so the count shrinks until at most a lone flag is
    // left.
    while (bPending()) {
        sink.vEvent(ParseEvent::Incomplete, Frame{frame_, c_}, 0, 0);
        vRescan(1);
        vSettle(sink);
    }
    return true;
}

void Ring::vAdvance(size_t k) {
    head_ += k;
    if (head_ >= RING_SIZE) head_ = 0;
}

void Ring::vDrain(FrameParser& parser, ParseSink& sink) {
    // The head has wrapped: the older octets at the end of the array must go first to keep the
    // stream in order.
    if (tail_ > head_) {
        parser.vFeed(std::span<const uint8_t>(buf_ + tail_, RING_SIZE - tail_), sink);
        tail_ = 0;
    }
    parser.vFeed(std::span<const uint8_t>(buf_ + tail_, head_ - tail_), sink);
    tail_ = head_;
}

}  // namespace saltrune::cmux
