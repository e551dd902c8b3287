// ROC Plus requests: the frame head (direct or wrapped for store-and-forward
// hops), the poll requests with their parse definitions, the writes with
// their value encodings, and the CRC.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "roc.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"

namespace roc {

// While this is 0, iProtSendCmd refuses writes to a configurable table.
uint8_t _iUseTLPs = 0;

namespace {

uint16_t uCat(const RtuNode* p, uint16_t uLevel) { return master::uRtuDiag(p->wDiagCategory, uLevel); }

// Request data as they are placed: bounded by the one length byte.
struct Data {
    uint8_t* p;
    size_t n = 0;
    size_t uMax;
    bool bOk = true;
    void put(uint8_t b) {
        // A byte too many is dropped and bOk stays false from then on. The builders can therefore
        // put without checking and test bOk once before the frame is finished.
        if (n >= uMax) {
            bOk = false;
            return;
        }
        p[n++] = b;
    }
    // Low byte first: 0x1234 goes out as 34 12. Bits above the sixteenth are ignored, so a 32-bit
    // value takes two calls, the low half first.
    void put16(uint32_t v) {
        put(static_cast<uint8_t>(v & 0xFF));
        put(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
};

// A wrapped frame spends 12 of its data bytes on the path and the inner opcode and length, the
// difference between the data offsets 18 and 6.
size_t uDataRoom(const RtuNode* p) { return xRoc(p).bHops ? DATA_MAX - 12 : DATA_MAX; }

void vSetDefs(const uint8_t* pSrc, size_t n) {
    n = std::min(n, sizeof _abParseDef);
    // The definitions are copied, not pointed at: uBuildReplyWrite overwrites _abParseDef with
    // resolved definitions while the RTU's table has to keep its raw entries.
    std::memmove(_abParseDef, pSrc, n);
    _uParseLen = static_cast<uint16_t>(n);
}

void vSetNamed(const char* sName, size_t uUse) {
    size_t n = 0;
    const uint8_t* t = pTable(sName, &n);
    // An unknown name leaves the earlier definitions and their length as they were.
    if (!t) return;
    std::memcpy(_abParseDef, t, n);  // the variants behind the used part stay reachable
    _uParseLen = static_cast<uint16_t>(std::min(uUse, n));
}

// REAL32 register into an unsigned 32-bit value: truncated, negative and NaN 0.
uint32_t uFromReal(int32_t lBits) {
    float f;
    std::memcpy(&f, &lBits, 4);
    // Written as a negated comparison because every comparison with NaN is false; a plain f <= 0
    // would let NaN through to the cast.
    if (!(f > 0.0f)) return 0;
    // Converting a float of 2^32 or more to uint32_t is undefined in C++, so such values are held
    // at the maximum.
    if (f >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(f);
}

}  // namespace

// Has to agree with the layout in uFinishFrame: the builders place their data here before the head
// exists, and the head is then written in front of them.
size_t uDataAt(const RtuNode* p) { return xRoc(p).bHops ? 18 : 6; }

// Puts the head before n data bytes already standing at uDataAt and the CRC behind them. Returns
// the whole frame length, or 0 when the data are too long. A direct request with 3 data bytes has
// its CRC at f[9] and f[10] and returns 11.
size_t uFinishFrame(RtuNode* p, uint8_t* f, uint8_t bOpcode, size_t n) {
    const RocRtu& r = xRoc(p);
    if (n > uDataRoom(p)) return 0;
    f[2] = r.bHostUnit;
    f[3] = r.bHostGroup;
    size_t k;
    if (r.bHops == 0) {
        f[0] = static_cast<uint8_t>(p->lAddress & 0xFF);
        f[1] = static_cast<uint8_t>((p->lAddress >> 8) & 0xFF);
        f[4] = bOpcode;
        f[5] = static_cast<uint8_t>(n);
        k = 6 + n;
    } else {
        // The outer head goes to the first hop. Behind it stands the path as five address pairs in
        // f[6] to f[15]: host, hops, RTU, and zeros for the unused ones. With two hops these are
        // at 8 to 11, the RTU at 12 and 13, and 14 and 15 stay zero. Three hops is the most that
        // fits before the real opcode at 16.
        f[0] = r.abHop[0][0];
        f[1] = r.abHop[0][1];
        f[4] = OP_STORE_FORWARD;
        f[5] = static_cast<uint8_t>(12 + n);
        std::memset(f + 6, 0, 10);
        f[6] = r.bHostUnit;
        f[7] = r.bHostGroup;
        for (uint8_t h = 0; h < r.bHops; ++h) {
            f[8 + 2 * h] = r.abHop[h][0];
            f[9 + 2 * h] = r.abHop[h][1];
        }
        f[8 + 2 * r.bHops] = static_cast<uint8_t>(p->lAddress & 0xFF);
        f[9 + 2 * r.bHops] = static_cast<uint8_t>((p->lAddress >> 8) & 0xFF);
        f[16] = bOpcode;
        f[17] = static_cast<uint8_t>(n);
        k = 18 + n;
    }
    uint8_t crc[2];
    // The CRC covers everything from the first address byte on, so nothing in f may change after
    // this.
    uVxCrc16(crc, f, static_cast<uint16_t>(k), 0);
    f[k] = crc[0];
    f[k + 1] = crc[1];
    return k + 2;
}

int iSendBuilt(ProtControlBlock& c, RtuNode* p, size_t uLen, bool bLogin) {
    c.uXmitLen = static_cast<uint32_t>(uLen);
    // pCmdBuf keeps a copy of the request; a listen-only poll fills it the same way without
    // sending.
    std::memcpy(c.pCmdBuf, c.abXmit, uLen);
    // A login's password (after the three operator characters) is masked in
    // every dump of the frame; other requests are shown whole.
    if (bLogin) master::vMarkSecret(p, c.abXmit, uDataAt(p) + 3, 2);
    return prot::iSendMsg(c, p, c.abXmit, uLen);
}

// Seven bytes: second, minute, hour, day, month from 1, and the year in full with its low byte
// first. struct tm counts months from 0 and years from 1900, hence the additions. 2024 is 0x07E8
// and goes out as E8 07.
void vClockData(const struct tm& t, uint8_t* o) {
    o[0] = static_cast<uint8_t>(t.tm_sec);
    o[1] = static_cast<uint8_t>(t.tm_min);
    o[2] = static_cast<uint8_t>(t.tm_hour);
    o[3] = static_cast<uint8_t>(t.tm_mday);
    o[4] = static_cast<uint8_t>(t.tm_mon + 1);
    const unsigned y = static_cast<unsigned>(t.tm_year + 1900);
    o[5] = static_cast<uint8_t>(y & 0xFF);
    o[6] = static_cast<uint8_t>(y >> 8);
}

// Builds the request of one record and, for opcodes whose reply carries values, sets _abParseDef
// and _uParseLen to match. uBuildReplyWrite walks the reply by these globals, so a reply has to be
// parsed before the next poll is built. STEP_INVALID means nothing was sent.
int iProtSendPoll(ProtControlBlock& c, RtuNode* p, size_t uIndex) {
    RocRtu& rr = xRoc(p);
    // 0xFFFF says that no configurable table is polled; only opcode 10 sets an index below.
    rr.wCfgIndex = 0xFFFF;
    PollRecord rec;
    if (!bRecord(p, uIndex, rec)) return prot::STEP_INVALID;
    uint8_t* f = c.abXmit;
    Data d{f + uDataAt(p), 0, uDataRoom(p)};
    uint8_t pb[64] = {};
    const int nP = wGetParmsFromString(rec, pb, sizeof pb);
    // Parameters missing from the record's text read as 0.
    auto param = [&](int i) -> uint8_t { return i < nP ? pb[i] : 0; };
    // Params of the continuation records behind this one.
    auto forEachMore = [&](auto fn) {
        PollRecord x;
        // Continuation records belong to the poll only while they follow it without a gap; the
        // first record without the bit ends them.
        for (size_t j = uIndex + 1; bRecord(p, j, x) && (x.wOpCode & OP_CONTINUE_BIT); ++j) {
            uint8_t b[64];
            const int n = wGetParmsFromString(x, b, sizeof b);
            fn(b, n);
        }
    };
    switch (rec.wOpCode) {
    case 6: vSetNamed("00", 612); break;
    case 7: vSetNamed("Date", 21); break;
    case 8: {
        // The RTU is given the host's local time, not UTC.
        time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        uint8_t ab[7];
        vClockData(t, ab);
        for (uint8_t b : ab) d.put(b);
        break;
    }
    // With a table at hand its raw entries are copied here, and uBuildReplyWrite turns them into
    // types when the reply comes. Without one the definitions are looked up in the point database,
    // at an address given low byte first in parameters 3 and 4: 0x58 and 0x1B make 7000. Location
    // 0 is a REAL32 in that case, and 44 looked-up triples follow it, 135 bytes in all.
    case 10: {
        for (int i = 0; i < 3; ++i) d.put(param(i));
        const uint8_t bTable = param(0);
        rr.wCfgIndex = bTable;
        if (bTable < CFG_TABLES && rr.apCfgTable[bTable]) {
            vSetDefs(rr.apCfgTable[bTable], CFG_TABLE_DEFS);
        } else {
            const uint16_t wAt = static_cast<uint16_t>(param(3) | (param(4) << 8));
            vVxDiagLog(uCat(p, DIAG_DISPLAY), "TLP-RTDBs %d", wAt);
            _abParseDef[0] = 99;
            _abParseDef[1] = DT_REAL32;
            _abParseDef[2] = 1;
            vGetRtdbPointDefs(p, wAt, _abParseDef + 3, 132);
            _uParseLen = 135;
            std::memset(_abParseDef + 135, 0, 3);
        }
        break;
    }
    // Read from the raw text, not from the parsed numbers: three operator characters, one
    // separator that is passed over, then decimal digits up to the first other character.
    // "ABC,1234" sends A, B, C, D2, 04. iSendBuilt masks exactly the two bytes after the operator,
    // so the order here must not change.
    case 17: {
        for (int i = 0; i < 3; ++i) d.put(static_cast<uint8_t>(rec.acParams[i]));
        uint32_t v = 0;
        for (size_t i = 4; i < sizeof rec.acParams && rec.acParams[i] >= '0' && rec.acParams[i] <= '9'; ++i)
            v = v * 10 + static_cast<uint32_t>(rec.acParams[i] - '0');
        d.put16(v & 0xFFFF);
        break;
    }
    case 50:
        d.put(param(0));
        vSavePointDefs(50, 0, 160, _abParseDef, &_uParseLen);
        break;
    case 105:
        d.put(param(0));
        d.put(param(1));
        vSetNamed("1050", 63);
        break;
    case 108:
        for (int i = 0; i < nP; ++i) d.put(pb[i]);
        vSetNamed("08", 75);
        break;
    case 118:
    case 119:
        for (int i = 0; i < 3; ++i) d.put(param(i));
        // All variants are loaded, since only the reply tells which one applies: five sets of 27
        // bytes for 118, eight of 30 for 119. uBuildReplyWrite moves the right set to the front.
        vSetNamed(rec.wOpCode == 118 ? "18" : "19", rec.wOpCode == 118 ? 135 : 240);
        break;
    case 139: {
        d.put(param(0));
        // With a first parameter of 0 the reply is taken as up to 240 single bytes, one triple for
        // each, 720 bytes of definitions.
        if (param(0) == 0) {
            for (int i = 0; i < 240; ++i) {
                _abParseDef[3 * i] = 139;
                _abParseDef[3 * i + 1] = DT_UINT8;
                _abParseDef[3 * i + 2] = 1;
            }
            _uParseLen = 720;
            break;
        }
        int iCounted = 0;
        // Counts the parameters over the first record and its continuations together. The fifth is
        // always sent as 1. The sixth decides the definitions: five fixed fields, then a UINT32
        // only if it is 1, then REAL32 up to 240 triples. A last triple of size 0 closes the list
        // at 723 bytes. Fewer than six parameters leave the earlier definitions standing.
        auto place = [&](uint8_t b) {
            ++iCounted;
            if (iCounted == 5) b = 1;
            d.put(b);
            if (iCounted != 6) return;
            auto set = [](int i, uint8_t code) {
                _abParseDef[3 * i] = 139;
                _abParseDef[3 * i + 1] = code;
                _abParseDef[3 * i + 2] = 1;
            };
            set(0, DT_UINT8);
            set(1, DT_UINT16);
            for (int i = 2; i < 5; ++i) set(i, DT_UINT8);
            int i = 5;
            if (b == 1) {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "HISTINFO with TS %d/%d", b, static_cast<int>(d.n));
                set(i++, DT_UINT32);
            } else {
                vVxDiagLog(uCat(p, DIAG_DISPLAY), "HISTINFO without TS %d/%d", b, static_cast<int>(d.n));
            }
            for (; i < 240; ++i) set(i, DT_REAL32);
            _abParseDef[720] = 139;
            _abParseDef[721] = DT_UINT8;
            _abParseDef[722] = 0;
            _uParseLen = 723;
        };
        for (int i = 1; i < nP; ++i) place(pb[i]);
        // The first byte of a continuation is sent as it is and not counted, just as the first
        // parameter of the record itself.
        forEachMore([&](const uint8_t* b, int n) {
            if (n > 0) d.put(b[0]);
            for (int i = 1; i < n; ++i) place(b[i]);
        });
        break;
    }
    // The four parameters are the point type, the logical number, the count and the first
    // parameter. Type 99 names a configurable table, whose definitions are the raw entries kept
    // for it; other types take theirs from the point definitions.
    case 167: {
        for (int i = 0; i < 4; ++i) d.put(param(i));
        if (param(0) == 99) {
            const uint8_t bIdx = param(1);
            // Tested before the index is used on apCfgTable.
            if (bIdx > 15) {
                vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: Cfg-OpCode-Tbl[%s] Index(%d) > 15",
                           sShownParams(rec).c_str(), bIdx);
                return prot::STEP_INVALID;
            }
            // The table is made at the first poll for it and kept with the RTU. Its entries are
            // filled in later by uBuildReplyWrite, when the device's own list arrives.
            if (!rr.apCfgTable[bIdx]) {
                auto* t = new (std::nothrow) uint8_t[CFG_TABLE_BYTES]();
                if (!t) {
                    vVxDiagLog(uCat(p, DIAG_STATUS), "malloc(%d) PntTyp99 Table=%d failed", 138, bIdx);
                    return prot::STEP_INVALID;
                }
                uint16_t w = 0;
                vSavePointDefs(99, 0, 0, t, &w, CFG_TABLE_DEFS);
                // Has to be set before the listing is written: pCreateCmdTable passes over opcode
                // 10 records whose table pointer is null.
                rr.apCfgTable[bIdx] = t;
                vVxDiagLog(uCat(p, DIAG_STATUS), "malloc(%d) PntTyp99 Table=%d", 138, bIdx);
                vVxDiagHex(uCat(p, DIAG_STATUS), t, CFG_TABLE_DEFS);
                pCreateCmdTable(p, 40200);
            }
            vSetDefs(rr.apCfgTable[bIdx], CFG_TABLE_DEFS);
        } else {
            vSavePointDefs(param(0), param(3), param(2), _abParseDef, &_uParseLen);
        }
        break;
    }
    // The data are a count byte and three bytes for each parameter asked for, spread over the
    // record and its continuations.
    case 180: {
        for (int i = 0; i < nP; ++i) d.put(pb[i]);
        forEachMore([&](const uint8_t* b, int n) {
            for (int i = 0; i < n; ++i) d.put(b[i]);
        });
        size_t uT = 0;
        const uint8_t* t = pTable("1180", &uT);
        // Two definition triples for each parameter: two parameters make d.n = 7 and uUse = 12.
        // The test for an empty request keeps the unsigned subtraction from wrapping, and the cap
        // at uT - 3 keeps the copy inside the table. A closing triple of size 0 follows.
        const size_t uUse = std::min(d.n >= 1 ? 2 * d.n - 2 : 0, uT - 3);
        std::memcpy(_abParseDef, t, uUse);
        _abParseDef[uUse] = 180;
        _abParseDef[uUse + 1] = DT_UINT8;
        _abParseDef[uUse + 2] = 0;
        _uParseLen = static_cast<uint16_t>(uUse + 3);
        vVxDiagHex(uCat(p, DIAG_DUMP), _abParseDef, _uParseLen);
        break;
    }
    default: break;
    }
    // One test for all cases: a request that ran out of room is not sent cut short.
    if (!d.bOk) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Request of %s to RTU %d holds more than %d data bytes",
                   psCmdName(rec.wOpCode), p->lAddress, static_cast<int>(uDataRoom(p)));
        return prot::STEP_INVALID;
    }
    const size_t uLen = uFinishFrame(p, f, static_cast<uint8_t>(rec.wOpCode & 0xFF), d.n);
    if (uLen == 0) return prot::STEP_INVALID;
    c.lReplyLen = 0;
    // A listening channel builds the request without sending it. The definitions set above are
    // needed all the same to parse the reply it overhears.
    if (p->params.uFlags & prot::FLAG_LISTEN_ONLY) {
        c.uXmitLen = static_cast<uint32_t>(uLen);
        std::memcpy(c.pCmdBuf, f, uLen);
        // The spy hands over a stored frame of the size it expects.
        c.lReplyLen = static_cast<int32_t>(prot::uSpyFrameSize(p));
        return 0;
    }
    return iSendBuilt(c, p, uLen, rec.wOpCode == 17);
}

namespace {

// Whether a definition has a register in the area at the base, by its type.
bool bCounts(uint8_t code, uint8_t size, uint16_t base, const PollRecord& r) {
    const uint16_t R = r.wFloatAddress, I = r.wIntAddress, St = r.wStringAddress, D = r.wDouble;
    if (base == 0) return false;
    if (base == R) {
        switch (code) {
        case 2: case 3: return size <= 1 ? I == 0 : (St == 0 && I == 0);
        case 4: case 5: case 6: case 7: case 8: case 9: return I == 0;
        case 10: return true;
        case 15: return D == 0;
        default: return false;
        }
    }
    if (base == I) {
        switch (code) {
        case 2: case 3: return size <= 1 ? true : St == 0;
        case 4: case 5: case 6: case 7: case 8: case 9: return true;
        case 10: return R == 0;
        default: return false;
        }
    }
    if (base == St) return (code == 2 || code == 3) && size > 1;
    return false;
}

}  // namespace

// Turns a write of registers into the ROC request for the record that owns them. The message has
// the address at byte 4, the count at 8 and 32-bit values from 12 on; wBase is the base of the
// area written to. STEP_INVALID means nothing was sent.
int iProtSendCmd(ProtControlBlock& c, RtuNode* p, const PollRecord& rec, uint16_t wBase) {
    saltrune::ByteReader rq(_pMsg->abData + 4, 8);
    const int32_t A = rq.i32();
    const int32_t N = rq.i32();
    const size_t uHave = ModuleMessage::uHave(master::_uRequestLen);
    const int32_t lHeld = uHave > 12 ? static_cast<int32_t>((uHave - 12) / 4) : 0;
    // The count is held to the values the message really carries: 20 bytes hold two, even if N
    // says 10. value() does not check its index, so its callers must stay below nV.
    const int32_t nV = std::clamp<int32_t>(N, 0, lHeld);
    auto value = [&](int32_t i) -> int32_t {
        saltrune::ByteReader r(_pMsg->abData + 12 + 4 * i, 4);
        return r.i32();
    };
    // Registers past the base of the area: address 7004 with base 7001 gives 3.
    const uint16_t o = static_cast<uint16_t>(A - wBase);
    uint16_t op = rec.wOpCode;
    // A record holds the opcode that reads; the matching write has another one. Time 7 becomes 8,
    // table 10 becomes 11, and parameters 167 become 166.
    if (op == 7) op = 8;
    if (op == 10) op = 11;
    if (op == 167) op = 166;
    uint8_t* f = c.abXmit;
    Data d{f + uDataAt(p), 0, uDataRoom(p)};
    const RocRtu& rr = xRoc(p);
    switch (op) {
    case 8: {
        if (o != 0) vVxDiagLog(uCat(p, DIAG_STATUS), "(%d) Not zero offset for Set Time", o);
        if (nV < 6) {
            // A clock is set whole: missing values are not made up.
            vVxDiagLog(uCat(p, DIAG_STATUS), "Set Time needs 6 values, the write carries %d", nV);
            return prot::STEP_INVALID;
        }
        vSetNamed("Date", 21);
        // The values come in the order of vClockData: second, minute, hour, day, month, then the
        // year as 16 bits.
        for (int i = 0; i < 5; ++i) d.put(static_cast<uint8_t>(value(i)));
        d.put16(static_cast<uint32_t>(value(5)) & 0xFFFF);
        break;
    }
    case 11: {
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Write to Configd OpCode Table? cData=%d", N);
        uint8_t pb[64] = {};
        wGetParmsFromString(rec, pb, sizeof pb);
        const uint8_t T = pb[0];
        if (!_iUseTLPs || T >= CFG_TABLES || !rr.apCfgTable[T]) {
            // Without a table read from the device there is nothing to address.
            vVxDiagLog(uCat(p, DIAG_STATUS), "Configurable table %d of RTU %d is not known", T, p->lAddress);
            return prot::STEP_INVALID;
        }
        // The location comes from the last pCreateCmdTable search and not from the offset o, so
        // that search must have matched this address before the write is built.
        const uint16_t L = rr.wTlpPos;
        vVxDiagLog(uCat(p, DIAG_STATUS), "wOffset=%d for TABLE=%d", L, T);
        const uint8_t* t = rr.apCfgTable[T];
        // The raw entry has its parameter at 0 and its type at 2. A location past the table's end,
        // or one without a definition, gives 0.
        auto typeOf = [&](size_t loc) -> uint8_t {
            if (3 * loc + 3 > CFG_TABLE_DEFS) return 0;
            uint8_t def[3] = {};
            uint16_t w = 0;
            vSavePointDefs(t[3 * loc + 2], t[3 * loc], 1, def, &w, 3);
            return w == 3 ? def[1] : 0;
        };
        d.put(T);
        d.put(static_cast<uint8_t>(L & 0xFF));
        // A UINT32 is carried by two registers, so six values are three parameters.
        d.put(static_cast<uint8_t>(typeOf(L) == DT_UINT32 ? nV / 2 : nV));
        int32_t v = 0;
        for (size_t loc = L; v < nV && 3 * loc + 3 <= CFG_TABLE_DEFS; ++loc) {
            switch (typeOf(loc)) {
            case DT_UINT8: d.put(static_cast<uint8_t>(value(v++))); break;
            case DT_UINT16: d.put16(static_cast<uint32_t>(value(v++))); break;
            case DT_UINT32:
                d.put16(static_cast<uint32_t>(value(v++)));
                // The first register is the low half and the second the high half; with an odd
                // count the missing high half is sent as 0.
                d.put16(v < nV ? static_cast<uint32_t>(value(v++)) : 0);
                break;
            case DT_REAL32: {
                // A REAL32 register already holds the float's bits, so they go out unconverted,
                // low half first.
                const uint32_t u = static_cast<uint32_t>(value(v++));
                d.put16(u & 0xFFFF);
                d.put16(u >> 16);
                break;
            }
            default: ++v; break;  // no encoding: the value is passed over
            }
        }
        break;
    }
    case 166: {
        uint8_t pb[64] = {};
        wGetParmsFromString(rec, pb, sizeof pb);
        const uint8_t P0 = pb[0], P1 = pb[1], S = pb[3];
        uint16_t wDefs = 0;
        // A copy of its own for the search and the encoding; _abParseDef gets the same definitions
        // in the next call.
        static uint8_t abDefs[sizeof _abParseDef];
        vSavePointDefs(P0, S, pb[2], abDefs, &wDefs);
        vSavePointDefs(P0, S, pb[2], _abParseDef, &_uParseLen);
        d.put(P0);
        d.put(P1);
        const size_t nDefs = wDefs / 3;
        // Finds the definition behind offset o by counting only those with a register in the
        // written area. For o = 2 this starts at 3, and the third definition that counts brings it
        // to 0. If triples 0, 1 and 3 count, the loop stops at k = 3 and the parameter is S + 3.
        int32_t lLeft = o + 1;
        size_t k = 0;
        bool bBroke = false;
        for (; k < nDefs; ++k) {
            if (bCounts(abDefs[3 * k + 1], abDefs[3 * k + 2], wBase, rec)) --lLeft;
            if (lLeft < 1) {
                bBroke = true;
                break;
            }
        }
        const size_t kDef = bBroke ? k : 0;
        const uint8_t bParm = static_cast<uint8_t>(S + (bBroke ? k : nDefs));
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Broke Loop i=%d, wLoop=%d, wPointNo=%d", static_cast<int>(3 * k), lLeft,
                   bParm);
        const uint8_t code = nDefs ? abDefs[3 * kDef + 1] : 0, size = nDefs ? abDefs[3 * kDef + 2] : 0;
        const bool bR = wBase != 0 && wBase == rec.wFloatAddress;
        const bool bSt = wBase != 0 && !bR && wBase == rec.wStringAddress && wBase != rec.wIntAddress;
        const bool bI = wBase != 0 && !bR && wBase == rec.wIntAddress;
        // The place of the count byte is remembered because the true count is known only after
        // encoding: incomplete pairs and triples are left out.
        const size_t uNumAt = d.n;
        d.put(bSt ? 1 : static_cast<uint8_t>(N & 0xFF));
        d.put(bParm);
        vVxDiagLog(uCat(p, DIAG_DISPLAY), "Rtdb@%d PointNo=%d (%d/%d/%d) <%d>", wBase, bParm,
                   nDefs ? abDefs[3 * kDef] : 0, code, size, _uParseLen);
        auto cat = uCat(p, DIAG_DISPLAY);
        int32_t nParms = 0;
        switch (code) {
        case 2:
        case 3:
            if (size == 1) {
                vVxDiagLog(cat, bR ? "IEEE->Char Cpnt=%d" : "INTS->Char Cpnt=%d", N);
                for (int32_t i = 0; i < nV; ++i, ++nParms)
                    d.put(static_cast<uint8_t>(bR ? uFromReal(value(i)) : static_cast<uint32_t>(value(i))));
            } else if (bSt) {
                vVxDiagLog(cat, "SSTR->Char[] Cpnt=%d", N);
                // Exactly size characters are sent, four from each value with the low byte first
                // and zeros once the values run out. A text of 10 takes values 0 and 1 whole and
                // two bytes of value 2.
                for (size_t i = 0; i < size; ++i) {
                    const int32_t v = static_cast<int32_t>(i / 4) < nV ? value(static_cast<int32_t>(i / 4)) : 0;
                    d.put(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * (i % 4))));
                }
                nParms = 1;
            } else if (bI) {
                vVxDiagLog(cat, "INTS->Char[] Cpnt=%d", N);
                // In the integer area each register holds two characters, and all of them together
                // make one parameter.
                for (int32_t i = 0; i < nV; ++i) d.put16(static_cast<uint32_t>(value(i)));
                nParms = 1;
            } else {
                vVxDiagLog(cat, "IEEEs->Char[] Cpnt=%d", N);
                // A REAL register holds four characters as raw bytes, so they are not converted as
                // numbers.
                for (int32_t i = 0; i < nV; ++i) {
                    d.put16(static_cast<uint32_t>(value(i)) & 0xFFFF);
                    d.put16(static_cast<uint32_t>(value(i)) >> 16);
                }
                nParms = 1;
            }
            break;
        case 4:
        case 5:
            vVxDiagLog(cat, bR ? "IEEE->Int16 Cpnt=%d" : "INTS->Int16 Cpnt=%d", N);
            for (int32_t i = 0; i < nV; ++i, ++nParms)
                d.put16(bR ? uFromReal(value(i)) : static_cast<uint32_t>(value(i)));
            break;
        case 6:
        case 7:
            if (bR) {
                vVxDiagLog(cat, "IEEE->Int24 Cpnt=%d", N);
                for (int32_t i = 0; i < nV; ++i, ++nParms) {
                    // The float is made a whole number first, and its low 24 bits are sent low
                    // byte first.
                    const uint32_t u = uFromReal(value(i));
                    d.put(static_cast<uint8_t>(u));
                    d.put(static_cast<uint8_t>(u >> 8));
                    d.put(static_cast<uint8_t>(u >> 16));
                }
            } else {
                vVxDiagLog(cat, "TripINTS->Int24 Cpnt=%d", N);
                // In the integer area a 24-bit value lies in three registers of one byte each, as
                // uBuildReplyWrite stores it. Seven values make two parameters, and the seventh is
                // not sent.
                for (int32_t i = 0; i + 3 <= nV; i += 3, ++nParms)
                    for (int k2 = 0; k2 < 3; ++k2) d.put(static_cast<uint8_t>(value(i + k2)));
            }
            break;
        case 8:
        case 9:
        case 10:
            if (bR) {
                vVxDiagLog(cat, code == 10 ? "IEEE->IEEE Cpnt=%d" : "IEEE->Int32 Cpnt=%d", N);
                for (int32_t i = 0; i < nV; ++i, ++nParms) {
                    // Code 10 is a float on both sides and keeps its bits; the integer types need
                    // the number itself.
                    const uint32_t u = code == 10 ? static_cast<uint32_t>(value(i)) : uFromReal(value(i));
                    d.put16(u & 0xFFFF);
                    d.put16(u >> 16);
                }
            } else {
                vVxDiagLog(cat, code == 10 ? "PairINTS->IEEE Cpnt=%d" : "PairINTS->Int32 Cpnt=%d", N);
                // Two registers make one value, low half first, the same order in which
                // uBuildReplyWrite stores them. An odd last register is left out.
                for (int32_t i = 0; i + 2 <= nV; i += 2, ++nParms) {
                    d.put16(static_cast<uint32_t>(value(i)));
                    d.put16(static_cast<uint32_t>(value(i + 1)));
                }
            }
            break;
        default:
            vVxDiagLog(uCat(p, DIAG_STATUS), "Writing to Unknown DTYPE-%d", code);
            nParms = -1;
            break;
        }
        // The request names as many parameters as its data carry.
        if (nParms >= 0 && !bSt) d.p[uNumAt] = static_cast<uint8_t>(nParms);
        break;
    }
    default:
        // No ROC Plus request carries this (freeze, pulse, or a write no record holds).
        vVxDiagLog(uCat(p, DIAG_STATUS), "ERROR: Unknown Code %d", op);
        return prot::STEP_INVALID;
    }
    if (!d.bOk) {
        vVxDiagLog(uCat(p, DIAG_STATUS), "Write of %d values to RTU %d holds more than %d data bytes", N,
                   p->lAddress, static_cast<int>(uDataRoom(p)));
        return prot::STEP_INVALID;
    }
    // The frame carries the write opcode chosen above, not the one in the record.
    const size_t uLen = uFinishFrame(p, f, static_cast<uint8_t>(op & 0xFF), d.n);
    if (uLen == 0) return prot::STEP_INVALID;
    c.lReplyLen = 14;
    return iSendBuilt(c, p, uLen, false);
}

}  // namespace roc
