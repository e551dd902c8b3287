// TagListFile: a channel's tag-name file "Tags%05d.1.cfg" (one per RTU,
// beside the RTU's master file), as the configuration compiler writes it
// and every program that shows or publishes points by name reads it.
// Header-only and free of the runtime library.
//
// One text line per tagged point: "%05d,%s,%d" (address, tag name without
// blanks or commas, PointDataType). The compiler orders the lines by name.
//
// A point's name is found by its address written "%05d," at the start of a
// line: the first such line gives it. A match anywhere else in a line is no
// match, so a name that ends in digits ("Tank40001") never answers for
// another address. The name is the text after the comma up to the next
// comma, a character of code 32 or less, or TAG_NAME_MAX characters.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "saltrune/file_record.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune {

inline constexpr size_t TAG_NAME_MAX = 82;
// A file of this size or less holds no tag.
inline constexpr size_t TAG_FILE_EMPTY = 2;

// The tag file of an RTU of a channel.
inline std::string sTagFilePath(int iChannel, int iRtu) {
    char b[80];
    std::snprintf(b, sizeof b, "/usr/saltrune/config/Channel%02d/Tags%05d.1.cfg", iChannel, iRtu);
    return sSysPath(b);
}

class TagNames {
public:
    // The whole file; false (no names) when it is missing or holds
    // TAG_FILE_EMPTY bytes or less.
    bool bLoad(const std::string& sPath) {
        std::vector<uint8_t> b;
        vSetText({});
        if (!bReadFileBytes(sPath, b) || b.size() <= TAG_FILE_EMPTY) return false;
        vSetText(std::string(b.begin(), b.end()));
        return true;
    }

    // The names of a text already in memory.
    void vSetText(std::string sText) {
        text_ = std::move(sText);
        index_.clear();
        for (size_t at = 0; at < text_.size();) {
            size_t end = text_.find('\n', at);
            if (end == std::string::npos) end = text_.size();
            vIndexLine(at, end);
            at = end + 1;
        }
        // The first line of an address answers for it.
        std::stable_sort(index_.begin(), index_.end(), [](const Entry& a, const Entry& b) { return a.iAddr < b.iAddr; });
    }

    bool bEmpty() const { return index_.empty(); }

    // The name of the point at the address; empty when there is none.
    std::string_view sFind(int32_t iAddr) const {
        auto it = std::lower_bound(index_.begin(), index_.end(), iAddr,
                                   [](const Entry& e, int32_t a) { return e.iAddr < a; });
        if (it == index_.end() || it->iAddr != iAddr) return {};
        return std::string_view(text_).substr(it->uName, it->uLen);
    }

    // The address of the first point (lowest address) whose name matches,
    // or -1. Names are whole fields, so "Flow" never answers for "TankFlow".
    template <class Match>
    int64_t lFindAddressWhere(Match match) const {
        for (const Entry& e : index_)
            if (e.uLen > 0 && match(std::string_view(text_).substr(e.uName, e.uLen))) return e.iAddr;
        return -1;
    }
    int64_t lFindAddress(std::string_view sName) const {
        return sName.empty() ? -1 : lFindAddressWhere([&](std::string_view n) { return n == sName; });
    }

private:
    struct Entry {
        int32_t iAddr;
        size_t uName;
        size_t uLen;
    };

    // A line whose text before its first comma is the "%05d" form of an
    // address answers for that address.
    void vIndexLine(size_t at, size_t end) {
        const std::string_view line(text_.data() + at, end - at);
        const size_t comma = line.find(',');
        if (comma == std::string_view::npos || comma == 0 || comma > 12) return;
        const std::string_view num = line.substr(0, comma);
        char* stop = nullptr;
        const std::string sNum(num);
        const long long v = std::strtoll(sNum.c_str(), &stop, 10);
        if (stop != sNum.c_str() + sNum.size() || v < INT32_MIN || v > INT32_MAX) return;
        char canon[16];
        std::snprintf(canon, sizeof canon, "%05d", static_cast<int>(v));
        if (num != canon) return;
        size_t k = comma + 1;
        size_t n = 0;
        while (k + n < line.size() && n < TAG_NAME_MAX) {
            const unsigned char c = static_cast<unsigned char>(line[k + n]);
            if (c == ',' || c <= 32) break;
            ++n;
        }
        index_.push_back({static_cast<int32_t>(v), at + k, n});
    }

    std::string text_;
    std::vector<Entry> index_;
};

}  // namespace saltrune
