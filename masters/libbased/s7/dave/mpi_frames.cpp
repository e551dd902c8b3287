// The MPI PC adapter's messages and their line form: built and parsed
// through the bounds-checked byte reader and writer.
#include "nodave.hpp"
#include "saltrune/wire.hpp"

namespace dave::frame::mpi {

namespace {

constexpr uint8_t BUS = 0x04;
// Set on both station addresses when sending. bParseMessage refuses a message without it and
// strips it from the addresses it returns.
constexpr uint8_t ADDR_BIT = 0x80;

// Six bytes that open every message built from an Address; station 2 is sent as 0x82.
void vHead(saltrune::ByteWriter& w, const Address& a, uint8_t fn) {
    w.u8(BUS);
    w.u8(static_cast<uint8_t>(ADDR_BIT | (a.dst & 0x7F)));
    w.u8(static_cast<uint8_t>(ADDR_BIT | (a.src & 0x7F)));
    w.u8(a.dstRef);
    w.u8(a.srcRef);
    w.u8(fn);
}

size_t uDone(const saltrune::ByteWriter& w) { return w.bOk() ? w.uPos() : 0; }

}  // namespace

// Turns a body into its line form. The body 01 10 02 becomes 01 10 10 02 10 03 and the check byte
// 01 ^ 02 ^ 10 ^ 03 = 10, all in hex.
size_t uEncode(std::span<uint8_t> out, std::span<const uint8_t> body) {
    saltrune::ByteWriter w(out);
    uint8_t bcc = 0;
    for (const uint8_t b : body) {
        w.u8(b);
        if (b == DLE)
            w.u8(DLE);  // doubled: the pair adds nothing to the check
        else
            bcc ^= b;
    }
    w.u8(DLE);
    w.u8(ETX);
    bcc ^= DLE ^ ETX;
    // The check byte is not doubled even if it equals DLE; the receiver takes the byte after DLE
    // ETX as it is.
    w.u8(bcc);
    return uDone(w);
}

size_t uInitBody(std::span<uint8_t> out, int localMpi, int speed) {
    saltrune::ByteWriter w(out);
    w.u8(0x01);
    w.u8(0x0D);
    w.u8(0x02);
    w.u8(static_cast<uint8_t>(localMpi & 0x7F));
    w.u8(0);
    w.u8(HIGHEST_STATION);
    w.u8(static_cast<uint8_t>(speed));
    w.u8(0);
    return uDone(w);
}

// Returns the status byte, 0 to 255, or -1 if the body is not the answer to uInitBody's message.
// The answer has 0x20 where the request has 0x02.
int iInitAnswer(std::span<const uint8_t> body) {
    saltrune::ByteReader r(body);
    const uint8_t a = r.u8(), b = r.u8(), c = r.u8(), st = r.u8();
    if (!r.bOk() || a != 0x01 || b != 0x0D || c != 0x20) return -1;
    return st;
}

size_t uConnectBody(std::span<uint8_t> out, const Address& a, int rack, int slot) {
    saltrune::ByteWriter w(out);
    vHead(w, a, FN_CONNECT);
    w.u8(0x01);  // a programming-device connection
    w.u8(static_cast<uint8_t>(((rack & 0x07) << 5) | (slot & 0x1F)));
    return uDone(w);
}

size_t uDataBody(std::span<uint8_t> out, const Address& a, uint8_t nr, std::span<const uint8_t> pdu) {
    saltrune::ByteWriter w(out);
    vHead(w, a, FN_DATA);
    w.u8(nr);
    w.bBytes(pdu.data(), pdu.size());
    return uDone(w);
}

size_t uAckBody(std::span<uint8_t> out, const Address& a, uint8_t nr) {
    saltrune::ByteWriter w(out);
    vHead(w, a, FN_ACK);
    w.u8(0x01);
    w.u8(nr);
    return uDone(w);
}

size_t uDisconnectBody(std::span<uint8_t> out, const Address& a) {
    saltrune::ByteWriter w(out);
    vHead(w, a, FN_DISCONNECT);
    return uDone(w);
}

// Parts of out are filled before the checks, so it counts only when this returns true. The PDU is
// a view into body.
bool bParseMessage(std::span<const uint8_t> body, Message& out) {
    saltrune::ByteReader r(body);
    const uint8_t bus = r.u8();
    const uint8_t dst = r.u8();
    const uint8_t src = r.u8();
    out.a.dstRef = r.u8();
    out.a.srcRef = r.u8();
    out.fn = r.u8();
    if (!r.bOk() || bus != BUS || !(dst & ADDR_BIT) || !(src & ADDR_BIT)) return false;
    out.a.dst = dst & 0x7F;
    out.a.src = src & 0x7F;
    out.nr = 0;
    out.pdu = {};
    switch (out.fn) {
    case FN_DATA:
        out.nr = r.u8();
        out.pdu = r.sView(r.uLeft());
        return r.bOk();
    case FN_ACK: {
        const uint8_t one = r.u8();
        out.nr = r.u8();
        return r.bOk() && one == 0x01;
    }
    case FN_CONNECT: case FN_CONFIRM: case FN_DISCONNECT: case FN_DISCONNECTED:
        return true;
    default:
        return false;
    }
}

// Takes the line form one byte at a time. True asks for more; false means the end, and the state
// tells whether the message is whole, has a wrong check byte or is malformed. Once ended, further
// bytes change nothing.
bool Receiver::bAdd(uint8_t b) {
    switch (st_) {
    case State::Body:
        bcc_ ^= b;
        if (b == DLE) {
            st_ = State::Dle;
            return true;
        }
        break;
    case State::Dle:
        // Both bytes of a doubled DLE are counted and cancel out, which matches the sender leaving
        // them out. DLE and ETX at the end stay in the sum on both sides.
        bcc_ ^= b;
        if (b == ETX) {
            st_ = State::Check;
            return true;
        }
        if (b != DLE) {
            st_ = State::Bad;  // a lone DLE inside a message
            return false;
        }
        st_ = State::Body;
        break;
    case State::Check:
        st_ = b == bcc_ ? State::Whole : State::BadCheck;
        return false;
    default:
        return false;
    }
    // Only plain bytes and the second DLE of a pair get here, so a doubled DLE is stored once. A
    // body larger than the buffer ends the message as malformed.
    if (have_ >= buf_.size()) {
        st_ = State::Bad;
        return false;
    }
    buf_[have_++] = b;
    return true;
}

}  // namespace dave::frame::mpi
