// Poll records, the tag list and the symbolic request paths of tag names.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "cip.hpp"

namespace cip {

// Decodes record i of the packed table into out. It returns false past the last record or when the
// record cannot be read, and the callers use that as the end of their walk. A failed call leaves
// out untouched.
bool bPollAt(std::span<const uint8_t> table, size_t i, Poll& out) {
    if (i >= uPolls(table)) return false;
    saltrune::ByteReader r(table.data() + i * cc::PollRecord::SIZE, cc::PollRecord::SIZE);
    cc::PollRecord rec;
    if (!rec.bRead(r)) return false;
    std::memcpy(out.acTag, rec.acTag, cc::TAG_SIZE);
    // The record's text may fill all TAG_SIZE bytes without a zero, so the extra byte ends the
    // string for strchr and std::string.
    out.acTag[cc::TAG_SIZE] = 0;
    out.wType = rec.wType;
    out.wRead = rec.wRead;
    out.wPoints = rec.wWrite;
    out.uPoint = rec.uDest;
    out.wTrigAt = rec.awExtra[0];
    out.wTrigMode = rec.awExtra[1];
    out.wTrigValue = rec.awExtra[2];
    out.wSizeAt = rec.awExtra[3];
    return true;
}

// The count is the first four bytes, high byte first: 00 00 01 02 gives 258. A shorter block
// counts as empty.
size_t uPubCount(std::span<const uint8_t> pub) {
    if (pub.size() < 4) return 0;
    return (static_cast<size_t>(pub[0]) << 24) | (static_cast<size_t>(pub[1]) << 16) |
           (static_cast<size_t>(pub[2]) << 8) | pub[3];
}

// Turns the text into entries sorted for iTagByRtdb. Lines without a leading number and comma are
// skipped and do not count towards uCount.
std::vector<TagEntry> vParseTagList(std::span<const char> text, size_t uCount) {
    std::vector<TagEntry> v;
    size_t at = 0;
    while (v.size() < uCount && at < text.size()) {
        size_t end = at;
        while (end < text.size() && text[end] != '\n') ++end;
        std::string line(text.data() + at, end - at);
        at = end + 1;
        // "%d,%s": the address, then the rest up to white space.
        const char* s = line.c_str();
        char* pEnd = nullptr;
        const long lAddr = std::strtol(s, &pEnd, 10);
        if (pEnd == s || *pEnd != ',') continue;
        std::string rest(pEnd + 1);
        const size_t ws = rest.find_first_of(" \t\r");
        if (ws != std::string::npos) rest.resize(ws);
        std::replace(rest.begin(), rest.end(), '^', ',');
        // The type follows the second comma if there is one, else the first, because a
        // two-dimensional index has a comma of its own: "Arr[1^2],196" becomes name "Arr[1,2]" and
        // type 196.
        size_t sep = rest.find(',');
        if (sep != std::string::npos) {
            const size_t second = rest.find(',', sep + 1);
            if (second != std::string::npos) sep = second;
        }
        TagEntry e;
        e.lAddress = static_cast<int32_t>(lAddr);
        if (sep != std::string::npos) {
            e.lType = std::atoi(rest.c_str() + sep + 1);
            rest.resize(sep);
        }
        if (rest.size() > 100) rest.resize(100);
        e.sName = rest;
        v.push_back(e);
    }
    // iTagByRtdb searches by halves on this same key, so both must use the address modulo 100000.
    // 400012 and 12 share key 12 and keep their file order.
    std::stable_sort(v.begin(), v.end(),
                     [](const TagEntry& a, const TagEntry& b) { return a.lAddress % 100000 < b.lAddress % 100000; });
    return v;
}

int iTagByRtdb(const std::vector<TagEntry>& tags, int32_t lAddress) {
    const int32_t want = lAddress % 100000;
    size_t lo = 0, hi = tags.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int32_t a = tags[mid].lAddress % 100000;
        if (a == want) return static_cast<int>(mid);
        if (a < want)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

// Turns the spelling "Tag_3,4_" into "Tag[3,4]". It works from the end and needs digits or commas
// between two underscores; in "Tag_3_4" the last underscore is followed by a digit, so nothing
// changes.
std::string sUnderscoreIndices(const std::string& in) {
    std::string s = in;
    auto bIdentChar = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= 'Z'); };
    for (size_t i = s.size(); i-- > 1;) {
        if (s[i] != '_') continue;
        const char next = i + 1 < s.size() ? s[i + 1] : 0;
        if (next && bIdentChar(next)) continue;
        size_t j = i;
        bool bDigits = false;
        while (j > 1 && (std::isdigit(static_cast<unsigned char>(s[j - 1])) || s[j - 1] == ',')) {
            --j;
            bDigits = true;
        }
        if (!bDigits || j < 2 || s[j - 1] != '_') continue;
        s[j - 1] = '[';
        s[i] = ']';
        i = j - 1;
    }
    return s;
}

namespace {

// Writes an extended symbol segment. The length byte holds the true length, while an odd name gets
// a pad byte: "Tag" becomes 91 03 54 61 67 00. The path must stay even because its size is sent in
// 16-bit words.
bool bSymbol(saltrune::ByteWriter& w, const std::string& t) {
    if (t.empty() || t.size() > 255) return false;
    w.u8(0x91);
    w.u8(static_cast<uint8_t>(t.size()));
    w.bBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    if (t.size() & 1) w.u8(0);
    return w.bOk();
}

void vElement(saltrune::ByteWriter& w, unsigned u) {
    w.u8(0x29);
    w.u8(0);
    w.u16(static_cast<uint16_t>(u));
}

}  // namespace

// Splits the name at dots and brackets: "Msg[2].Len" gives symbol Msg (6 bytes), element 2 (4
// bytes) and symbol Len (6 bytes), so 16 is returned. An empty name returns 0, a missing "]"
// returns -2, and a bad symbol or a full buffer -1.
int iBuildIoi(const std::string& sName, std::span<uint8_t> out) {
    const std::string s = sUnderscoreIndices(sName);
    saltrune::ByteWriter w(out);
    size_t at = 0;
    while (at < s.size()) {
        const size_t dot = s.find('.', at), br = s.find('[', at);
        if (dot == std::string::npos && br == std::string::npos) {
            if (!bSymbol(w, s.substr(at))) return -1;
            break;
        }
        if (br == std::string::npos || (dot != std::string::npos && dot < br)) {
            if (dot > at && !bSymbol(w, s.substr(at, dot - at))) return -1;
            at = dot + 1;
            continue;
        }
        const size_t close = s.find(']', br);
        if (close == std::string::npos) return -2;
        if (br > at && !bSymbol(w, s.substr(at, br - at))) return -1;
        const std::string idx = s.substr(br + 1, close - br - 1);
        vElement(w, static_cast<unsigned>(std::strtoul(idx.c_str(), nullptr, 10)));
        // A second index becomes an element segment of its own, after the first.
        const size_t comma = idx.find(',');
        if (comma != std::string::npos)
            vElement(w, static_cast<unsigned>(std::strtoul(idx.c_str() + comma + 1, nullptr, 10)));
        at = close + 1;
        if (at < s.size() && s[at] == '.') ++at;
    }
    return w.bOk() ? static_cast<int>(w.uPos()) : -1;
}

// Moves the first index by iAdd: "Arr[5]" and 3 give "Arr[8]". Names without a complete index, or
// with a member behind it such as "Msg[2].Len", come back unchanged.
std::string sAdjustIndex(const std::string& s, int iAdd) {
    const size_t br = s.find('[');
    if (br == std::string::npos) return s;
    const size_t close = s.find(']', br);
    if (close == std::string::npos || s.find('.', close) != std::string::npos) return s;
    const uint16_t u = static_cast<uint16_t>(std::strtoul(s.c_str() + br + 1, nullptr, 10) + iAdd);
    return s.substr(0, br + 1) + std::to_string(u) + "]";
}

}  // namespace cip
