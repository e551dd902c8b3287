// A line without time: reads take what the scripted peer has queued, a
// timed read with nothing queued counts as silent at once. The peer sees
// every write as it happens and queues its answer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "char_layer.hpp"
#include "crc.hpp"
#include "protocol_bytes.hpp"

namespace xfer_test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

class FakeLine : public xfer::XferLine {
public:
    std::deque<uint8_t> in;
    std::vector<Bytes> writes;  // one entry per write call
    std::function<void(FakeLine&, const Bytes&)> onWrite;
    std::function<void(FakeLine&)> onSilence;  // a timed read found nothing
    int iSilentReads = 0;
    int iDroppedBytes = 0;

    void feed(const Bytes& b) { in.insert(in.end(), b.begin(), b.end()); }

    int wVxGetc() override {
        if (in.empty()) return -1;
        const int c = in.front();
        in.pop_front();
        return c;
    }
    int wVxGetcTimed(int) override {
        if (in.empty()) {
            ++iSilentReads;
            if (onSilence) onSilence(*this);
        }
        return wVxGetc();
    }
    int wVxPutc(uint8_t b) override {
        vRecord(Bytes{b});
        return b;
    }
    int wVxBlkTx(const uint8_t* p, size_t n) override {
        vRecord(Bytes(p, p + n));
        return static_cast<int>(n);
    }
    bool wVxRxFlush() override { return bDrop(); }
    bool bRxPurge() override { return bDrop(); }
    void wVxAllSent() override {}

    // Every byte the tool wrote, in order.
    Bytes allOut() const {
        Bytes all;
        for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    // The tool's writes after its last byte that is not CAN: the trailing CANs.
    int iTrailingCans() const {
        const Bytes all = allOut();
        int n = 0;
        for (auto it = all.rbegin(); it != all.rend() && *it == xfer::CAN; ++it) ++n;
        return n;
    }

private:
    void vRecord(Bytes b) {
        writes.push_back(b);
        if (onWrite) onWrite(*this, b);
    }
    bool bDrop() {
        bool bCancel = false;
        int prev = -1;
        for (uint8_t c : in) {
            if (c == xfer::CAN && prev == xfer::CAN) bCancel = true;
            prev = c;
        }
        iDroppedBytes += static_cast<int>(in.size());
        in.clear();
        return bCancel;
    }
};

// A framed block: start byte, number, complement, data, CRC high and low.
inline Bytes frame(uint8_t bStart, uint8_t bNum, const Bytes& data) {
    Bytes f{bStart, bNum, static_cast<uint8_t>(~bNum)};
    f.insert(f.end(), data.begin(), data.end());
    const uint16_t crc = xfer::uCalcCrc(data.data(), data.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

// A file's content where every position differs from its neighbours.
inline Bytes content(size_t n, uint8_t seed = 7) {
    Bytes b(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// ----------------------------------------------------------------- a receiver

// A YMODEM receiver as lrzsz's rb behaves: 'C' to start, ACK and 'C' after
// a named header, ACK after a block, ACK and 'C' after EOT, ACK after the
// end-of-batch header. answer() may replace the reply to the n-th event
// (frames and EOTs, counted from 0).
struct ReceiverPeer {
    struct Event {
        uint8_t bStart = 0;  // SOH, STX or EOT
        uint8_t bNum = 0;
        Bytes data;
        bool bCrcOk = true;
    };
    std::vector<Event> events;
    int iOther = 0;  // writes that were neither a frame nor EOT (CANs among them)
    std::function<bool(size_t, const Event&, Bytes&)> answer;  // true: reply replaced

    void attach(FakeLine& line, bool bStart = true) {
        if (bStart) line.feed({xfer::CRC_REQUEST});
        line.onWrite = [this](FakeLine& l, const Bytes& w) { vTake(l, w); };
    }

    // Data blocks of the first file (after its header, up to its EOT).
    std::vector<Event> dataBlocks() const {
        std::vector<Event> out;
        bool bIn = false;
        for (const Event& e : events) {
            if (e.bStart == xfer::EOT) {
                if (bIn) break;
            } else if (bIn) {
                out.push_back(e);
            } else if (e.bNum == 0) {
                bIn = true;
            }
        }
        return out;
    }

private:
    void vTake(FakeLine& line, const Bytes& w) {
        Event e;
        if (w.size() == 1 && w[0] == xfer::EOT) {
            e.bStart = xfer::EOT;
        } else if ((w.size() == 133 && w[0] == xfer::SOH) || (w.size() == 1029 && w[0] == xfer::STX)) {
            e.bStart = w[0];
            e.bNum = w[1];
            e.data.assign(w.begin() + 3, w.end() - 2);
            const uint16_t crc = static_cast<uint16_t>(w[w.size() - 2] << 8 | w.back());
            e.bCrcOk = crc == xfer::uCalcCrc(e.data.data(), e.data.size()) && w[2] == static_cast<uint8_t>(~w[1]);
        } else {
            ++iOther;
            return;
        }
        events.push_back(e);
        Bytes reply;
        if (answer && answer(events.size() - 1, e, reply)) {
            line.feed(reply);
            return;
        }
        if (!e.bCrcOk) {
            line.feed({xfer::NAK});
        } else if (e.bStart == xfer::EOT) {
            line.feed({xfer::ACK, xfer::CRC_REQUEST});
        } else if (e.bNum == 0 && !bDataPhase_) {
            const bool bNamed = e.data[0] != 0;
            line.feed(bNamed ? Bytes{xfer::ACK, xfer::CRC_REQUEST} : Bytes{xfer::ACK});
            bDataPhase_ = bNamed;
        } else {
            line.feed({xfer::ACK});
        }
        if (e.bStart == xfer::EOT) bDataPhase_ = false;
    }
    bool bDataPhase_ = false;
};

// ------------------------------------------------------------------- a sender

// A YMODEM sender working through a list of transmissions. It sends the
// current one on 'C' or NAK, and after an ACK goes on to the next, at once
// or, where marked, when the receiver asks with 'C'. shape() may change
// what goes out for (transmission, attempt); ackLost lists transmissions
// whose first ACK it misses, so it sends them again.
struct SenderPeer {
    struct Tx {
        Bytes bytes;
        bool bWaitForC = false;
    };
    std::vector<Tx> txs;
    std::function<Bytes(size_t, int, const Bytes&)> shape;
    std::vector<size_t> ackLost;
    size_t uAt = 0;
    bool bDone = false;
    std::vector<int> attempts;

    void attach(FakeLine& line) {
        attempts.assign(txs.size(), 0);
        line.onWrite = [this](FakeLine& l, const Bytes& w) {
            for (uint8_t b : w) vTake(l, b);
        };
    }

private:
    void vSend(FakeLine& line) {
        if (uAt >= txs.size()) return;
        const int n = attempts[uAt]++;
        line.feed(shape ? shape(uAt, n, txs[uAt].bytes) : txs[uAt].bytes);
    }
    void vTake(FakeLine& line, uint8_t b) {
        if (bDone) return;
        if (b == xfer::CRC_REQUEST || b == xfer::NAK) {
            vSend(line);
        } else if (b == xfer::ACK) {
            for (size_t& k : ackLost) {
                if (k == uAt) {
                    k = SIZE_MAX;
                    vSend(line);
                    return;
                }
            }
            if (++uAt >= txs.size()) {
                bDone = true;
                return;
            }
            if (!txs[uAt].bWaitForC) vSend(line);
        }
    }
};

// What sb sends for one file: a 128-byte header "name NUL length mtime
// mode ...", the data in 128-byte blocks (with b1K in 1K blocks while more
// than 896 bytes remain) padded with ^Z, EOT, and the end-of-batch header.
inline std::vector<SenderPeer::Tx> tSbBatch(const std::string& sName, const Bytes& data, bool b1K,
                                            bool bEndBatch = true) {
    std::vector<SenderPeer::Tx> txs;
    Bytes hdr(128, 0);
    const std::string meta = std::to_string(data.size()) + " 14350537112 100644 0 1 " + std::to_string(data.size());
    std::copy(sName.begin(), sName.end(), hdr.begin());
    std::copy(meta.begin(), meta.end(), hdr.begin() + static_cast<long>(sName.size()) + 1);
    txs.push_back({frame(xfer::SOH, 0, hdr), true});
    size_t off = 0;
    uint8_t num = 1;
    bool bFirst = true;
    while (off < data.size()) {
        const size_t left = data.size() - off;
        const size_t len = b1K && left > 896 ? 1024 : 128;
        Bytes blk(len, 0x1A);
        std::copy(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + std::min(len, left)),
                  blk.begin());
        txs.push_back({frame(len == 1024 ? xfer::STX : xfer::SOH, num++, blk), bFirst});
        bFirst = false;
        off += std::min(len, left);
    }
    txs.push_back({Bytes{xfer::EOT}, bFirst});
    if (bEndBatch) txs.push_back({frame(xfer::SOH, 0, Bytes(128, 0)), true});
    return txs;
}

}  // namespace xfer_test
