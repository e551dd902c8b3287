// The ROC point-type tables (three-byte parse definitions), the Params text
// of a record, the opcode names and the point database's help with TLPs.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "roc.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

namespace roc {

uint8_t _abParseDef[4096];
uint16_t _uParseLen = 0;

namespace {

// A run of entries of one type: n entries of (code, size).
struct Run {
    uint16_t n;
    uint8_t code, size;
};
// In these helpers the size is 1 for the wide types as well, so it must not be taken for a width
// in bytes.
constexpr Run U8(uint16_t n = 1) { return {n, DT_UINT8, 1}; }
constexpr Run U16(uint16_t n = 1) { return {n, DT_UINT16, 1}; }
constexpr Run U24(uint16_t n = 1) { return {n, DT_UINT24, 1}; }
constexpr Run U32(uint16_t n = 1) { return {n, DT_UINT32, 1}; }
constexpr Run F32(uint16_t n = 1) { return {n, DT_REAL32, 1}; }
constexpr Run F64(uint16_t n = 1) { return {n, DT_REAL64, 1}; }
// Text shares its code with U8 and differs by its size alone, which is what vCountEntry tests. The
// size comes first here: TXT(10, 2) is two entries of size 10.
constexpr Run TXT(uint8_t size, uint16_t n = 1) { return {n, DT_UINT8, size}; }
// Size 0 marks an entry without a value. It closes most tables, but tables 18 and 19 also have
// such entries in the middle, where they hold a place.
constexpr Run END(uint16_t n = 1) { return {n, DT_UINT8, 0}; }

// Says what goes into the first byte of each entry: the table's key, the entry's index, 0, or for
// type 99 a 0 in the first entry and 1 in the rest.
enum class Tag { Key, Param, Zero, Type99 };

struct Table {
    // Lookups compare this name, not the key, so two tables may share a key value as long as their
    // names differ.
    const char* sName;
    // Used for tagging only, cut to its low byte.
    uint16_t wKey;
    Tag tag;
    // Three bytes an entry: tag, type code, size. Entry k therefore starts at byte 3k.
    std::vector<uint8_t> ab;
};

// Expands the runs into single entries. The index goes on across runs, so for table 101 TXT(10)
// becomes entry 0 with size 10, U8() entry 1 and F32() entry 2, each with its index as the tag.
Table xMake(const char* sName, uint16_t wKey, Tag tag, std::initializer_list<Run> runs) {
    Table t{sName, wKey, tag, {}};
    uint16_t i = 0;
    for (const Run& r : runs)
        for (uint16_t k = 0; k < r.n; ++k, ++i) {
            uint8_t bTag = static_cast<uint8_t>(wKey);
            if (tag == Tag::Param) bTag = static_cast<uint8_t>(i);
            if (tag == Tag::Zero) bTag = 0;
            if (tag == Tag::Type99) bTag = i == 0 ? 0 : 1;
            t.ab.push_back(bTag);
            t.ab.push_back(r.code);
            t.ab.push_back(r.size);
        }
    return t;
}

// Gives a byte followed by a text of size 10, nPairs times over.
std::vector<Run> vAlternating(uint16_t nPairs) {
    std::vector<Run> v;
    for (uint16_t i = 0; i < nPairs; ++i) {
        v.push_back(U8());
        v.push_back(TXT(10));
    }
    return v;
}

// Does the work of xMake for runs put together at run time, which cannot be passed as an
// initializer list. It tells Param from the rest only, so Zero and Type99 would be tagged with the
// key; both callers pass Key.
Table xMakeV(const char* sName, uint16_t wKey, Tag tag, const std::vector<Run>& runs) {
    Table t = xMake(sName, wKey, tag, {});
    uint16_t i = 0;
    for (const Run& r : runs)
        for (uint16_t k = 0; k < r.n; ++k, ++i) {
            t.ab.push_back(tag == Tag::Param ? static_cast<uint8_t>(i) : static_cast<uint8_t>(wKey));
            t.ab.push_back(r.code);
            t.ab.push_back(r.size);
        }
    return t;
}

// Built on the first call and constant from then on, so the pointers handed out by pFind and
// pTable stay valid as long as the program runs.
const std::vector<Table>& xTables() {
    static const std::vector<Table> v = [] {
        std::vector<Table> t;
        {
            // Seven entries and no end entry. The tags step from 11 to 13, which no Tag can
            // express, so they are written over the keys afterwards.
            Table d = xMake("Date", 6, Tag::Key, {U8(5), {1, DT_UINT16, 2}, U8()});
            const uint8_t tags[] = {6, 7, 8, 9, 10, 11, 13};
            for (size_t i = 0; i < 7; ++i) d.ab[3 * i] = tags[i];
            t.push_back(d);
        }
        // Has 1 + 1 + 4 + 1 + 197 = 204 entries, 612 bytes, and no end entry.
        t.push_back(xMake("00", 0, Tag::Zero, {U8(), U16(), U8(4), TXT(11), U8(197)}));
        {
            // One word, 28 pairs and the end entry make 58 entries, 174 bytes.
            std::vector<Run> r{U16()};
            const auto alt = vAlternating(28);
            r.insert(r.end(), alt.begin(), alt.end());
            r.push_back(END());
            t.push_back(xMakeV("08", 8, Tag::Key, r));
        }
        // pOfType does not lead to this table, nor to 08, 19, 1050 or 1180; they are found by name
        // only.
        t.push_back(xMake("18", 18, Tag::Key,
                          {U8(), U16(2), END(), U32(), END(4), U8(), U16(2), U8(), U32(), U8(), TXT(10), F32(), U8(),
                           U16(2), U8(), U32(), U8(), TXT(13), F32(), END(), U8(), U16(2), U8(), U32(), TXT(18),
                           END(3), U8(), U16(2), U8(), U32(), TXT(14), F32(), END(4)}));
        t.push_back(xMake("19", 19, Tag::Key,
                          {U8(), U16(2), END(7), U8(), U16(2), U8(), U32(), TXT(3), U24(), U8(), F32(2), U8(),
                           U16(2), U8(), U32(), U8(), TXT(16), END(3), U8(), U16(2), U8(), U32(), U8(), F32(),
                           TXT(10), U8(3), U16(2), U8(), U32(), TXT(3), U8(), TXT(13), {1, DT_REAL32, 0}, END(),
                           U8(), U16(2), U8(), U32(2), END(4), U8(), U16(2), U8(), U32(2), END(4), U8(), U16(2),
                           U8(), U32(), TXT(3), U24(), F32(2), END(3)}));
        t.push_back(xMake("50", 50, Tag::Key, {U8(160), END()}));
        // Types 82 and 102 have the same layout, so a change here alters both; their tags are
        // indexes and thus equal too.
        const std::initializer_list<Run> k82 = {TXT(10, 2), U8(7), U32(), U8(4), F32(7), U8(2), F32(), U8(3), END()};
        t.push_back(xMake("82", 82, Tag::Param, k82));
        t.push_back(xMake("91", 91, Tag::Param,
                          {U8(2), TXT(20, 5), U32(), U16(2), U8(3), U16(2), U8(8), F32(), U8(7), U32(4), U8(2),
                           TXT(20, 2), U8(2), U32(2), U16(4), U32(2), U8(2), TXT(20), U8(), F64(), END()}));
        // The float is tagged 0, the 44 entries after it and the end entry are tagged 1.
        t.push_back(xMake("99", 99, Tag::Type99, {F32(), U24(44), END()}));
        t.push_back(xMake("101", 101, Tag::Param,
                          {TXT(10), U8(), F32(), U8(3), U32(), F32(2), U8(4), F32(2), U8(), END()}));
        t.push_back(xMake("102", 102, Tag::Param, k82));
        t.push_back(xMake("103", 103, Tag::Param,
                          {TXT(10, 2), U8(), F32(2), U8(2), U16(6), F32(9), U8(), F32(6), U8(4), F32(), U8(3), F32(),
                           U8(), F32(), END()}));
        t.push_back(xMake("104", 104, Tag::Param, {TXT(10, 2), U8(6), U16(2), F32(3), U16(), F32(3), END()}));
        t.push_back(xMake("105", 105, Tag::Param,
                          {TXT(10, 2), U8(), F32(), U32(), U8(), U32(), U8(2), F32(2), U8(), F32(8), U8(4), F32(4),
                           END()}));
        t.push_back(xMake("106", 106, Tag::Param,
                          {TXT(10, 2), U8(), F32(2), U8(3), U16(6), F32(9), U8(), F32(6), U8(4), F32(), U8(3),
                           END()}));
        t.push_back(xMake("107", 107, Tag::Param,
                          {TXT(10, 2), U8(3), F32(2), U8(2), F32(7), U8(4), F32(), END()}));
        t.push_back(xMake("108", 108, Tag::Param,
                          {TXT(10), U8(7), F32(), U8(3), F32(13), U8(4), F32(11), U8(4), F32(11), U8(6), F32(),
                           U8(2), F32(3), END()}));
        t.push_back(xMake("109", 109, Tag::Key,
                          {TXT(10, 2), U8(), F32(2), U8(2), U16(3), F32(3), U8(), F32(6), U8(5), END()}));
        t.push_back(xMake("110", 110, Tag::Param,
                          {TXT(10), U8(), F32(2), U8(4), U24(), F32(), U24(), F32(10), U8(2), U24(), F32(), U24(),
                           F32(10), U8(), F32(), U24(3), F32(2), U8(10), F32(2), U24(2), F32(), END()}));
        t.push_back(xMake("111", 111, Tag::Param, {U8(), U24(), F32(), U8(), F32(2), U24(), END()}));
        t.push_back(xMake("112", 112, Tag::Key,
                          {TXT(10), U8(8), F32(3), U8(), F32(2), U8(), F32(), U8(), F32(3), U8(), F32(2), U8(2),
                           F32(20), U8(), F32(19), U8(2), F32(), END()}));
        t.push_back(xMake("113", 113, Tag::Key,
                          {TXT(10), TXT(30), U8(6), F32(3), U8(), F32(2), U8(), F32(2), U8(), F32(3), U8(), F32(2),
                           U24(2), F32(), U24(), F32(), U24(), F32(), U8(2), F32(2), U8(7), END()}));
        t.push_back(xMake("114", 114, Tag::Key, {F32(42), F64(4), F32(3), END()}));
        t.push_back(xMake("115", 115, Tag::Key,
                          {TXT(10), TXT(30), U8(5), F32(3), U8(), F32(), U32(), U24(), F32(), U24(), F32(), U24(),
                           F32(), U8(), F32(3), U8(2), F32(24), U8(2), F32(2), END()}));
        t.push_back(xMake("116", 116, Tag::Key, {F32(9), U32(), F32(31), F64(5), END()}));
        t.push_back(xMake("124", 124, Tag::Key, {TXT(10), U16(6), U8(3), U32(), U8(), U16(), END()}));
        // Fifteen parameters and the end entry, 48 bytes, used for all types from 125 to 135.
        t.push_back(xMake("125", 125, Tag::Key,
                          {TXT(10, 2), U24(), U8(2), F32(2), U32(), F32(), U32(), F32(), U32(), F32(), U32(), F32(),
                           END()}));
        // Type 139 lies above the range pOfType covers, so vGetRtdbPointDefs asks for this table
        // by name.
        t.push_back(xMake("139", 139, Tag::Key,
                          {U8(3), TXT(10), TXT(20, 2), TXT(10), TXT(20, 3), TXT(30), TXT(20), END()}));
        // Keyed 105 like the point type, under a name of its own, because "105" already names a
        // different layout.
        t.push_back(xMake("1050", 105, Tag::Key,
                          {U8(6), F32(3), U32(), U8(), U32(), U8(), F32(2), U32(), U8(), U32(), U8(), F32(), END()}));
        {
            // 41 pairs and the end entry make 83 entries, 249 bytes.
            std::vector<Run> r;
            for (int i = 0; i < 41; ++i) {
                r.push_back({1, DT_TLP, 1});
                r.push_back(U24());
            }
            r.push_back(END());
            t.push_back(xMakeV("1180", 180, Tag::Key, r));
        }
        return t;
    }();
    return v;
}

// An exact match by name, or a null pointer that callers have to test.
const Table* pFind(const char* sName) {
    for (const Table& t : xTables())
        if (std::strcmp(t.sName, sName) == 0) return &t;
    return nullptr;
}

// The table of a point type for the point-parameter reads.
const Table* pOfType(uint16_t w) {
    // The order of the tests matters: types above 135 go first, then 125 to 135 share a table, and
    // what remains is turned into a name. A type without a table gives null.
    if (w > 135) return nullptr;
    if (w >= 125) return pFind("125");
    char ac[8];
    std::snprintf(ac, sizeof ac, "%u", w);
    switch (w) {
    case 50: case 82: case 91: case 99: case 124: return pFind(ac);
    default: return w >= 101 && w <= 116 ? pFind(ac) : nullptr;
    }
}

// One bounded read of point-database values: the answer's length or -1.
ssize_t lDbRead(long lType, int32_t lRtu, int32_t lAddress, int32_t lCount, ModuleMessage* m, size_t uLimit) {
    // The request is built in the caller's message, and the answer is then read from that same
    // message, so nothing kept in it survives the call.
    const size_t uSend =
        saltrune::dbm::uReadRequest(*m, lType, _iMyMSQID, saltrune::dbm::DbmReadRequest{lRtu, lAddress, lCount}, false);
    if (!pProt) return -1;
    return master::lDbmAsk(m, pProt->lPollQid, uSend, uLimit);
}

}  // namespace

// Copies a type's definitions to pDest. Types 0 and 6 are always taken whole; the others may be
// limited to wCount entries from wFirst.
void vSavePointDefs(uint16_t wType, uint16_t wFirst, uint16_t wCount, uint8_t* pDest, uint16_t* pwLen, size_t uMax) {
    const Table* t = wType == 0 ? pFind("00") : wType == 6 ? pFind("Date") : pOfType(wType);
    // Returns with pDest and *pwLen untouched, so a caller that reads the length must set it
    // beforehand.
    if (!t || !pDest) return;
    size_t uFrom = 0, uBytes = t->ab.size();
    // A count of 0 selects the whole table, and wFirst is then ignored.
    if (wType != 0 && wType != 6 && wCount > 0) {
        // Parameters past the table's end have no definitions: what exists is copied.
        uFrom = std::min<size_t>(3u * wFirst, t->ab.size());
        uBytes = std::min<size_t>(3u * wCount, t->ab.size() - uFrom);
    }
    // The room in pDest is the last limit and is counted in bytes, so it need not fall between two
    // entries.
    uBytes = std::min(uBytes, uMax);
    std::memcpy(pDest, t->ab.data() + uFrom, uBytes);
    if (pwLen) *pwLen = static_cast<uint16_t>(uBytes);
}

// The size includes the end entry, which a caller counting parameters has to take off. An unknown
// name gives null and size 0.
const uint8_t* pTable(const char* sName, size_t* puBytes) {
    const Table* t = pFind(sName);
    if (puBytes) *puBytes = t ? t->ab.size() : 0;
    return t ? t->ab.data() : nullptr;
}

// Reads a list of numbers from the point database, three to a TLP, and turns each group into one
// three-byte definition. Group and definition start at the same index, so pDest needs as many
// bytes as numbers were asked for. After a failed read pDest is left as it was.
void vGetRtdbPointDefs(RtuNode* p, uint16_t wStart, uint8_t* pDest, int16_t iCount) {
    vVxDiagLog(DIAG_DISPLAY, "Start@-%d for %d TLPs", wStart, iCount);
    if (iCount <= 0) return;
    static ModuleMessage m;
    // The answer holds at most 1011 values; its buffer takes 1014 bytes.
    const int32_t n = std::min<int32_t>(iCount, (1014 - 24) / 4);
    const ssize_t r = lDbRead(2321, p->lAddress, wStart, n, &m, 1014 - sizeof(long));
    // The answer echoes RTU, address and count before its values.
    if (saltrune::dbm::bGood(m, r, saltrune::dbm::DbmReadRequest::SIZE)) {
        saltrune::ByteReader rd(m.abData + 8, 4);
        // The count in the answer is capped by what was asked for, and a negative one makes the
        // loop below end at once.
        const int32_t uGot = std::min<int32_t>(rd.i32(), n);
        auto val = [&](int32_t i) {
            saltrune::ByteReader v(m.abData + 12 + 4 * i, 4);
            return v.i32();
        };
        // A group that is not complete at the end is left out.
        for (int32_t i = 0; i + 2 < uGot; i += 3) {
            // The group is type, a middle number and parameter; the middle one plays no part in
            // the definition.
            const int32_t lType = val(i), lParm = val(i + 2);
            const Table* t = lType == 139 ? pFind("139") : pOfType(static_cast<uint16_t>(lType));
            uint8_t* d = pDest + i;
            // The range test on lType is needed because the lookup above used only its low 16
            // bits: 65646 would find the table of type 110. The last test keeps the copy inside
            // the table: with 48 bytes parameter 15 is the last one accepted.
            if (lType >= 0 && lType <= 0xFFFF && t && lType != 50 && lParm >= 0 &&
                static_cast<size_t>(3 * lParm + 3) <= t->ab.size()) {
                std::memcpy(d, t->ab.data() + 3 * lParm, 3);
            } else {
                // Without a usable entry, and always for type 50, the point is taken as a single
                // float.
                d[0] = static_cast<uint8_t>(lType);
                d[1] = DT_REAL32;
                d[2] = 1;
            }
        }
        return;
    }
    // A length of 0 or more means an answer came back, so its error number can be logged;
    // otherwise there is none to read and -1 is shown.
    if (r >= 0) {
        saltrune::ByteReader rd(m.abData + 4, 4);
        saltrune::vDiagLogEach(DIAG_STATUS, "DBM-ERROR-%d: getting CfgOpCodeTLPs from %d : %m", rd.i32(), wStart);
    } else {
        saltrune::vDiagLogEach(DIAG_STATUS, "DBM-ERROR-%d: getting CfgOpCodeTLPs from %d : %m", -1, wStart);
    }
}

// The form of the parameters meant for logs. For opcode 17, the login, everything after the first
// four characters becomes '*'.
std::string sShownParams(const PollRecord& rec) {
    // The length is bounded because a full acParams need not end in a zero byte.
    std::string s(rec.acParams, strnlen(rec.acParams, sizeof rec.acParams));
    if (rec.wOpCode == 17)
        for (size_t i = 4; i < s.size(); ++i) s[i] = '*';
    return s;
}

// Turns the parameter text into bytes and returns their number. A plain number gives one byte, '<'
// and a number two bytes, and '@' reads values from the point database. "125,1,3,0" gives 125, 1,
// 3, 0, which bFindWriteRecord reads as type 125 with 3 parameters from the first on.
int wGetParmsFromString(const PollRecord& rec, uint8_t* pOut, size_t uMax) {
    // One byte longer than the field and zeroed, so the copy always ends in a zero byte.
    char s[sizeof rec.acParams + 1] = {};
    std::memcpy(s, rec.acParams, sizeof rec.acParams);
    vVxDiagLog(DIAG_DISPLAY, "ParmsFromString(%s)", sShownParams(rec).c_str());
    const size_t uText = std::strlen(s);
    size_t n = 0, i = 0;
    // Moves the caller's index past the digits and gives 0 if there are none.
    auto number = [&](size_t& at) {
        uint32_t v = 0;
        while (at < uText && std::isdigit(static_cast<unsigned char>(s[at]))) v = v * 10 + (s[at++] - '0');
        return v;
    };
    while (i < uText) {
        const char ch = s[i];
        // Commas, spaces, letters and minus signs all fall outside this range and merely separate
        // numbers.
        if (ch < '0' || ch > '@') {
            ++i;
            continue;
        }
        if (ch == '@') {
            ++i;
            const uint32_t uAddr = number(i);
            // Count and size are optional: "@7001" takes one byte of one value, while "@7001:3-2"
            // takes two bytes of each of three values, six in all.
            uint32_t uCount = 1, uSize = 1;
            if (const char* c = std::strchr(s + i, ':')) {
                size_t j = static_cast<size_t>(c - s) + 1;
                uCount = number(j);
                i = j;
            }
            if (const char* d = std::strchr(s + i, '-')) {
                size_t k = static_cast<size_t>(d - s) + 1;
                uSize = number(k);
                i = k;
            }
            vVxDiagLog(DIAG_DISPLAY, "Read sParms-@ %d for %d/%d-%d", uAddr, uCount, uSize, static_cast<int>(n));
            // The answer buffer holds 26 values, a value gives at most 4 bytes.
            constexpr uint32_t kFit = (128 - 24) / 4;
            // A value in the answer is four bytes wide, so a larger size would run into the next
            // one.
            uSize = std::min<uint32_t>(uSize, 4);
            // The count is tested first, so the product is formed only for counts up to 26 and
            // cannot overflow. With 64 bytes free and size 4, a count of 20 is cut to 64 / 4 = 16.
            if (uCount > kFit || (uSize && uCount * uSize > uMax - n)) {
                const uint32_t uRoom = uSize ? static_cast<uint32_t>((uMax - n) / uSize) : kFit;
                const uint32_t uCut = std::min(kFit, uRoom);
                vVxDiagLog(DIAG_STATUS, "sParms @%u: %u values cut to %u", uAddr, uCount, uCut);
                uCount = uCut;
            }
            // Happens for a count of 0 in the text or when pOut is full; the index already stands
            // behind the read, so parsing goes on.
            if (uCount == 0) continue;
            static ModuleMessage m;
            const int32_t lNode = pProt ? pProt->lPollNode : 0;
            const ssize_t r = lDbRead(2213, lNode, static_cast<int32_t>(uAddr), static_cast<int32_t>(uCount), &m,
                                      MSG_HEAD_LEN + 12 + 4 * kFit);
            if (r == master::DBM_SEND_FAILED) {
                vVxDiagLog(DIAG_STATUS, "sParms @ failed MsgSnd to %d : %m", pProt ? pProt->lPollQid : -1);
                continue;
            }
            const saltrune::dbm::Answer a = saltrune::dbm::eJudge(m, r, saltrune::dbm::DbmReadRequest::SIZE);
            // A refused read adds no bytes and leaves no gap, so the bytes of later items move
            // forward in pOut.
            if (a == saltrune::dbm::Answer::Refused) {
                vVxDiagLog(DIAG_STATUS, "sParms @ Error=0x%x", m.uCmd);
                continue;
            }
            if (a == saltrune::dbm::Answer::Good) {
                const size_t uGot = std::min<size_t>(uCount, r > 24 ? (static_cast<size_t>(r) - 20) / 4 : 0);
                // Takes the first uSize bytes of each value in the order they have in the answer.
                for (size_t v = 0; v < uGot; ++v)
                    for (uint32_t b = 0; b < uSize && n < uMax; ++b) pOut[n++] = m.abData[12 + 4 * v + b];
            }
            continue;
        }
        if (ch == '<') {
            ++i;
            const uint32_t v = number(i);
            // Both bytes must fit or parsing stops, so a number is never stored by half. The low
            // byte goes first: 300 gives 44 and then 1.
            if (n + 2 > uMax) break;
            pOut[n++] = static_cast<uint8_t>(v & 0xFF);
            pOut[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(ch))) {
            const uint32_t v = number(i);
            if (n + 1 > uMax) break;
            // Only the low byte is kept, so a number above 255 needs the '<' form.
            pOut[n++] = static_cast<uint8_t>(v);
            continue;
        }
        ++i;  // ':', ';', '=', '>', '?' outside a read: passed over
    }
    if (uText == 1) vVxDiagLog(DIAG_DISPLAY, "%s", s);
    return static_cast<int>(n);
}

// Gives a name for log lines; an opcode without one is shown by its number.
const char* psCmdName(uint16_t w) {
    // The next call overwrites this buffer, so a result must be used or copied before that, and
    // two calls in one log line would show the same name. The longest name has 31 characters and
    // fills it exactly with its zero byte.
    static char ac[32];
    const char* s = nullptr;
    switch (w) {
    case 6: s = "Get System"; break;
    case 7: s = "Get Time"; break;
    case 8: s = "Put Time"; break;
    case 10: s = "Get Cfg Op Table"; break;
    case 11: s = "Put Cfg Op Table"; break;
    case 17: s = "Set Login"; break;
    case 24: s = "Store/Forward"; break;
    case 50: s = "Get IO Point"; break;
    case 100: s = "Get Use P Info"; break;
    case 105: s = "Get Today&Yester Min/Max"; break;
    case 108: s = "Get Hist Pnt-TAG/NDX"; break;
    case 118: s = "Get Alarm Data"; break;
    case 119: s = "Get Event Data"; break;
    case 139: s = "Get History Segment Information"; break;
    case 166: s = "Set Spec Blk Parm"; break;
    case 167: s = "Get Spec Blk Parm"; break;
    case 180: s = "Get Spec Random Parms"; break;
    case 181: s = "Put Spec Random Parms"; break;
    case 203: s = "File XFER"; break;
    case 224: s = "SRBX"; break;
    case 225: s = "ACK"; break;
    case 255: s = "ERROR"; break;
    case 256: s = "More Poll Parms"; break;
    case 512: s = "More RTDBs"; break;
    case 768: s = "More Both"; break;
    default: break;
    }
    if (s)
        std::snprintf(ac, sizeof ac, "%s", s);
    else
        std::snprintf(ac, sizeof ac, "? Cmd=%d ?", w);
    return ac;
}

// Asks the point database for a point's data type. Without a queue (-1) or a good answer the
// result is 8, which a caller cannot tell from an 8 that was really read.
uint16_t wGetDataType(RtuNode* p, int32_t lAddress, int32_t iQid) {
    if (iQid == -1) return 8;
    static ModuleMessage m;
    const size_t uSend =
        saltrune::dbm::uReadRequest(m, 1042, _iMyMSQID, saltrune::dbm::DataTypeQuery(p->lAddress, lAddress), true);
    const ssize_t r = master::lDbmAsk(&m, iQid, uSend, 128 - sizeof(long));
    // The echo of the request, then the point's descriptor.
    if (!saltrune::dbm::bGood(m, r, saltrune::dbm::DbmReadRequest::SIZE + 4)) return 8;
    // The descriptor follows the 12 echoed bytes, and the length check above asks for 4 more than
    // the echo, so this byte has arrived. The type is in its low five bits.
    return m.abData[12] & 0x1F;
}

// Counts whole records only; bytes left over at the end are ignored. A missing node or list, or a
// size of zero or less, gives 0, so loops over the records simply do not run.
size_t uRecords(const RtuNode* p) {
    return p && p->pPolls && p->params.lPollBytes > 0 ? static_cast<size_t>(p->params.lPollBytes) / POLL_SIZE : 0;
}

// Checks the index against uRecords before working out an address, which lets bFindWriteRecord
// loop until this returns false. False can also mean that the record could not be decoded.
bool bRecord(const RtuNode* p, size_t i, PollRecord& out) {
    if (i >= uRecords(p)) return false;
    saltrune::ByteReader r(p->pPolls + i * POLL_SIZE, POLL_SIZE);
    return out.bRead(r);
}

}  // namespace roc
