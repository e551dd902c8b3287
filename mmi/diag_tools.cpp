/*
 * Two console tools: a live trend of one database point with its mean and deviation, and a Modbus
 * request built by hand and sent through an RTU's own task. The first half holds helpers that
 * build frames, decode replies and compute statistics without any prompts; the second half holds
 * the dialogues that call them. Both dialogues load the channels, then ask for channel and RTU
 * before anything is requested. Typed text passes through g_sBuf, database requests use _pMsg and
 * the pass-through uses _pMsg2, so each content lasts only until the next use.
 */
#include "diag_tools.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "calculator.hpp"
#include "console_state.hpp"
#include "diagnostics.hpp"
#include "displays.hpp"
#include "entries.hpp"
#include "menu.hpp"
#include "request.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/modbus_pdu.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "saltrune/clients/rtu_task.hpp"
#include "saltrune/wire.hpp"

namespace mb = saltrune::modbus;
using namespace saltrune::dbm;

// ----------------------------------- frames, statistics, parsed display

void TrendWindow::vAdd(float f) {
    // Until the window is full, samples are appended; after that the oldest drops out at the
    // front. Index 0 is therefore the oldest sample and the order in time is kept for the plot.
    if (iCount < TREND_SAMPLES) {
        afSample[iCount++] = f;
        return;
    }
    // The two ranges overlap, which memmove allows and memcpy does not.
    std::memmove(afSample, afSample + 1, sizeof(float) * (TREND_SAMPLES - 1));
    afSample[TREND_SAMPLES - 1] = f;
}

// Gives the mean and the sample deviation with n - 1 as divisor. For 2, 4 and 6 the mean is 4, the
// squares add up to 8, 8 / 2 is 4 and the deviation is 2.
void vTrendStats(const float* pf, int n, float* pfMean, float* pfDev) {
    // With fewer than two samples n - 1 would be zero or negative, so a deviation of 1 is given
    // instead.
    if (n < 2) {
        *pfMean = n == 1 ? pf[0] : 0.0f;
        *pfDev = 1.0f;
        return;
    }
    float fSum = 0.0f;
    for (int i = 0; i < n; ++i) fSum += pf[i];
    const float fMean = fSum / static_cast<float>(n);
    float fSq = 0.0f;
    for (int i = 0; i < n; ++i) fSq += (pf[i] - fMean) * (pf[i] - fMean);
    *pfMean = fMean;
    *pfDev = static_cast<float>(std::sqrt(static_cast<double>(fSq / static_cast<float>(n - 1))));
}

int32_t lTrendInterval(int32_t lAnswer, int32_t lEntryTime) {
    // Taken as unsigned, a negative answer becomes a huge number and ends at the upper limit: -1
    // gives 600 or 60, while 0 gives 1 or 5.
    const uint32_t u = static_cast<uint32_t>(lAnswer);
    if (lEntryTime >= 1800) {
        if (u < 1) return 1;
        return u > 600 ? 600 : static_cast<int32_t>(u);
    }
    if (u < 5) return 5;
    return u > 60 ? 60 : static_cast<int32_t>(u);
}

const char* pPointTypeName(int32_t lType) {
    static const char* const names[] = {"NULL",   "BOOLEAN", "SINT8",     "UINT8",      "SINT16",
                                        "UINT16", "SINT24",  "UINT24",    "SINT32",     "UINT32",
                                        "REAL32", "STRING-32", "STRING-256", "UTF-STRING", "EVENTS"};
    // The type number indexes the table directly, so the names must stay in type order and a
    // number outside it is caught here.
    if (lType < 0 || lType >= static_cast<int32_t>(sizeof names / sizeof names[0])) return "????";
    return names[lType];
}

float fTrendSample(uint32_t uType, const uint8_t* pValue) {
    uint32_t u = 0;
    // Copied bytewise because the value may be unaligned; its four bytes are taken in the
    // machine's own order.
    std::memcpy(&u, pValue, 4);
    switch (uType) {
    case PT_REAL32: {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    // Only the low half counts and carries the sign: 0x0000FFFF becomes -1.
    case PT_SINT16: return static_cast<float>(static_cast<int16_t>(u & 0xFFFF));
    // A float holds whole numbers exactly up to 16777216; larger values may be rounded.
    case PT_SINT32: return static_cast<float>(static_cast<int32_t>(u));
    default: return static_cast<float>(u);
    }
}

// Lays out a request in serial or TCP form and returns its length, or 0 when it does not fit. Two
// 16-bit registers give 4 data bytes, so uPdu is 6 + 1 + 4 = 11, and the serial frame is 13 bytes
// with its CRC.
size_t uBuildPollFrame(const PollRequest& q, bool bTcp, uint8_t* pOut, size_t uRoom) {
    const uint8_t f = q.bFunction;
    const bool bMulti = f == mb::FC_WRITE_COILS || f == mb::FC_WRITE_REGISTERS;
    size_t uData = 0;
    // Eight coils share a byte and a started byte counts whole: 10 coils take 2 bytes.
    if (f == mb::FC_WRITE_COILS) uData = (q.alValues.size() + 7) / 8;
    if (f == mb::FC_WRITE_REGISTERS) uData = q.alValues.size() * (q.b32Bit ? 4 : 2);
    // The byte count field is a single byte.
    if (uData > 255) return 0;
    const size_t uHead = bTcp ? mb::MbapHead::SIZE : 0;
    // unit, function, offset, quantity; the count and data; the CRC
    const size_t uPdu = 6 + (bMulti ? 1 + uData : 0);
    const size_t uLen = uHead + uPdu + (bTcp ? 0 : 2);
    // Nothing is written to pOut before its room is checked.
    if (uLen > uRoom) return 0;
    // The coil bits are only ORed in below, so the data bytes must start at zero.
    std::memset(pOut, 0, uLen);
    if (bTcp) mb::vPutMbap(pOut, 1, uPdu);
    saltrune::ByteWriter w(pOut + uHead, uPdu);
    w.u8(q.bUnit);
    w.u8(f);
    w.u16be(q.uOffset);
    uint16_t uField = q.uQuantity;
    // Modbus writes a single coil as 0xFF00 for on and 0 for off, so a value other than 0 counts
    // as on.
    if (f == mb::FC_WRITE_COIL) uField = q.uQuantity ? 0xFF00 : 0x0000;
    // This is the number of values entered: three 32-bit values go as quantity 3 with a byte count
    // of 12.
    if (bMulti) uField = static_cast<uint16_t>(q.alValues.size());
    w.u16be(uField);
    if (bMulti) {
        w.u8(static_cast<uint8_t>(uData));
        // Unit, function, two bytes each of offset and quantity, and the byte count make up the 7
        // bytes before the data.
        uint8_t* pData = pOut + uHead + 7;
        if (f == mb::FC_WRITE_COILS) {
            // Coil i goes to bit i % 8 of byte i / 8, lowest bit first: coil 9 is bit 1 of the
            // second byte.
            for (size_t i = 0; i < q.alValues.size(); ++i)
                if (q.alValues[i]) pData[i / 8] = static_cast<uint8_t>(pData[i / 8] | (1u << (i % 8)));
        } else {
            saltrune::ByteWriter d(pData, uData);
            for (const int32_t v : q.alValues) {
                const uint32_t u = static_cast<uint32_t>(v);
                // 32-bit values go low half first, each half big-endian.
                if (q.b32Bit) d.u16be(static_cast<uint16_t>(u & 0xFFFF));
                // 0x12345678 leaves as 56 78 12 34 in 32-bit mode; in 16-bit mode only the low
                // half is sent, so -1 goes as FF FF.
                d.u16be(static_cast<uint16_t>(q.b32Bit ? u >> 16 : u & 0xFFFF));
            }
        }
    }
    // The serial form ends with a CRC over everything from the unit to the last data byte, put
    // into the two bytes uLen kept for it.
    if (!bTcp) uVxCrc16(pOut + uPdu, pOut, static_cast<uint16_t>(uPdu), 0xFFFF);
    return uLen;
}

std::string sHexLines(const uint8_t* p, size_t n) {
    std::string s;
    char b[8];
    for (size_t i = 0; i < n; ++i) {
        // The line break comes ahead of each row of 16, so the dump starts on a fresh line and an
        // empty frame gives an empty string.
        if (i % 16 == 0) s += '\n';
        std::snprintf(b, sizeof b, " %02x", p[i]);
        s += b;
    }
    return s;
}

// Turns a zero-based offset into the usual Modbus reference number: holding register offset 0 is
// shown as 40001.
int32_t lRegisterBase(uint8_t bFunction) {
    switch (bFunction) {
    case mb::FC_READ_COILS: return 1;
    case mb::FC_READ_DISCRETE: return 10001;
    case mb::FC_READ_HOLDING: return 40001;
    case mb::FC_READ_INPUT: return 30001;
    default: return 0;
    }
}

// Finds the Modbus frame inside a pass-through answer: the RTU and a length, four bytes each, then
// the frame. The pointer given out looks into the message, so it is valid only until that message
// is reused.
bool bPassReply(const ModuleMessage& m, ssize_t lLen, const uint8_t** ppFrame, size_t* puLen) {
    // Checked before the cast, which would turn a negative length into a huge size.
    if (lLen < 0) return false;
    // Only the bytes the task counted: what the board's type word adds to
    // the length is no part of the answer.
    saltrune::ByteReader r(m.abData, ModuleMessage::uSent(static_cast<size_t>(lLen)));
    r.u32();  // the RTU
    const uint32_t uCount = r.u32();
    // An announced length beyond what arrived is refused: of 20 bytes, 12 remain behind the two
    // words, so a count of 13 fails.
    if (!r.bOk() || uCount > r.uLeft()) return false;
    *ppFrame = m.abData + 8;
    *puLen = uCount;
    return true;
}

// Finds the data of a read reply behind its byte count, which follows unit and function in serial
// form and sits at byte 8 in TCP form.
bool bReadReplyData(const uint8_t* pFrame, size_t uLen, bool bTcp, const uint8_t** ppData, size_t* puCount) {
    const size_t uAt = bTcp ? 8 : 2;
    // The count byte itself must exist; this also keeps the subtraction below from wrapping.
    if (uLen <= uAt) return false;
    size_t n = pFrame[uAt];
    // A count larger than the frame is cut to what is there. A 9-byte serial reply with count 4
    // has 6 bytes behind the count, so 4 stands and the CRC stays out.
    if (n > uLen - uAt - 1) n = uLen - uAt - 1;
    *ppData = pFrame + uAt + 1;
    *puCount = n;
    return true;
}

std::string sParsedBits(uint8_t bFunction, uint16_t uOffset, const uint8_t* pData, size_t uCount) {
    std::string s;
    char b[32];
    const int32_t lBase = uOffset + lRegisterBase(bFunction);
    // The count is in bytes, so whole bytes are shown: a read of 10 coils answered with 2 bytes
    // lists 16 states, lowest bit first.
    for (size_t i = 0; i < uCount * 8; ++i) {
        if (i % 8 == 0) {
            std::snprintf(b, sizeof b, "\n%5d : ", static_cast<int>(lBase + static_cast<int32_t>(i)));
            s += b;
        }
        std::snprintf(b, sizeof b, "%3s ", (pData[i / 8] >> (i % 8)) & 1 ? "ON " : "OFF");
        s += b;
    }
    return s;
}

// Shows the data as 16-bit numbers, 32-bit numbers, floats or text, by iChoice. The swaps change
// the caller's buffer in place and must come before the values are read.
std::string sParsedRegisters(uint8_t bFunction, uint16_t uOffset, uint8_t* pData, size_t uCount, int iChoice,
                             bool bSwapBytes, bool bSwapWords) {
    // Modbus registers arrive high byte first while the values below are read in machine order. On
    // a little-endian machine 12 34 must become 34 12 to read as 0x1234, which is 4660.
    if (bSwapBytes)
        for (size_t i = 0; i + 1 < uCount; i += 2) std::swap(pData[i], pData[i + 1]);
    // Exchanges the halves of each group of four bytes: 1 2 3 4 becomes 3 4 1 2, and 4 3 2 1 when
    // the bytes were swapped too. An incomplete group at the end is left alone.
    if (bSwapWords)
        for (size_t i = 0; i + 3 < uCount; i += 4) {
            std::swap(pData[i], pData[i + 2]);
            std::swap(pData[i + 1], pData[i + 3]);
        }
    std::string s;
    char b[64];
    const int32_t lBase = uOffset + lRegisterBase(bFunction);
    switch (iChoice) {
    case 1:
        // Whole registers only; an odd last byte is not shown.
        for (size_t k = 0; k < uCount / 2; ++k) {
            if (k % 8 == 0) {
                std::snprintf(b, sizeof b, "\n%5d :", static_cast<int>(lBase + static_cast<int32_t>(k)));
                s += b;
            }
            uint16_t u;
            std::memcpy(&u, pData + 2 * k, 2);
            std::snprintf(b, sizeof b, " %6d", u);
            s += b;
        }
        break;
    case 2:
    case 3:
        for (size_t k = 0; k < uCount / 4; ++k) {
            // The label advances by one for each 32-bit value, so the second row starts 5 higher.
            if (k % 5 == 0) {
                std::snprintf(b, sizeof b, "\n%5d :", static_cast<int>(lBase + static_cast<int32_t>(k)));
                s += b;
            }
            if (iChoice == 2) {
                int32_t v;
                std::memcpy(&v, pData + 4 * k, 4);
                std::snprintf(b, sizeof b, " %12d", v);
            } else {
                float f;
                std::memcpy(&f, pData + 4 * k, 4);
                std::snprintf(b, sizeof b, " %12g", static_cast<double>(f));
            }
            s += b;
        }
        break;
    case 4: {
        // The copy is bounded by uCount because the data may lack a closing zero; c_str() then
        // ends the text at the first zero byte.
        const std::string t(reinterpret_cast<const char*>(pData), uCount);
        s = "String...\n";
        s += t.c_str();
        s += "\n";
        break;
    }
    default: break;
    }
    return s;
}

// ---------------------------------------------------------------- screens

namespace {

// The shared entry buffer of the dialogues below, replaced by each prompt.
char g_sBuf[257];

void vWaitEnter() { wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1); }

// A number of any width; false on an empty entry.
bool bAskNumber(int32_t* pl) {
    wGetNumericEntry(g_sBuf, 63, _lEntryTime, 1);
    // On an empty entry *pl keeps its value, so callers set their default before asking.
    if (bNoEntry(g_sBuf)) return false;
    *pl = lNumericValue(g_sBuf, std::strlen(g_sBuf));
    return true;
}

bool bYes() {
    wGetAlphaEntry(g_sBuf, 63, _lEntryTime, 1);
    // Anything but a leading y counts as no, an empty entry included.
    return g_sBuf[0] == 'y' || g_sBuf[0] == 'Y';
}

constexpr int NO_CHANNEL = -1;

// The channel prompt of the three tools: the channel, or NO_CHANNEL.
int iAskChannel() {
    std::printf("\n\nEnter Channel Number ? ");
    int32_t l = 0;
    if (!bAskNumber(&l)) return NO_CHANNEL;
    // The range must hold before the number indexes _alChans.
    if (l < 0 || l > iChannelCount() - 1) {
        std::printf("\nChannel Range Error. Press ENTER ");
        vWaitEnter();
        return NO_CHANNEL;
    }
    // An entry of -1 marks a channel number without a channel.
    if (_alChans[l] == -1) {
        std::printf("\nChannel Not Found. Press ENTER ");
        vWaitEnter();
        return NO_CHANNEL;
    }
    return static_cast<int>(l);
}

// The RTU prompt after the channel's RTU list: the RTU's pair, or null.
const RtuIdPair* pAskRtu(int iChannel, int32_t* plRtu) {
    wDisplayRtuStatus(iChannel);
    std::printf("\nEnter Rtu Address ");
    // An empty entry leaves without a message; an unknown RTU is reported below.
    if (!bAskNumber(plRtu)) return nullptr;
    for (int i = 0; i < _lNumRtuIDs; ++i)
        if (_alRtuMSQID[i].lAddress == *plRtu) return &_alRtuMSQID[i];
    std::printf("\n\nERROR: RTU %d not found in %d.  Press Enter ", *plRtu, _lNumRtuIDs);
    vWaitEnter();
    return nullptr;
}

// ------------------------------------------------------------------ trend

int32_t lFindDbm(int iChannel) {
    _pMsg->lType = MT_CONSOLE_NODE;
    std::memcpy(_pMsg->abData, "DBM", 4);
    const int16_t n = wHandleMsgQ(_alChans[iChannel], CMD_FIND_NAME, 6);
    // The queue number is the first word, so fewer than four bytes count as not found, like an
    // error or no answer.
    if (n < 1 || bReplyError() || ModuleMessage::uHave(static_cast<size_t>(n)) < 4) return -1;
    return lReplyWord(0);
}

// Refused means the database answered with an error; Silent means no usable answer, one too short
// to read included.
enum class Ask { Good, Refused, Silent };

// CMD_GET_INFO of one address into *p.
Ask eBlockInfo(int32_t lDbm, int32_t lRtu, int32_t lAddress, PointBlockInfo* p) {
    saltrune::dbm::uGetInfoRequest(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, lRtu, lAddress);
    const int16_t n = wHandleMsgQ(lDbm, CMD_GET_INFO, 8);
    if (n < 1) return Ask::Silent;
    if (bReplyError()) return Ask::Refused;
    saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n));
    return p->bRead(r) ? Ask::Good : Ask::Silent;
}

// The point-block listing; false when the database refused (the menu next).
bool bListBlocks(int32_t lDbm, int32_t lRtu, ExcludedRange* pUtf, ExcludedRange* pEvents) {
    // Walks the point blocks from address 0: each answer describes one run and names in iAfter the
    // address to ask about next. The first text run and the first event run are noted for the
    // caller, which must not sample them.
    std::printf("\n  Data Type    Count  Address\n  ----------   -----  -------");
    int32_t lAsk = 0;
    for (;;) {
        PointBlockInfo b;
        const Ask e = eBlockInfo(lDbm, lRtu, lAsk, &b);
        if (e == Ask::Silent) {
            std::printf("\n\nERROR: Searching for Seed Address. Press Enter ");
            vWaitEnter();
            // Silence still returns true, so the operator can enter an address although the list
            // may be incomplete.
            return true;
        }
        if (e == Ask::Refused) {
            std::printf("\nERROR: %d from DBM.  Press ENTER ", lReplyWord(0));
            vWaitEnter();
            return false;
        }
        if (b.iAfter != lAsk && b.iFirst != 0) {
            std::printf("\n  %-11s  %5d  %6d", pPointTypeName(b.iType), b.iLast - b.iFirst + 1, b.iFirst);
            ExcludedRange* pr = b.iType == PT_UTF_STRING ? pUtf : b.iType == PT_EVENTS ? pEvents : nullptr;
            // Only the first run of each kind is kept, and the range starts at the address asked
            // about. Later runs are caught by the type check in vTrendPoint.
            if (pr && !pr->bSet) *pr = ExcludedRange{static_cast<uint32_t>(lAsk), static_cast<uint32_t>(b.iLast), true};
        }
        // Runs ascend; an answer that does not move on ends the walk, so a
        // database that names an earlier address cannot keep it going.
        if (static_cast<uint32_t>(b.iAfter) <= static_cast<uint32_t>(lAsk)) return true;
        lAsk = b.iAfter;
    }
}

}  // namespace

// Asks for channel, RTU, point and interval, then samples until a key entry, an error or an
// unsuitable type ends it. The window lives on the stack, so each visit starts with no samples.
void vTrendPoint() {
    TrendWindow win;
    ExcludedRange xUtf, xEvents;
    vInitChannels();
    Banner("RTDB Trend w/StdDev");
    vDisplayChannels();
    const int ch = iAskChannel();
    if (ch == NO_CHANNEL) return;
    int32_t lRtu = 0;
    if (!pAskRtu(ch, &lRtu)) return;
    const int32_t lDbm = lFindDbm(ch);
    if (lDbm == -1) {
        std::printf("\n\nERROR: DBM-%d not found.  Press Enter ", ch);
        vWaitEnter();
        return;
    }
    if (!bListBlocks(lDbm, lRtu, &xUtf, &xEvents)) return;

    std::printf("\n\nEnter Point Address ");
    int32_t lAddress = 0;
    // A point in the noted text run ends the screen here, before an interval is asked for.
    if (!bAskNumber(&lAddress) || xUtf.bHolds(lAddress)) return;

    if (_lEntryTime >= 1800)
        std::printf("\nNumber of seconds to delay between refreshes (1 to 600) ");
    else
        std::printf("\nNumber of seconds to delay between refreshes (5 to 60) ");
    int32_t lAnswer = 0;
    if (!bAskNumber(&lAnswer)) return;
    const int32_t lDelay = lTrendInterval(lAnswer, _lEntryTime);
    // A typed read of a text or event point is no sample (and of a text
    // point it takes its count word for a segment id): such a point is
    // never read, wherever its run lies.
    if (!xEvents.bHolds(lAddress)) {
        PointBlockInfo b;
        // When this question gets no good answer the loop still starts; the type in each reading's
        // descriptor then decides.
        if (eBlockInfo(lDbm, lRtu, lAddress, &b) == Ask::Good && (b.iType == PT_UTF_STRING || b.iType == PT_EVENTS))
            return;
    }

    for (;;) {
        // Neither the range nor the address changes in the loop, so this can end it on the first
        // pass only.
        if (xEvents.bHolds(lAddress)) return;
        const DbmReadRequest q{lRtu, lAddress, 1};
        saltrune::dbm::uReadRequest(*_pMsg, MT_CONSOLE_NODE, _iMyMSQID, q, true);
        const int16_t n = wHandleMsgQ(lDbm, CMD_READ_TYPED, DbmReadRequest::SIZE);
        // An error answer carries its code in the first word, where a good one has the echoed
        // request, so it is sorted out before parsing.
        if (n >= 1 && bReplyError()) {
            const int32_t lCode = lReplyWord(0);
            std::printf("\n\nERROR %d from DBM. %s  press ENTER ", lCode, lCode == ERR_TRUNCATED ? "Too many points!" : " ");
            vWaitEnter();
            return;
        }
        // A failed request is read as zero bytes, since a negative length must not reach the cast.
        saltrune::ByteReader r = _pMsg->received(static_cast<size_t>(n < 0 ? 0 : n));
        DbmReadRequest echo;
        echo.bRead(r);
        const uint32_t uDesc = r.u32();
        uint8_t abValue[4] = {};
        r.bBytes(abValue, 4);
        // One check after the reads covers the echo, the descriptor and the four value bytes.
        if (n < 1 || !r.bOk()) {
            std::printf("\n\nERROR: Getting typed data.  Press ENTER ");
            vWaitEnter();
            return;
        }
        const uint32_t uType = PointDescriptor::uType(uDesc);
        // Tested on each reading, so a point whose type changes while it is trended ends the
        // screen instead of adding a false sample.
        if (uType == PT_NULL || uType == PT_UTF_STRING || uType == PT_EVENTS) return;
        win.vAdd(fTrendSample(uType, abValue));
        float fMean = 0, fDev = 0;
        vTrendStats(win.afSample, win.iCount, &fMean, &fDev);

        const time_t t = time(nullptr);
        tm lt{};
        localtime_r(&t, &lt);
        char sCaption[128];
        std::snprintf(sCaption, sizeof sCaption, "  %d sec, %02d:%02d:%02d from %d/%d/%d", lDelay, lt.tm_hour,
                      lt.tm_min, lt.tm_sec, ch, echo.iRtu, echo.iAddress);
        vRPN_Plot(win.afSample, win.iCount, fMean, fDev, sCaption);

        // The entry's time limit doubles as the refresh timer: when it runs out with nothing
        // typed, the next sample is taken.
        wGetAlphaEntry(g_sBuf, 63, lDelay, 0);
        std::printf("\n");
        // ENTER alone merely refreshes early; typed text ends the trend.
        if (g_sBuf[0] && !bNoEntry(g_sBuf)) return;
    }
}

// ------------------------------------------------------------ Modbus poll

namespace {

// Rtu repeats the poll on the same channel, Channel asks for the channel again, and Menu leaves
// the tool.
enum class Step { Menu, Channel, Rtu };

// Steps 3 to 5 of the dialogue: the request, or false back to the menu.
bool bAskRequest(PollRequest* q) {
    std::printf("1=Rd.Coil : 2=Rd.Status : 3=Rd.HReg   : 4=Rd.InReg\n5=Wr.Coil : 6=Wr.HReg   : 15=Wr.Coils : "
                "16=Wr.HRegs\n\nEnter Modbus Command [1,2,3,4,5,6,15,16] ? ");
    int32_t lFn = 0;
    bAskNumber(&lFn);
    // Leaves 1 to 6, 15 and 16, so the switch's default branch is function 16 alone. An empty
    // entry keeps 0 and is refused here.
    if (lFn < 1 || lFn > 16 || (lFn >= 7 && lFn <= 14)) {
        std::printf("INVALID Modbus Command %d\n", lFn);
        return false;
    }
    q->bFunction = static_cast<uint8_t>(lFn);
    std::printf("Enter Offset into Data Area [0 to 65535] ");
    int32_t l = 0;
    bAskNumber(&l);
    q->uOffset = static_cast<uint16_t>(l);
    // Reset so that an empty quantity entry does not inherit the offset.
    l = 0;
    switch (lFn) {
    case 1:
    case 2:
        std::printf("Enter number of Booleans to read [1 to 2000] ");
        bAskNumber(&l);
        if (l < 0 || l > 2000) {
            std::printf("ERROR: Invalid number of %d", l);
            return false;
        }
        q->uQuantity = static_cast<uint16_t>(l);
        return true;
    case 3:
    case 4:
        std::printf("Enter number of Registers to read [1 to 125 or to 62 if 32-BITS] ");
        bAskNumber(&l);
        if (l < 0 || l > 125) std::printf("WARNING: Invalid count of %d", l);
        q->uQuantity = static_cast<uint16_t>(l);
        return true;
    case 5:
    case 6:
        std::printf("Enter Value to Write [0 to 65535] ");
        bAskNumber(&l);
        // For function 5 a value other than 0 means on; uBuildPollFrame makes the coil code from
        // it.
        if (l < 0 || l > 65535) {
            std::printf("ERROR: Invalid number of %d", l);
            return false;
        }
        q->uQuantity = static_cast<uint16_t>(l);
        return true;
    case 15:
        std::printf("Enter Number of Coils to Write [1 to 1980] ");
        bAskNumber(&l);
        // 1980 coils pack into 248 bytes, which fits the one-byte count.
        if (l < 1 || l > 1980) {
            std::printf("ERROR: Invalid number of %d", l);
            return false;
        }
        for (int32_t i = 0; i < l; ++i) {
            std::printf("Enter Coil[%d] 0 or 1? ", i);
            // Fresh on each pass, so an empty entry means off rather than the previous coil's
            // state.
            int32_t v = 0;
            bAskNumber(&v);
            q->alValues.push_back(v != 0);
        }
        return true;
    default: {
        std::printf("Enter Number of Hold Regs to Write [1 to 123 or to 61 if 32-BITs] ");
        bAskNumber(&l);
        if (l < 1 || l > 123) {
            std::printf("ERROR: Invalid number of %d", l);
            return false;
        }
        std::printf("0=16-Bit-Mode : 1=32-Bit-Mode ");
        int32_t lMode = 0;
        bAskNumber(&lMode);
        q->b32Bit = lMode != 0;
        // The second limit can be tested only once the width is known: 123 values of 2 bytes take
        // 246, 61 of 4 bytes take 244.
        if (q->b32Bit && l > 61) {
            std::printf("ERROR: Invalid number of %d", l);
            return false;
        }
        for (int32_t i = 0; i < l; ++i) {
            std::printf(q->b32Bit ? "Enter Int32[%d] " : "Enter Int16[%d] ", i);
            int32_t v = 0;
            bAskNumber(&v);
            q->alValues.push_back(v);
        }
        return true;
    }
    }
}

// The pass-through of one frame through the RTU's task, its answer in
// _pMsg2; false with the failure's line printed.
bool bPassThrough(int32_t lTaskQueue, int32_t lRtu, const uint8_t* pFrame, size_t uLen, ssize_t* plGot) {
    auto* m = reinterpret_cast<ModuleMessage*>(_pMsg2);
    saltrune::MsgPort& port = xConsolePort();
    // The task drops a request whose requester has stopped waiting.
    const saltrune::RequestDeadline xGiveUp = saltrune::RequestDeadline::xIn(PASS_WAIT_MS);
    const size_t uSend = saltrune::rtu::uPassThruRequest(*m, MT_PASS_THRU, _iMyMSQID, lRtu, {pFrame, uLen}, &xGiveUp);
    // An answer that came after an earlier wait ran out is not this one's.
    port.vDrop(port.iOwnQid(), MT_PASS_THRU);

    // The send waits for room; the alarm bounds that wait.
    _lSigAlarm = 0;
    // alarm() counts in seconds, hence the division.
    alarm(PASS_WAIT_MS / 1000);
    saltrune::Exchange& x = xConsoleExchange();
    const int iSent = x.iTell(*m, lTaskQueue, uSend, true);
    // Kept because the calls that follow may change errno, which %m prints below.
    const int iErr = errno;
    alarm(0);
    _lSigAlarm = 0;
    if (iSent != 0) {
        errno = iErr;
        std::printf("ERROR: Could not send to MSQID=%d: %m", lTaskQueue);
        return false;
    }
    const ssize_t n = x.lAwait(*m, 4000, MT_PASS_THRU, PASS_WAIT_MS);
    if (n < 0) {
        std::printf("ERROR: Did not get from MSQID=%d: %m", lTaskQueue);
        return false;
    }
    // A refusal is an answer too; its first word is the error code.
    if (saltrune::bRefused(*m)) {
        std::printf("ERROR: %d from Rtu=%d", m->iWord0(), lRtu);
        return false;
    }
    *plGot = n;
    return true;
}

// Step 9 for the reply's frame; false when the operator declined.
bool bParsedDisplay(const PollRequest& q, bool bTcp, uint8_t* pFrame, size_t uLen) {
    std::printf("\nDo you want to see parsed data? (y/n) ");
    // Declining sends the caller back to the channel prompt, whereas a reply without data still
    // returns true and goes on to the ENTER prompt.
    if (!bYes()) return false;
    const uint8_t* pData = nullptr;
    size_t uCount = 0;
    if (!bReadReplyData(pFrame, uLen, bTcp, &pData, &uCount)) {
        std::printf("\nERROR: reply of %d bytes holds no data", static_cast<int>(uLen));
        return true;
    }
    // The same address as pData, but reached through the writable frame because sParsedRegisters
    // swaps in place.
    uint8_t* pMut = pFrame + (pData - pFrame);
    // Functions 1 and 2 return packed bits, so there is no number format or swap to ask for.
    if (q.bFunction <= mb::FC_READ_DISCRETE) {
        std::printf("%s", sParsedBits(q.bFunction, q.uOffset, pData, uCount).c_str());
        return true;
    }
    std::printf("\n1=UINT16 2=UINT32 3=REAL32 4=STRING");
    std::printf("\nSelect data processing (1 to 4) ");
    int32_t lChoice = 0;
    bAskNumber(&lChoice);
    std::printf("\nSwap bytes? (y/n) ");
    const bool bBytes = bYes();
    std::printf("\nSwap words? (y/n) ");
    const bool bWords = bYes();
    std::printf("%s",
                sParsedRegisters(q.bFunction, q.uOffset, pMut, uCount, static_cast<int>(lChoice), bBytes, bWords).c_str());
    return true;
}

// Steps 2 to 10 for one RTU of the channel.
Step eOneRtu(int ch, bool bTcp) {
    int32_t lRtu = 0;
    const RtuIdPair* p = pAskRtu(ch, &lRtu);
    if (!p) return Step::Menu;
    const int32_t lTaskQueue = p->lMsqid;
    PollRequest q;
    // The unit is the low byte of the RTU address: RTU 257 is polled as unit 1.
    q.bUnit = static_cast<uint8_t>(lRtu & 0xFF);
    if (!bAskRequest(&q)) return Step::Menu;
    uint8_t abFrame[PASS_FRAME_MAX];
    const size_t uLen = uBuildPollFrame(q, bTcp, abFrame, sizeof abFrame);
    if (uLen == 0) return Step::Menu;
    std::printf("%s", sHexLines(abFrame, uLen).c_str());
    std::printf("\nPreparing to send %d bytes to Channel-%d / Rtu-%d\nCorrect? (y/n) ", static_cast<int>(uLen), ch,
                lRtu);
    // The last point at which nothing has been sent; anything but yes returns to the channel
    // prompt.
    if (!bYes()) return Step::Channel;
    if (!_pMsg2) return Step::Menu;
    ssize_t lGot = 0;
    if (!bPassThrough(lTaskQueue, lRtu, abFrame, uLen, &lGot)) return Step::Menu;
    auto* m = reinterpret_cast<ModuleMessage*>(_pMsg2);
    const uint8_t* pReply = nullptr;
    size_t uReply = 0;
    if (!bPassReply(*m, lGot, &pReply, &uReply)) {
        std::printf("ERROR: short reply from Rtu=%d", lRtu);
        return Step::Menu;
    }
    std::printf("\nReply%s", sHexLines(pReply, uReply).c_str());
    const size_t uFnAt = bTcp ? 7 : 1;
    // A reply too short to hold a function code gets 0xFF and so skips the parsed display.
    const uint8_t bFn = uReply > uFnAt ? pReply[uFnAt] : 0xFF;
    // Only read functions 1 to 4 carry data to parse. A Modbus exception reply has the high bit
    // set, 0x83 for function 3, and so passes by as well.
    if (bFn < mb::FC_WRITE_COIL && !bParsedDisplay(q, bTcp, m->abData + 8, uReply)) return Step::Channel;
    std::printf("\nPress ENTER ");
    vWaitEnter();
    return Step::Rtu;
}

}  // namespace

void vModbusPoll(bool bTcp) {
    vInitChannels();
    for (;;) {
        Banner(bTcp ? "Create Open-Modbus Poll" : "Create Modbus Poll");
        vDisplayChannels();
        const int ch = iAskChannel();
        if (ch == NO_CHANNEL) return;
        Step s = Step::Rtu;
        while (s == Step::Rtu) s = eOneRtu(ch, bTcp);
        // Channel falls through to the loop, which draws the banner and the channel list anew.
        if (s == Step::Menu) return;
    }
}
