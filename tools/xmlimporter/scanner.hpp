// The converter's tag reader: not an XML parser. It picks out the tags its
// table knows, one at a time, and hands a content tag out together with its
// text and closing tag, so the caller reads a value from one buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace xmlimporter {

// One tag, with its text content for the content tags, must fit.
inline constexpr size_t _sMaxInput = 16100;
inline constexpr size_t TAG_ROWS = 36;

// The tags known, in lookup order; a tag is the first row whose text occurs
// in it. 1: the tag ends at its own '>'; 0: it carries text content and the
// reader goes on through the closing tag.
extern const std::array<const char*, TAG_ROWS> _asBlock;
extern const std::array<bool, TAG_ROWS> _afExpectNewLine;

// The first row whose text occurs in the tag, -1 for none.
int iTagRow(std::string_view sTag);

// Where the export's characters come from.
class XmlSource {
public:
    virtual ~XmlSource() = default;
    // The next byte (0..255), or -1 at the end.
    virtual int iGet() = 0;
};

class FileSource : public XmlSource {
public:
    explicit FileSource(std::FILE* f) : f_(f) {}
    int iGet() override { return std::getc(f_); }

private:
    std::FILE* f_;
};

class TextSource : public XmlSource {
public:
    explicit TextSource(std::string_view s) : s_(s) {}
    int iGet() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string_view s_;
    size_t pos_ = 0;
};

class TagScanner {
public:
    TagScanner(XmlSource& src, std::FILE* out, const bool& fDebug) : src_(src), out_(out), fDebug_(fDebug) {}

    // The next known tag, or nullptr once the input has ended (it stays
    // ended). The text is valid until the next call.
    const std::string* pMyReadXML();
    // Hands the tag just read out again on the next call.
    void vUnread() { fUnread_ = fHaveTag_; }
    long lXmlSize() const { return _lXmlSize; }

private:
    int iNext();
    const std::string* pEnd();

    XmlSource& src_;
    std::FILE* out_;
    const bool& fDebug_;
    std::string sBuf_;
    long _lXmlSize = 0;  // characters read, for the debug lines
    bool fEnded_ = false;
    bool fHaveTag_ = false;
    bool fUnread_ = false;
};

}  // namespace xmlimporter
