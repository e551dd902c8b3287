// DF1 frames: checks, DLE doubling, the half-duplex poll and the receiver.
#include "df1.hpp"
#include "saltrune/crc16.hpp"

namespace df1fam {

using saltrune::ByteWriter;

// Two's complement of the byte sum, so that data and check add up to 0 modulo 256: 01 02 sums to
// 03 and gives FD. bStart brings in a station byte that is not part of p.
uint8_t bBcc(std::span<const uint8_t> p, uint8_t bStart) {
    uint8_t s = bStart;
    for (uint8_t b : p) s = static_cast<uint8_t>(s + b);
    return static_cast<uint8_t>(-s);
}

uint16_t wDf1Crc(std::span<const uint8_t> p, uint16_t wInit) {
    uint16_t c = wInit;
    // The runtime's CRC takes 16-bit lengths; frames are far shorter.
    while (!p.empty()) {
        const size_t n = p.size() < 0xFFFF ? p.size() : 0xFFFF;
        c = uVxCrc16(nullptr, p.data(), static_cast<uint16_t>(n), c);
        p = p.subspan(n);
    }
    return c;
}

namespace {
// Carries a running CRC over one byte that does not lie next to the message in memory, such as the
// station, STX or ETX.
uint16_t wCrcByte(uint16_t c, uint8_t b) {
    const uint8_t a[1] = {b};
    return wDf1Crc(a, c);
}
}  // namespace

size_t uBuildFrame(std::span<const uint8_t> msg, bool bCrc, bool bFull, uint8_t bStn, std::span<uint8_t> out) {
    ByteWriter w(out);
    w.u8(DLE);
    if (!bFull) {
        w.u8(SOH);
        w.u8(bStn);
        // A station equal to DLE is doubled like data, or the receiver would take it for the start
        // of a control pair.
        if (bStn == DLE) w.u8(DLE);
        w.u8(DLE);
    }
    w.u8(STX);
    for (uint8_t b : msg) {
        w.u8(b);
        if (b == DLE) w.u8(DLE);
    }
    w.u8(DLE);
    w.u8(ETX);
    // Checks cover the bytes before doubling. The CRC takes station and STX (half duplex only),
    // message and ETX; the BCC takes station (half duplex only) and message.
    if (bCrc) {
        uint16_t c = 0;
        if (!bFull) {
            c = wCrcByte(c, bStn);
            c = wCrcByte(c, STX);
        }
        c = wDf1Crc(msg, c);
        c = wCrcByte(c, ETX);
        w.u16(c);
    } else {
        w.u8(bBcc(msg, bFull ? 0 : bStn));
    }
    return w.bOk() ? w.uPos() : 0;
}

size_t uBuildPoll(uint8_t bStn, uint8_t (&out)[4]) {
    out[0] = DLE;
    out[1] = ENQ;
    out[2] = bStn;
    out[3] = static_cast<uint8_t>(-bStn);
    return 4;
}

// Checks the frame without computing the expected value: a CRC run on over its own two check bytes
// ends at 0, and a BCC added to its data sums to 0, as 01 + 02 + FD does.
bool FrameReceiver::bComplete() {
    st_ = State::Data;
    if (bCrc_) {
        // Room for these three was kept while the data came in.
        out_[n_] = ETX;
        out_[n_ + 1] = ab_[0];
        out_[n_ + 2] = ab_[1];
        return wDf1Crc(out_.subspan(0, n_ + 3)) == 0;
    }
    uint8_t s = ab_[0];
    for (size_t i = 0; i < n_; ++i) s = static_cast<uint8_t>(s + out_[i]);
    return s == 0;
}

FrameReceiver::Event FrameReceiver::eFeed(uint8_t b) {
    last_ = b;
    // With an area of 10 bytes the eighth data byte overflows, as 7 + 3 fill it. Overflow drops
    // what was gathered and counting restarts at 0.
    auto store = [&](uint8_t v) {
        // Data, ETX and two check bytes must fit the area.
        if (n_ + 1 + 3 > out_.size()) {
            n_ = 0;
            return Event::Overflow;
        }
        out_[n_++] = v;
        return Event::None;
    };
    switch (st_) {
    case State::Data:
        if (b == DLE) {
            st_ = State::AfterDle;
            return Event::None;
        }
        return store(b);
    case State::AfterDle:
        // Every pair but DLE ETX leads back to data, so a link answer inside a frame does not
        // disturb the bytes stored.
        st_ = State::Data;
        switch (b) {
        // STX restarts the count, which discards noise or a broken frame that came before it.
        case STX: n_ = 0; return Event::Stx;
        case ETX: st_ = State::Check1; return Event::Etx;
        case DLE: return store(DLE);
        case ACK:
        case NAK: return Event::LinkAck;
        case EOT:
            if (!bFull_) return Event::Eot;
            return Event::BadDle;
        default: return Event::BadDle;
        }
    case State::Check1:
        ab_[0] = b;
        if (bCrc_) {
            st_ = State::Check2;
            return Event::None;
        }
        return bComplete() ? Event::Frame : Event::BadCheck;
    case State::Check2:
        ab_[1] = b;
        return bComplete() ? Event::Frame : Event::BadCheck;
    }
    return Event::None;
}

}  // namespace df1fam
