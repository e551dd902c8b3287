// Element address strings and the X-Frames of polls: supervisory header,
// X_SYNC, X_SINGLE in register and record form, length-framed blocks.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "totalflow.hpp"

namespace totalflow {

namespace {

// The four bytes go at offsets 16 to 19, between the 16-byte supervisory header and the X_SINGLE
// header. Both CRCs leave them out, since vPutCrc starts at offset 20.
constexpr uint8_t kSync[4] = {0xD3, 0xD9, 0xCE, 0xC3};
constexpr uint8_t kFirstRecordBlock[6] = {0x00, 0x08, 0x00, 0x00, 0xA0, 0xC0};
constexpr size_t kMaxRegisterBlocks = 255;
// One less than for registers: the record form sends kFirstRecordBlock ahead of the polled ones
// and counts it, so 254 + 1 = 255 still fits the one-byte block count.
constexpr size_t kMaxRecordBlocks = 254;

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// A decimal number at s[i]: its value (wrapping like an unsigned int) and the index after it.
uint32_t uNumber(const char* s, size_t& i) {
    uint32_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10u + static_cast<uint32_t>(s[i++] - '0');
    return v;
}

// Opcodes that open a new request. uBuildPoll adds the records that follow until it meets one of
// these, so opcodes 5, 260, 261, 0 give one group of three, and the 0 begins the next.
bool bStartsRequest(uint16_t wOp) { return wOp == 0 || (wOp >= 5 && wOp <= 8) || wOp == OPCODE_LOG; }

uint8_t bRecordKind(uint16_t wOp) {
    switch (wOp) {
    case 5: case 260: return 5;
    case 6: case 261: return 6;
    case 7: case 262: return 7;
    default: return 0;
    }
}

// The X_SINGLE header CRC over its bytes from offset 'from' in the frame.
void vPutCrc(uint8_t* pFrame, size_t uFrom, size_t uTo) {
    const uint16_t w = uVxCrc16(nullptr, pFrame + uFrom, static_cast<uint16_t>(uTo - uFrom), 0);
    // Low byte first, the reverse of the order in vSuperHeader. The two bytes land at uTo and uTo
    // + 1, so the blocks must begin at uTo + 2.
    pFrame[uTo] = static_cast<uint8_t>(w);
    pFrame[uTo + 1] = static_cast<uint8_t>(w >> 8);
}

}  // namespace

size_t uPollRecords(const RtuNode* p) {
    // Integer division drops an incomplete record at the end of the poll data; a null node or a
    // length of zero or less counts as no records.
    return p && p->params.lPollBytes > 0 ? static_cast<size_t>(p->params.lPollBytes) / POLL_SIZE : 0;
}

bool bPollRecord(const RtuNode* p, size_t i, TotalflowPollRecord& out) {
    // This bound also ends the loops in uBuildPoll and iParse, which step the index until the call
    // returns false.
    if (i >= uPollRecords(p)) return false;
    saltrune::ByteReader r(p->pPolls + i * POLL_SIZE, POLL_SIZE);
    return out.bRead(r);
}

int wGetParmsFromString(TotalflowContext& c, RtuNode* p, const TotalflowPollRecord& rec,
                        uint8_t abAddr[ELEMENT_ADDR_SIZE]) {
    char s[sizeof rec.acParams + 1];
    // The copy has one byte more than the field, so text that fills acParams completely still gets
    // a terminator for the scanning below.
    std::memcpy(s, rec.acParams, sizeof rec.acParams);
    s[sizeof rec.acParams] = 0;
    std::memset(abAddr, 0, ELEMENT_ADDR_SIZE);
    vVxDiagLog(DIAG_DISPLAY, "ParmsFromString(%s)", s);
    size_t pos = 0;
    // An address holds 6 bytes; text that would fill more stops there.
    auto put = [&](uint32_t v, size_t uWidth) {
        // Low byte first; high bytes beyond uWidth are dropped, so 300 in one byte becomes 44.
        for (size_t k = 0; k < uWidth && pos < ELEMENT_ADDR_SIZE; ++k) abAddr[pos++] = static_cast<uint8_t>(v >> (8 * k));
    };
    size_t i = 0;
    while (s[i] && pos < ELEMENT_ADDR_SIZE) {
        const char ch = s[i];
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            const uint32_t v = uNumber(s, i);
            // Bytes 2 and 3 form one 16-bit number, so a number that starts at position 2 takes
            // two bytes. "11.7.3" gives 11, 7, 3, 0 and the function returns 4.
            put(v, pos == 2 ? 2 : 1);
        } else if (ch == '<' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            ++i;
            put(uNumber(s, i), 2);
        } else if (ch == '$') {
            put(c.lSlot & 0xFF, 1);
            // The text from the dollar sign through the closing brace stands for the slot byte
            // alone. Without a closing brace the rest of the string is skipped and the loop ends.
            const char* close = std::strchr(s + i, '}');
            i = close ? static_cast<size_t>(close - s) + 1 : std::strlen(s);
        } else if (ch == '@' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            // The form is @address:count-width, with count and width both optional and 1 by
            // default. The values come from the point database at poll time, so the same text can
            // yield a different address later.
            ++i;
            const uint32_t uAddr = uNumber(s, i);
            uint32_t uCount = 1, uWidth = 1;
            if (s[i] == ':' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                ++i;
                uCount = uNumber(s, i);
            }
            if (s[i] == '-' && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
                ++i;
                uWidth = uNumber(s, i);
            }
            vVxDiagLog(DIAG_DISPLAY, "Read sParms-@ %d for %d/%d-%d", static_cast<int>(uAddr), static_cast<int>(uCount),
                       static_cast<int>(uWidth), static_cast<int>(pos));
            // No more values than the address can take.
            if (uCount > ELEMENT_ADDR_SIZE) uCount = ELEMENT_ADDR_SIZE;
            if (uWidth < 1 || uWidth > 4) uWidth = 1;
            int32_t alVals[ELEMENT_ADDR_SIZE] = {};
            const int n = uCount ? c.pDb->iRead(c, p, static_cast<int32_t>(uAddr), static_cast<int32_t>(uCount), alVals,
                                               ELEMENT_ADDR_SIZE)
                                 : 0;
            for (int k = 0; k < n; ++k) {
                put(static_cast<uint32_t>(alVals[k]), uWidth);
                // Same rule as for plain numbers: once two bytes are filled, the values go in as
                // 16 bits. Values 11, 7, 3 at width 1 from an empty address become 11, 7, 3, 0.
                if (pos == 2) uWidth = 2;
            }
        } else {
            ++i;  // separators and characters of no meaning
        }
    }
    if (std::strlen(s) == 1) vVxDiagLog(DIAG_DISPLAY, "%s", s);
    return static_cast<int>(pos);
}

// Loads the context with this RTU's identity. The slot set here is what a dollar sign in an
// address string turns into, so it has to be current before wGetParmsFromString runs.
void vSetStation(TotalflowContext& c, RtuNode* p) {
    const TotalflowRtu& t = xTf(p);
    const char* s = t.acCommsName[0] ? t.acCommsName : p->acName;
    std::snprintf(c.acStation, sizeof c.acStation, "%s", s);
    c.lRtu = p->lAddress;
    c.lSlot = t.wSlot;
}

void vStationId(const RtuNode* p, uint8_t abOut[STATION_ID_SIZE]) {
    const TotalflowRtu& t = xTf(p);
    const char* s = t.acCommsName[0] ? t.acCommsName : p->acName;
    // The field is padded with spaces and carries no terminator; a longer name is cut at
    // STATION_ID_SIZE.
    std::memset(abOut, ' ', STATION_ID_SIZE);
    for (size_t i = 0; i < STATION_ID_SIZE && s[i]; ++i) abOut[i] = static_cast<uint8_t>(s[i]);
}

// Turns the first four characters of the code into a start value for the header CRC. The code
// itself is not put in the frame; a poll uses the read code and a write request the write code.
uint16_t wSecureSeed(const char acCode[rc::CODE_SIZE]) { return uVxCrc16(nullptr, acCode, 4, 0); }

void vSuperHeader(uint8_t* pOut, const uint8_t abStation[STATION_ID_SIZE], uint8_t bMode, uint16_t wSeed) {
    pOut[0] = 0xFF;
    pOut[1] = 0x01;
    std::memcpy(pOut + 2, abStation, STATION_ID_SIZE);
    pOut[12] = 'X';
    pOut[13] = bMode;
    // The CRC covers bytes 1 to 13, from the 0x01 through the mode byte, and leaves out the
    // leading 0xFF.
    const uint16_t w = uVxCrc16(nullptr, pOut + 1, 13, wSeed);
    pOut[14] = static_cast<uint8_t>(w >> 8);  // high byte first
    pOut[15] = static_cast<uint8_t>(w);
}

bool bPutBlock(saltrune::ByteWriter& w, const uint8_t* pData, uint16_t wLen) {
    // The length is followed by its complement, which iParseBlock tests on replies: 10 bytes of
    // data give 0A 00 F5 FF. With the CRC, a block takes wLen + 6 bytes.
    uint8_t head[4] = {static_cast<uint8_t>(wLen), static_cast<uint8_t>(wLen >> 8),
                       static_cast<uint8_t>(~wLen), static_cast<uint8_t>(~wLen >> 8)};
    uint16_t crc = uVxCrc16(nullptr, head, 4, 0);
    // Starts from the CRC of the head, so one CRC covers head and data together.
    crc = uVxCrc16(nullptr, pData, wLen, crc);
    return w.bBytes(head, 4) && w.bBytes(pData, wLen) && w.u16(crc);
}

size_t uBuildPoll(TotalflowContext& c, RtuNode* p, size_t i) {
    TotalflowPollRecord first;
    if (!bPollRecord(p, i, first)) return 0;
    size_t uEnd = i + 1;
    TotalflowPollRecord rec;
    while (bPollRecord(p, uEnd, rec) && !bStartsRequest(rec.wOpCode)) ++uEnd;
    // Opcodes 260 to 263 fold onto 5 to 8, so a group whose first record has one of them still
    // gets the record form.
    const uint16_t k = first.wOpCode > 255 ? static_cast<uint16_t>(first.wOpCode - 255) : first.wOpCode;
    const bool bRecord = k >= 5 && k <= 8;
    const size_t uMax = bRecord ? kMaxRecordBlocks : kMaxRegisterBlocks;
    if (uEnd - i > uMax) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Poll group of %d records cut to %d", static_cast<int>(uEnd - i),
                   static_cast<int>(uMax));
        uEnd = i + uMax;
    }
    const size_t uBlocks = uEnd - i;
    uint8_t abStation[STATION_ID_SIZE];
    vStationId(p, abStation);
    const TotalflowRtu& t = xTf(p);
    uint8_t* f = c.abFrame;
    vSuperHeader(f, abStation, bRecord ? 0x00 : 0xFF, wSecureSeed(t.station.acReadCode));
    saltrune::ByteWriter w(f, FRAME_MAX);
    w.bSeek(16);
    w.bBytes(kSync, 4);
    uint8_t abAddr[ELEMENT_ADDR_SIZE];
    if (!bRecord) {
        // The length 3 and its complement, then the three bytes it counts, the last being the
        // number of blocks. They fill offsets 20 to 26, the CRC takes 27 and 28, and the blocks
        // start at 29.
        w.u16(3);
        w.u16(0xFFFC);
        w.u8(0);
        w.u8(0);
        w.u8(static_cast<uint8_t>(uBlocks));
        vPutCrc(f, 20, 27);
        w.bSeek(29);
        for (size_t j = i; j < uEnd; ++j) {
            bPollRecord(p, j, rec);
            wGetParmsFromString(c, p, rec, abAddr);
            wGetParseDefs(c, p, abAddr);
            // The request carries the first four address bytes: application, array and a 16-bit
            // register, followed by the count. iParseBlock expects the same application and array
            // back.
            const uint8_t data[10] = {0, 2, abAddr[0], abAddr[1], abAddr[2], abAddr[3],
                                      static_cast<uint8_t>(rec.wCount), static_cast<uint8_t>(rec.wCount >> 8), 0, 0};
            bPutBlock(w, data, sizeof data);
        }
    } else {
        c.wRecordCounter = static_cast<uint16_t>(c.wRecordCounter + 1);
        // Here the length 21 counts offsets 24 to 44. The CRC follows at 45 and 46, which is why
        // the writer moves on to 47.
        w.u16(21);
        w.u16(0xFFEA);
        w.u8(2);
        w.u8(0);
        w.u8(static_cast<uint8_t>(uBlocks + 1));
        w.u16(c.wRecordCounter);
        w.u16(1024);
        w.u16(4096);
        w.u16(0);
        w.u16(0);
        w.u32(2);
        w.u32(0);
        vPutCrc(f, 20, 45);
        w.bSeek(47);
        bPutBlock(w, kFirstRecordBlock, sizeof kFirstRecordBlock);
        for (size_t j = i; j < uEnd; ++j) {
            bPollRecord(p, j, rec);
            wGetParmsFromString(c, p, rec, abAddr);
            uint8_t data[9] = {0, bRecordKind(rec.wOpCode), static_cast<uint8_t>(rec.wHelper)};
            // Kind 5 sends two address bytes (3 + 2 = 5), kinds 6 and 7 send six (3 + 6 = 9), and
            // other opcodes send a single zero byte.
            uint16_t wLen = 1;
            if (data[1] == 5) {
                std::memcpy(data + 3, abAddr, 2);
                wLen = 5;
            } else if (data[1] == 6 || data[1] == 7) {
                std::memcpy(data + 3, abAddr, 6);
                wLen = 9;
            } else {
                data[1] = 0;
            }
            bPutBlock(w, data, wLen);
            wGetDSID_Defs(c, p, rec);
        }
    }
    // The loops do not look at bPutBlock's result, so this test decides whether the frame can be
    // used; c.lFrameLen is set only when it passes.
    if (!w.bOk()) return 0;
    c.lFrameLen = static_cast<int32_t>(w.uPos());
    return w.uPos();
}

// A fixed frame of 29 bytes: header 16, sync 4, X_SINGLE header 7 and its CRC 2. bKind goes into
// the header at offset 24.
size_t uBuildWriteRequest(TotalflowContext& c, RtuNode* p, uint8_t bKind) {
    uint8_t abStation[STATION_ID_SIZE];
    vStationId(p, abStation);
    uint8_t* f = c.abFrame;
    vSuperHeader(f, abStation, 0xFF, wSecureSeed(xTf(p).station.acWriteCode));
    std::memcpy(f + 16, kSync, 4);
    const uint8_t single[7] = {3, 0, 0xFC, 0xFF, bKind, 1, 1};
    std::memcpy(f + 20, single, sizeof single);
    vPutCrc(f, 20, 27);
    c.lFrameLen = 29;
    return 29;
}

int iProtSendPoll(TotalflowContext& c, RtuNode* p, size_t i) {
    const size_t n = uBuildPoll(c, p, i);
    if (n == 0) return ST_INVALID;
    c.lRecvCount = 0;
    // A listen-only RTU returns after the build, so the frame, its length and the record counter
    // are updated although nothing is sent.
    if (p->params.uFlags & FLAG_LISTEN_ONLY) return 0;
    return iSendMsg(c, p, c.abFrame, n);
}

uint32_t uPreambleCopies(uint8_t bLinkTime, uint32_t uBaud) {
    if (bLinkTime == 0) return 1;
    // Link time 10 at 9600 baud gives 96000 / 160 + 1 = 601 copies. The 64-bit product cannot wrap
    // at high baud values.
    const uint64_t n = static_cast<uint64_t>(bLinkTime) * uBaud / 160u + 1u;
    // A link time of 255 s at 115200 baud is some 184,000 copies; more is a misconfiguration.
    return n > 200000u ? 200000u : static_cast<uint32_t>(n);
}

// Counts back from the last copy, so k equal to uCopies is always a pause: 45 copies pause at 5,
// 25 and 45. Testing k <= uCopies first keeps the unsigned subtraction from wrapping.
bool bPreamblePause(uint32_t k, uint32_t uCopies) { return k >= 1 && k <= uCopies && (uCopies - k) % 20 == 0; }

// The rate must match exactly; one that is not listed, such as 2400, gets the longest pause.
int iPreamblePauseMs(uint32_t uBaud) {
    switch (uBaud) {
    case 4800: return 150;
    case 9600: return 100;
    case 19200: return 50;
    case 38400: return 20;
    case 57600: return 10;
    case 115200: return 1;
    default: return 300;
    }
}

}  // namespace totalflow
