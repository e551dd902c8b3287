/*
 * Packs data into frames, opens them again and cuts them out of a stream of received bytes. A
 * frame is a two-byte head with the compression method and the total length, a scrambled body and
 * an end byte. The body holds the poll stamp, an identifying text, the data and a CRC; it is
 * compressed and then scrambled, and opening undoes this in reverse. Senders are collected apart,
 * so their partial frames do not mix. A poll stamp can also steer the local clock.
 */
#include "frame.hpp"

#include <cstring>

#include "saltrune/byte_scramble.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/payload_codec.hpp"
#include "saltrune/wire.hpp"

namespace udpgw {

namespace {
saltrune::DiagRate g_xStamp("udpgw.stamp");  // as often as a peer sends a stale answer
}  // namespace

size_t uBuildFrame(const uint8_t* pData, size_t uData, uint32_t uPoll, const std::string& sText, bool bComplement,
                   uint8_t* pOut, size_t uCap) {
    const size_t T = sText.size();
    if (uData > uFrameDataMax(T) || uCap < FRAME_FRAMING + T + uData) return 0;
    uint8_t* body = pOut + 2;
    // Three bytes are held back from the writer: the two head bytes and the end byte.
    saltrune::ByteWriter w(body, uCap - 3);
    w.u32(uPoll);
    for (char c : sText) w.u8(bComplement ? static_cast<uint8_t>(~c) : static_cast<uint8_t>(c));
    w.bBytes(pData, uData);
    // Covers the stamp, the text and the data. With the CRC appended, the same sum over the whole
    // body comes to 0, which is what eOpenFrame tests.
    const uint16_t crc = uVxCrc16(nullptr, body, static_cast<uint16_t>(w.uPos()), 0xFFFF);
    w.u16(crc);
    if (!w.bOk()) return 0;
    uint16_t B = static_cast<uint16_t>(w.uPos());
    const uint8_t method = saltrune::uVexilCompress(body, &B);
    saltrune::vScrambleChain(body, static_cast<int16_t>(B));
    const size_t L = B + 3u;
    // The method sits in the top two bits and the length in the low ten. Method 0x40 with L = 291
    // (0x123) gives 0x4123, sent as 41 23.
    const uint16_t word = static_cast<uint16_t>((method << 8) | L);
    pOut[0] = static_cast<uint8_t>(word >> 8);
    pOut[1] = static_cast<uint8_t>(word);
    pOut[L - 1] = FRAME_END_BYTE;
    return L;
}

// The data is not copied out: out receives an offset and a length into work, so they hold until
// work is used again. On any result but Ok they are not set.
Opened eOpenFrame(const uint8_t* pFrame, size_t L, std::vector<uint8_t>& work, size_t uSize, uint32_t uMode,
                  const std::string& sText, uint32_t uExpect, FrameData& out) {
    if (L < FRAME_MIN || L > FRAME_MAX) return Opened::Short;
    const size_t B = L - 3;
    if (work.size() < uSize + 64) work.resize(uSize + 64);
    if (B > work.size()) return Opened::Short;
    std::memcpy(work.data(), pFrame + 2, B);
    saltrune::vUnscrambleChain(work.data(), static_cast<int16_t>(B));
    const uint16_t cap = static_cast<uint16_t>(uSize > 0x7FFF ? 0x7FFF : uSize);
    const int16_t n = saltrune::wVexilDecompress(work.data(), static_cast<uint16_t>(B), cap, pFrame[0] & 0xC0);
    const size_t T = sText.size();
    // 6 + T is the least a body can hold: 4 bytes of stamp, the text and 2 of CRC. With T = 8 and
    // n = 30 the data starts at 12 and is 16 bytes long.
    if (n < 0 || static_cast<size_t>(n) < 6 + T ||
        uVxCrc16(nullptr, work.data(), static_cast<uint16_t>(n), 0xFFFF) != 0) {
        vVxDiagLog(DIAG_DISPLAY, "Invalid CRC16");
        return Opened::BadCrc;
    }
    saltrune::ByteReader r(work.data(), static_cast<size_t>(n));
    out.uPoll = r.u32();
    if (uMode == MODE_MASTER && out.uPoll != uExpect) {
        saltrune::vDiagLogRated(g_xStamp, DIAG_STATUS, "Bad TmStmp %d vs %d", static_cast<int>(out.uPoll), static_cast<int>(uExpect));
        return Opened::BadStamp;
    }
    const uint8_t* h = work.data() + 4;
    bool ok = true;
    for (size_t k = T; k-- > 0;) {
        // A master expects the text inverted, so a frame carrying it in plain form does not pass
        // as an answer.
        const uint8_t want = uMode == MODE_MASTER ? static_cast<uint8_t>(~sText[k]) : static_cast<uint8_t>(sText[k]);
        if (h[k] != want) ok = false;
    }
    if (!ok) {
        if (uMode == MODE_MASTER) vVxDiagHex(DIAG_DUMP, h, static_cast<uint16_t>(T));
        vVxDiagLog(DIAG_DISPLAY, "Incorrect Header for %s", sText.c_str());
        return Opened::BadHeader;
    }
    out.uOff = 4 + T;
    out.uLen = static_cast<size_t>(n) - 6 - T;
    return Opened::Ok;
}

void Reassembly::vResync() {
    uint16_t held = static_cast<uint16_t>(uHeld_);
    saltrune::uSearchScramble(buf_.data(), &held);
    uHeld_ = held;
    vRestart();
}

bool Reassembly::bExpire(long lNowMs) {
    if (uHeld_ == 0 || lNowMs - lStartMs_ < HOLD_MS) return false;
    // With a single byte held the length is not known yet and is logged as 0.
    const size_t L = uHeld_ >= 2 ? (static_cast<size_t>(buf_[0] & 0x03) << 8) | buf_[1] : 0;
    vVxDiagLog(DIAG_DISPLAY, "Incomplete frame dropped: %d of %d bytes in %ld ms", static_cast<int>(uHeld_),
               static_cast<int>(L), lNowMs - lStartMs_);
    uint16_t held = static_cast<uint16_t>(uHeld_);
    // What the search keeps when it finds no frame is as old as the rest.
    uHeld_ = saltrune::uSearchScramble(buf_.data(), &held) ? held : 0;
    // What remains may begin another frame, so it gets the full hold time from now.
    lStartMs_ = lNowMs;
    return true;
}

// Finds the sender's partial frame, or else an empty slot, a new one up to uMax_, or the one
// waiting longest, whose bytes are lost. A slot without bytes belongs to nobody, so its old key is
// not compared.
Reassembly& SenderReassembly::xFor(uint64_t uKey) {
    Slot* free = nullptr;
    Slot* oldest = nullptr;
    for (Slot& s : slots_) {
        if (s.rx.uHeld() == 0) {
            if (!free) free = &s;
            continue;
        }
        if (s.uKey == uKey) return s.rx;
        if (!oldest || s.rx.lStartMs() < oldest->rx.lStartMs()) oldest = &s;
    }
    if (!free && slots_.size() < uMax_) free = &slots_.emplace_back(Slot{uKey, Reassembly(uSize_)});
    if (!free) {
        vVxDiagLog(DIAG_DISPLAY, "Incomplete frame dropped: %d bytes, room wanted for another sender",
                   static_cast<int>(oldest->rx.uHeld()));
        // Reached when every slot holds bytes, so oldest is set as long as uMax_ is at least 1.
        oldest->rx.vClear();
        free = oldest;
    }
    free->uKey = uKey;
    return free->rx;
}

size_t SenderReassembly::uHolding() const {
    size_t n = 0;
    for (const Slot& s : slots_)
        if (s.rx.uHeld() > 0) ++n;
    return n;
}

// Need asks for more bytes; after Resync the buffer has changed and the call can be repeated at
// once.
Reassembly::Step Reassembly::eNext(std::vector<uint8_t>& frame) {
    if (uHeld_ < 2) return Step::Need;
    const uint8_t* p = buf_.data();
    if ((p[0] & 0xC0) == 0xC0) {
        vResync();
        return Step::Resync;
    }
    const size_t L = (static_cast<size_t>(p[0] & 0x03) << 8) | p[1];
    // Tested before waiting for the rest, since a frame larger than the buffer could not be
    // completed.
    if (L > uSize_) {
        vVxDiagLog(DIAG_DISPLAY, "Too Many Total Bytes %d vs %d (%d)", static_cast<int>(L), static_cast<int>(uSize_),
                   static_cast<int>(uHeld_));
        vResync();
        return Step::Resync;
    }
    // Must come before the end byte is looked up: a length of 0 would index in front of the
    // buffer.
    if (L < FRAME_MIN) {
        vVxDiagLog(DIAG_DISPLAY, "Frame length %d below %d", static_cast<int>(L), static_cast<int>(FRAME_MIN));
        vResync();
        return Step::Resync;
    }
    if (uHeld_ < L) return Step::Need;
    if (p[L - 1] != FRAME_END_BYTE) {
        vVxDiagLog(DIAG_DISPLAY, "NO 0x5a at Byte[%d]", static_cast<int>(L - 1));
        vVxDiagHex(DIAG_DUMP, p, static_cast<uint16_t>(uHeld_));
        vResync();
        return Step::Resync;
    }
    frame.assign(p, p + L);
    // What follows the frame starts the next one.
    std::memmove(buf_.data(), buf_.data() + L, uHeld_ - L);
    uHeld_ -= L;
    vRestart();
    return Step::Frame;
}

// Moves the clock towards the poll stamp, and keeps it when it is level or one second ahead. With
// P = 1000, a clock at 1200 goes to 1020, one at 1050 to 1005, and one at 1005 back by one second.
// The time in to counts only when Set is returned, as it is filled in before the step is judged.
ClockStep eClockStep(uint32_t uPoll, const timeval& now, timeval& to) {
    const uint32_t S = static_cast<uint32_t>(now.tv_sec);
    const uint32_t P = uPoll;
    to = now;
    if (P > S) {
        to.tv_sec = P;
        to.tv_usec = now.tv_usec / 2;
    } else if (S > P + 100u) {
        to.tv_sec = static_cast<time_t>(P) + 20;
        to.tv_usec = 0;
    } else if (S > P + 10u) {
        to.tv_sec = static_cast<time_t>(P) + 5;
        to.tv_usec = 0;
    } else if (S > P + 1u) {
        to.tv_sec = now.tv_sec - 1;
    } else {
        return ClockStep::Keep;
    }
    const long step = static_cast<long>(to.tv_sec - now.tv_sec);
    if (step > CLOCK_STEP_MAX || step < -CLOCK_STEP_MAX) return ClockStep::Refused;
    return ClockStep::Set;
}

}  // namespace udpgw
