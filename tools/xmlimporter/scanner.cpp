/*
 * Turns a stream of characters into known tags, one for each call of pMyReadXML. Characters
 * outside tags are dropped, and a completed tag is looked up in the table, whose row says whether
 * to hand it out at once or read on through its text and closing tag. One buffer holds the result,
 * so each new read overwrites the last tag.
 */
#include "scanner.hpp"

namespace xmlimporter {

// The blank at the end of "<Node ", "<Field " and "<TH " lets attributes follow, and keeps
// "<Fields>" from matching the "<Field " row.
const std::array<const char*, TAG_ROWS> _asBlock = {
    "<UFFName>",  "</UFFName>",  "<DownFile>", "</DownFile>", "<Node ",     "</Node>",
    "<Fields>",   "</Fields>",   "<Field ",    "</Field>",    "<Value>",    "</Value>",
    "<TABLE>",    "</TABLE>",    "<THEAD>",    "</THEAD>",    "<TH ",       "</TH>",
    "<TR>",       "</TR>",       "<TD>",       "</TD>",       "<TimeStampSaved>", "</TimeStampSaved>",
    "<UFFExternal>", "</UFFExternal>", "<Version>", "</Version>", "<XXXXX>", "</XXXX>",
    "<XXXXX>",    "</XXXX>",     "<XXXXX>",    "</XXXX>",     "<NULL>",     "</NULL>",
};

// Runs parallel to _asBlock, so a row changed in one table needs the same change in the other. Row
// 10, "<Value>", has 0 and is read on through "</Value>".
const std::array<bool, TAG_ROWS> _afExpectNewLine = {
    0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

int iTagRow(std::string_view sTag) {
    for (size_t i = 0; i < TAG_ROWS; ++i)
        if (sTag.find(_asBlock[i]) != std::string_view::npos) return static_cast<int>(i);
    return -1;
}

int TagScanner::iNext() {
    const int c = src_.iGet();
    if (c >= 0) ++_lXmlSize;
    return c;
}

// Clearing fHaveTag_ makes a later vUnread do nothing, so a partial tag left in the buffer is not
// handed out. The debug line appears only the first time.
const std::string* TagScanner::pEnd() {
    if (!fEnded_ && fDebug_) std::fprintf(out_, "\nEND-OF-FILE (%ld bytes)\n", _lXmlSize);
    fEnded_ = true;
    fHaveTag_ = false;
    return nullptr;
}

const std::string* TagScanner::pMyReadXML() {
    // Comes before the buffer is cleared, since the repeated tag is still in it.
    if (fUnread_) {
        fUnread_ = false;
        return &sBuf_;
    }
    if (fEnded_) return nullptr;
    fHaveTag_ = false;
    sBuf_.clear();
    bool fInTag = false;
    for (;;) {
        const int c = iNext();
        if (c < 0) return pEnd();
        if (c == '<') {  // also when a tag is open: the buffer restarts here
            sBuf_.assign(1, '<');
            fInTag = true;
            continue;
        }
        if (!fInTag) continue;
        // The buffer keeps its last byte for the terminator.
        if (sBuf_.size() + 1 >= _sMaxInput) {
            std::fprintf(out_, "ERROR: %d Bytes without a TAG Terminator\n", static_cast<int>(sBuf_.size() + 1));
            sBuf_.clear();
            fInTag = false;
            continue;
        }
        sBuf_.push_back(static_cast<char>(c));
        if (c != '>') continue;

        const int row = iTagRow(sBuf_);
        if (row < 0) {
            sBuf_.clear();
            fInTag = false;
            continue;
        }
        if (!_afExpectNewLine[static_cast<size_t>(row)]) {
            // A content tag: its text and the closing tag join it.
            for (;;) {
                // The first '>' after the opening tag ends the pair: "<Value>5</Value>" is
                // returned whole. Input that ends before it yields no tag.
                const int k = iNext();
                if (k < 0) return pEnd();
                if (sBuf_.size() + 1 >= _sMaxInput) {
                    std::fprintf(out_, "...Too many characters (%d) to finish [%s][%s] pair\n",
                                 static_cast<int>(sBuf_.size() + 1), sBuf_.c_str(), sBuf_.c_str());
                    return pEnd();
                }
                sBuf_.push_back(static_cast<char>(k));
                if (k == '>') break;
            }
        }
        fHaveTag_ = true;
        return &sBuf_;
    }
}

}  // namespace xmlimporter
