// TPKT, COTP class 0 and S7comm frames: built and parsed through the
// bounds-checked byte reader and writer, nothing read past what arrived.
#include <cctype>

#include "nodave.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/wire.hpp"

namespace dave::frame {

namespace {

constexpr uint8_t COTP_CR = 0xE0;
// Received type octets are masked with 0xF0 before they are compared with this or with COTP_DT, so
// the low nibble does not matter.
constexpr uint8_t COTP_CC = 0xD0;
constexpr uint8_t COTP_DT = 0xF0;
constexpr uint8_t S7_ID = 0x32;
// The TS_ codes go into an item's address, the DTS_ codes in front of written data. The two sets
// number differently (a byte is 2 in one and 4 in the other) and must not be mixed.
constexpr uint8_t TS_BIT = 0x01;
constexpr uint8_t TS_BYTE = 0x02;
constexpr uint8_t DTS_BIT = 0x03;
constexpr uint8_t DTS_BYTE = 0x04;
constexpr uint8_t DTS_OCTETS = 0x09;

// Writes the 12-byte item address that read and write requests share. A write that does not fit is
// not reported here; the caller finds it in the writer's bOk().
void vItem(saltrune::ByteWriter& w, const Item& it) {
    const bool bTc = bIsTimerOrCounter(it.area);
    w.u8(0x12);
    // Ten bytes follow this one: syntax, size code, length (2), DB (2), area and address (3).
    w.u8(0x0A);
    w.u8(0x10);  // S7ANY
    // Timers and counters use their area code as the size code too. That test comes first, so bBit
    // has no effect on them.
    w.u8(bTc ? static_cast<uint8_t>(it.area) : it.bBit ? TS_BIT : TS_BYTE);
    w.u16be(static_cast<uint16_t>(it.len));
    w.u16be(static_cast<uint16_t>(it.db));
    w.u8(static_cast<uint8_t>(it.area));
    // Byte areas are addressed in bits: byte 10, bit 3 becomes 10 * 8 + 3 = 83, sent as 00 00 53.
    // Timers and counters send their plain number.
    const uint32_t uAddr = bTc ? static_cast<uint32_t>(it.start)
                               : static_cast<uint32_t>(it.start) * 8u + static_cast<uint32_t>(it.bit & 7);
    w.u8(static_cast<uint8_t>(uAddr >> 16));
    w.u8(static_cast<uint8_t>(uAddr >> 8));
    w.u8(static_cast<uint8_t>(uAddr));
}

}  // namespace

// These areas are counted in 2-byte elements. The item address, the header of written data and the
// splitting of long transfers all depend on this test, so another area of that kind has to be
// added here.
bool bIsTimerOrCounter(int area) {
    return area == daveTimer || area == daveCounter || area == daveTimer200 || area == daveCounter200;
}

// Rack is masked to 3 bits and slot to 5, so neither can spill into the other's field. Rack 0,
// slot 2 gives 0x0102; rack 1, slot 2 gives 0x0122.
Tsaps xTsapsFromRack(int rack, int slot) {
    Tsaps t;
    t.wLocal = 0x0100;
    // Connection type 1 (programming device), then rack and slot.
    t.wRemote = static_cast<uint16_t>(0x0100 | (((rack & 7) << 5) | (slot & 0x1F)));
    return t;
}

// Takes up to four hex digits and skips dots and spaces: "10.02" gives 0x1002. The result is
// stored only on success, so a failed call leaves the caller's value alone.
bool bTsapFromText(const char* s, uint16_t& out) {
    if (!s) return false;
    uint32_t v = 0;
    int nDigits = 0;
    for (size_t i = 0; s[i] && i < 8; ++i) {
        if (s[i] == '.' || s[i] == ' ') continue;
        const int d = saltrune::iHexValue(s[i]);
        // A fifth digit is refused, as it would push the first one out of the 16-bit result.
        if (d < 0 || ++nDigits > 4) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (nDigits == 0) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

size_t uConnectRequest(std::span<uint8_t> out, const Tsaps& t) {
    saltrune::ByteWriter w(out);
    w.u8(3);
    w.u8(0);
    // 22 is the 4-byte TPKT header, the length indicator itself and the 17 octets it counts. Both
    // numbers have to change when a parameter is added.
    w.u16be(22);
    w.u8(17);  // COTP length indicator
    w.u8(COTP_CR);
    w.u16be(0);       // destination reference
    w.u16be(0x0001);  // source reference
    w.u8(0);          // class 0
    w.u8(0xC0);       // TPDU size 1024
    w.u8(1);
    w.u8(0x0A);
    w.u8(0xC1);
    w.u8(2);
    w.u16be(t.wLocal);
    w.u8(0xC2);
    w.u8(2);
    w.u16be(t.wRemote);
    // Success is checked once, after the last write: a buffer that is too small gives length 0.
    // The other builders here report failure in the same way.
    return w.bOk() ? w.uPos() : 0;
}

bool bConnectConfirm(std::span<const uint8_t> in) {
    saltrune::ByteReader r(in);
    const uint8_t v = r.u8();
    r.u8();
    const uint16_t wLen = r.u16be();
    const uint8_t li = r.u8();
    const uint8_t code = r.u8();
    // The indicator does not count itself or the TPKT header, hence the 5: with li 17 the frame
    // needs 22 bytes. At least 6 octets are asked for, the fixed part with type, two references
    // and class.
    return r.bOk() && v == 3 && wLen == in.size() && li >= 6 && static_cast<size_t>(li) + 5 <= in.size() &&
           (code & 0xF0) == COTP_CC;
}

size_t uS7Pdu(std::span<uint8_t> out, uint8_t rosctr, uint16_t ref, std::span<const uint8_t> param,
              std::span<const uint8_t> data) {
    // Both lengths travel in 16-bit fields; a larger one would be cut by the casts below and no
    // longer match the bytes that follow.
    if (param.size() > 0xFFFF || data.size() > 0xFFFF) return 0;
    saltrune::ByteWriter w(out);
    w.u8(S7_ID);
    w.u8(rosctr);
    w.u16be(0);
    w.u16be(ref);
    w.u16be(static_cast<uint16_t>(param.size()));
    w.u16be(static_cast<uint16_t>(data.size()));
    w.bBytes(param.data(), param.size());
    w.bBytes(data.data(), data.size());
    return w.bOk() ? w.uPos() : 0;
}

// The headers are written before param and data are copied, so neither may lie inside out.
size_t uS7Frame(std::span<uint8_t> out, uint8_t rosctr, uint16_t ref, std::span<const uint8_t> param,
                std::span<const uint8_t> data) {
    const size_t uTotal = TPKT_HEAD + COTP_DT_HEAD + S7_JOB_HEAD + param.size() + data.size();
    // The first test keeps the total within TPKT's 16-bit length field. The second is a
    // precondition of first() and subspan() below.
    if (uTotal > 0xFFFF || out.size() < TPKT_HEAD + COTP_DT_HEAD) return 0;
    saltrune::ByteWriter w(out.first(TPKT_HEAD + COTP_DT_HEAD));
    w.u8(3);
    w.u8(0);
    w.u16be(static_cast<uint16_t>(uTotal));
    w.u8(2);
    w.u8(COTP_DT);
    w.u8(0x80);  // last data unit
    if (!w.bOk()) return 0;
    const size_t n = uS7Pdu(out.subspan(TPKT_HEAD + COTP_DT_HEAD), rosctr, ref, param, data);
    // A PDU that did not fit has to stay 0 and not turn into the length of the bare headers.
    return n ? TPKT_HEAD + COTP_DT_HEAD + n : 0;
}

// Fields of out are filled before the verdict is known, so they count only when this returns true.
// Parameter and data are views into the input and last no longer than its buffer.
bool bParsePdu(std::span<const uint8_t> in, Reply& out) {
    saltrune::ByteReader r(in);
    const uint8_t id = r.u8();
    out.rosctr = r.u8();
    r.u16be();
    out.ref = r.u16be();
    const uint16_t wParam = r.u16be();
    const uint16_t wData = r.u16be();
    out.errClass = out.errCode = 0;
    // Only these two kinds carry error bytes, which makes their header 12 bytes long instead of
    // 10. Reading them for other kinds would swallow the first two parameter bytes.
    if (out.rosctr == ROSCTR_ACK || out.rosctr == ROSCTR_ACK_DATA) {
        out.errClass = r.u8();
        out.errCode = r.u8();
    }
    if (!r.bOk() || id != S7_ID) return false;
    out.param = r.sView(wParam);
    out.data = r.sView(wData);
    // This second check catches length fields that promise more than arrived. Bytes behind the
    // data part are ignored.
    return r.bOk();
}

bool bParseReply(std::span<const uint8_t> in, Reply& out) {
    saltrune::ByteReader r(in);
    const uint8_t v = r.u8();
    r.u8();
    const uint16_t wLen = r.u16be();
    const uint8_t li = r.u8();
    const uint8_t code = r.u8();
    if (!r.bOk() || v != 3 || wLen != in.size() || li < 2 || (code & 0xF0) != COTP_DT) return false;
    // The indicator counts the octets after itself, so the S7 PDU starts at 4 + 1 + li: offset 7
    // for the usual li of 2.
    const size_t uAt = TPKT_HEAD + 1 + static_cast<size_t>(li);
    if (uAt > in.size()) return false;
    return bParsePdu(in.subspan(uAt), out);
}

size_t uSetupParam(std::span<uint8_t> out, uint16_t wPdu) {
    saltrune::ByteWriter w(out);
    w.u8(FN_SETUP);
    w.u8(0);
    w.u16be(1);  // parallel jobs calling
    w.u16be(1);  // parallel jobs called
    w.u16be(wPdu);
    return w.bOk() ? w.uPos() : 0;
}

// Gives the PDU length the peer granted. A refusal and a malformed answer both give 0, so the
// caller needs only one test.
uint16_t wSetupPdu(const Reply& r) {
    if (r.rosctr != ROSCTR_ACK_DATA || r.errClass || r.errCode) return 0;
    saltrune::ByteReader p(r.param);
    const uint8_t fn = p.u8();
    // Skips the reserved byte and the two 16-bit job counts.
    p.bSkip(5);
    const uint16_t w = p.u16be();
    return p.bOk() && fn == FN_SETUP ? w : 0;
}

size_t uReadParam(std::span<uint8_t> out, const Item& it) {
    saltrune::ByteWriter w(out);
    w.u8(FN_READ);
    // One item per request; with its 12-byte address the parameter is 14 bytes long.
    w.u8(1);
    vItem(w, it);
    return w.bOk() ? w.uPos() : 0;
}

size_t uWriteParam(std::span<uint8_t> out, const Item& it) {
    saltrune::ByteWriter w(out);
    w.u8(FN_WRITE);
    w.u8(1);
    vItem(w, it);
    return w.bOk() ? w.uPos() : 0;
}

// The unit of the length field follows the size code: bits for bits and bytes, octets for timers
// and counters. Ten plain bytes are announced as 80.
size_t uWriteData(std::span<uint8_t> out, const Item& it, std::span<const uint8_t> bytes) {
    saltrune::ByteWriter w(out);
    w.u8(0);
    if (it.bBit) {
        w.u8(DTS_BIT);
        // The length is one bit, yet the value still takes a whole byte behind the header.
        w.u16be(1);
    } else if (bIsTimerOrCounter(it.area)) {
        w.u8(DTS_OCTETS);
        w.u16be(static_cast<uint16_t>(bytes.size()));
    } else {
        // 0x1FFF bytes are 65528 bits and still fit the field; 0x2000 would wrap to 0.
        if (bytes.size() > 0x1FFF) return 0;
        w.u8(DTS_BYTE);
        w.u16be(static_cast<uint16_t>(bytes.size() * 8));
    }
    w.bBytes(bytes.data(), bytes.size());
    return w.bOk() ? w.uPos() : 0;
}

// Returns 0 with bytes viewing the reply's data, a negative code for a malformed answer, or a
// positive code when the PLC refused.
int iReadItem(const Reply& r, std::span<const uint8_t>& bytes) {
    bytes = {};
    if (r.rosctr != ROSCTR_ACK_DATA) return daveErrFrame;
    if (r.errClass || r.errCode) return (r.errClass << 8) | r.errCode;
    saltrune::ByteReader p(r.param);
    const uint8_t fn = p.u8();
    const uint8_t n = p.u8();
    if (!p.bOk() || fn != FN_READ || n < 1) return daveErrFrame;
    saltrune::ByteReader d(r.data);
    const uint8_t rc = d.u8();
    const uint8_t ts = d.u8();
    const uint16_t wLen = d.u16be();
    if (!d.bOk()) return daveErrFrame;
    // A return code of 0 is no success, but handing it on would look like one. 0x100 lies outside
    // the range of a one-byte item code.
    if (rc != ITEM_OK) return rc ? rc : 0x100;
    // Lengths in bits for the bit, byte, word and integer sizes; in bytes otherwise.
    const size_t uBytes = (ts == 3 || ts == 4 || ts == 5) ? (wLen + 7u) / 8u : wLen;
    bytes = d.sView(uBytes);
    return d.bOk() ? 0 : daveErrFrame;
}

int iWriteItem(const Reply& r) {
    if (r.rosctr != ROSCTR_ACK_DATA) return daveErrFrame;
    // Header errors come before the item is looked at, so a refusal without any item still yields
    // its own code.
    if (r.errClass || r.errCode) return (r.errClass << 8) | r.errCode;
    saltrune::ByteReader p(r.param);
    const uint8_t fn = p.u8();
    const uint8_t n = p.u8();
    saltrune::ByteReader d(r.data);
    const uint8_t rc = d.u8();
    if (!p.bOk() || !d.bOk() || fn != FN_WRITE || n < 1) return daveErrFrame;
    return rc == ITEM_OK ? 0 : rc ? rc : 0x100;
}

namespace {
size_t uUserParam(std::span<uint8_t> out, uint8_t group, uint8_t sub) {
    saltrune::ByteWriter w(out);
    w.u8(0);
    w.u8(1);
    w.u8(0x12);
    w.u8(4);
    w.u8(0x11);
    // The high nibble tells request from answer: group 4 is asked as 0x44 and has to come back as
    // 0x84, which iUserDataPayload checks.
    w.u8(static_cast<uint8_t>(0x40 | group));  // request
    w.u8(sub);
    w.u8(0);
    return w.bOk() ? w.uPos() : 0;
}
}  // namespace

size_t uSzlParam(std::span<uint8_t> out) { return uUserParam(out, 4, 1); }

// Asks for the next data unit, with seq taken from the previous answer. The length byte is 8 here,
// for the four extra zero bytes, which makes 12 bytes in all.
size_t uSzlNextParam(std::span<uint8_t> out, uint8_t seq) {
    saltrune::ByteWriter w(out);
    for (uint8_t b : {uint8_t{0}, uint8_t{1}, uint8_t{0x12}, uint8_t{8}, uint8_t{0x12}, uint8_t{0x44}, uint8_t{1}})
        w.u8(b);
    w.u8(seq);
    w.u32be(0);
    return w.bOk() ? w.uPos() : 0;
}

size_t uSzlData(std::span<uint8_t> out, uint16_t id, uint16_t index) {
    saltrune::ByteWriter w(out);
    w.u8(ITEM_OK);
    w.u8(DTS_OCTETS);
    w.u16be(4);
    w.u16be(id);
    w.u16be(index);
    return w.bOk() ? w.uPos() : 0;
}

size_t uClockParam(std::span<uint8_t> out) { return uUserParam(out, 7, 1); }

size_t uClockData(std::span<uint8_t> out) {
    saltrune::ByteWriter w(out);
    w.u8(0x0A);  // no data
    w.u8(0);
    w.u16be(0);
    return w.bOk() ? w.uPos() : 0;
}

// The group must be the one that was asked for. pbMore is cleared at the start, while pSeq is
// written only on success.
int iUserDataPayload(const Reply& r, uint8_t group, std::span<const uint8_t>& bytes, bool* pbMore, uint8_t* pSeq) {
    bytes = {};
    if (pbMore) *pbMore = false;
    if (r.rosctr != ROSCTR_USERDATA) return daveErrFrame;
    saltrune::ByteReader p(r.param);
    const uint8_t h0 = p.u8(), h1 = p.u8(), h2 = p.u8();
    const uint8_t plen = p.u8();
    p.u8();  // method
    const uint8_t tg = p.u8();
    p.u8();  // sub-function
    const uint8_t seq = p.u8();
    if (!p.bOk() || h0 != 0 || h1 != 1 || h2 != 0x12 || (tg & 0x0F) != group || (tg & 0xF0) != 0x80)
        return daveErrFrame;
    uint8_t last = 0;
    uint16_t wErr = 0;
    // The length counts the bytes after itself: 4 always read above, plus these 4. A shorter
    // parameter has no such fields and passes as a last unit without error.
    if (plen >= 8) {
        p.u8();  // data unit reference
        last = p.u8();
        wErr = p.u16be();
        if (!p.bOk()) return daveErrFrame;
    }
    if (wErr) return wErr;
    saltrune::ByteReader d(r.data);
    const uint8_t rc = d.u8();
    const uint8_t ts = d.u8();
    const uint16_t wLen = d.u16be();
    if (!d.bOk()) return daveErrFrame;
    if (rc != ITEM_OK) return rc ? rc : 0x100;
    // Bit lengths are rounded up to whole bytes: 1 bit gives 1 byte, 80 bits give 10.
    const size_t uBytes = (ts == 3 || ts == 4 || ts == 5) ? (wLen + 7u) / 8u : wLen;
    bytes = d.sView(uBytes);
    if (!d.bOk()) return daveErrFrame;
    if (pbMore) *pbMore = last != 0;
    if (pSeq) *pSeq = seq;
    return 0;
}

// Until the header is complete the frame length is unknown, so only the rest of the header is
// asked for. Bytes beyond the frame give 0, not a wrapped difference.
size_t TpktReceiver::uNeed() const {
    if (!bHead()) return TPKT_HEAD - have_;
    const size_t t = uTotal();
    return t > have_ ? t - have_ : 0;
}

// Counts k bytes that the caller has already placed at pNext(); nothing is copied here. False
// means the header is not a usable TPKT or announces more than the buffer holds.
bool TpktReceiver::bAdd(size_t k) {
    have_ += k;
    if (!bHead()) return true;
    const size_t t = uTotal();
    return buf_[0] == 3 && t >= TPKT_HEAD + 2 && t <= buf_.size();
}

}  // namespace dave::frame
