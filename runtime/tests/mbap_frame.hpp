// Modbus TCP framing of the slave test front end: the MBAP header
// (transaction id, protocol 0, length, unit id) and a resumable receiver
// that takes bytes as they arrive, however TCP splits them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "saltrune/modbus_pdu.hpp"

namespace mbap {

using saltrune::modbus::MbapHead;

inline constexpr size_t HEAD = MbapHead::SIZE + 1;  // transaction, protocol, length, unit
inline constexpr size_t LEN_MAX = MbapHead::MAX_LENGTH;
inline constexpr size_t PDU_MAX = LEN_MAX - 1;  // function code and data

struct Frame {
    uint16_t uTid = 0;
    uint8_t bUnit = 0;
    std::vector<uint8_t> pdu;
};

enum class State { Head, Body, Broken };

// Collects frames from a byte stream. A header with another protocol id or
// an impossible length breaks the stream: nothing after it can be trusted.
class Receiver {
public:
    void vFeed(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }

    // Takes the next whole frame; false when more bytes are needed or broken.
    bool bNext(Frame& f) {
        if (state_ == State::Broken) return false;
        if (buf_.size() < HEAD) return false;
        saltrune::ByteReader r(buf_.data(), MbapHead::SIZE);
        MbapHead h;
        h.bRead(r);
        if (!h.bPlausible()) {
            state_ = State::Broken;
            return false;
        }
        const size_t len = h.uLength;
        state_ = State::Body;
        if (buf_.size() < HEAD - 1 + len) return false;
        f.uTid = h.uTransaction;
        f.bUnit = buf_[6];
        f.pdu.assign(buf_.begin() + HEAD, buf_.begin() + static_cast<long>(HEAD - 1 + len));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(HEAD - 1 + len));
        state_ = State::Head;
        return true;
    }

    State eState() const { return state_; }
    size_t uPending() const { return buf_.size(); }

private:
    std::vector<uint8_t> buf_;
    State state_ = State::Head;
};

// The answer frame: header for the transaction, then unit and PDU.
inline std::vector<uint8_t> vEncode(uint16_t uTid, uint8_t bUnit, const uint8_t* pdu, size_t n) {
    std::vector<uint8_t> out(HEAD + n);
    saltrune::modbus::vPutMbap(out.data(), uTid, n + 1);
    out[6] = bUnit;
    if (n) std::memcpy(out.data() + HEAD, pdu, n);
    return out;
}

}  // namespace mbap
