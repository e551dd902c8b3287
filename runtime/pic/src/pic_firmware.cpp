// The co-processor's firmware: "modem.ver", the image it names, the
// version comparison and the loader for the co-processor's bootloader.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pic_internal.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/hex.hpp"
#include "saltrune/sys_path.hpp"

namespace saltrune::pic {

using detail::kLevel4;
using detail::kLevel5;

namespace {

constexpr const char* kVerFile = "modem.ver";
constexpr const char* kImageSuffix = ".picx";
constexpr const char* kChunkVersion = "1.01.307";  // later builds take larger chunks
// A word of the image longer than this is no record the bootloader takes.
constexpr size_t kWordMax = 600;
// Bytes taken from a bootloader that never stops talking, per phase.
constexpr int kChatterMax = 16388;
// Length of one wait for the greeting. vSendPicHex counts these, so 30 silent waits last about
// 31.5 s.
constexpr int kGreetingWaitMs = 1050;
// An answer to a record is optional: when this time passes without one, the next record goes out.
constexpr int kRecordWaitMs = 250;
// The line must stay quiet this long before the loader counts the bootloader as finished.
constexpr int kDrainWaitMs = 2500;

std::string g_sFirmwareDir;

// A name that starts with a slash bypasses the firmware directory, and so does an unset directory;
// the result goes through sSysPath in either case.
std::string sFirmwarePath(const std::string& sName) {
    if (g_sFirmwareDir.empty() || (!sName.empty() && sName.front() == '/')) return sSysPath(sName);
    return sSysPath(g_sFirmwareDir + "/" + sName);
}

// When the file can't be opened, out keeps its old content; after a read error it holds the part
// read so far, so use it only on true.
bool bReadFile(const std::string& sPath, std::string& out) {
    FILE* f = std::fopen(sPath.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// Reads two hex digits at the given offset, "3A" as 58. The result is -1 when the word ends too
// early or a digit is not hex, which xPicImageSum counts as a bad record.
int iHexByte(std::string_view w, size_t at) {
    if (at + 2 > w.size()) return -1;
    const int hi = saltrune::iHexValue(w[at]), lo = saltrune::iHexValue(w[at + 1]);
    return (hi < 0 || lo < 0) ? -1 : hi * 16 + lo;
}

// The cast matters: isspace is undefined for negative values, which a plain char can have.
bool bSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Printable form of outside text for a log line.
std::string sPrintable(std::string_view s) {
    std::string o;
    for (char c : s) o += (std::isprint(static_cast<unsigned char>(c)) ? c : '?');
    return o;
}

// Cuts the name to fit acImageName and ends it with a zero, as the string view need not be
// terminated.
void vSetName(std::string_view s) {
    PicMachine& m = _xPicMac;
    const size_t n = s.size() < PIC_IMAGE_NAME - 1 ? s.size() : PIC_IMAGE_NAME - 1;
    std::memcpy(m.acImageName, s.data(), n);
    m.acImageName[n] = 0;
}

// Tells the callers where the name came from: bFirmwareCheck gives up on None, and bGreetingPath
// accepts nothing but VerFile when it has to look a name up.
enum class NameFrom { Known, VerFile, Version, None };

// Determines the image name once (with its checksum for the log).
NameFrom xDetermineName(const char* sVersion, bool bLogUnreadable) {
    PicMachine& m = _xPicMac;
    // A name once set is kept, so a changed modem.ver goes unnoticed until vPicMachineClear resets
    // the machine.
    if (m.acImageName[0]) return NameFrom::Known;
    std::string text;
    if (bReadFile(sFirmwarePath(kVerFile), text)) {
        const std::string name = sPicVerFileName(text);
        if (!name.empty()) {
            // The name is kept even if the image can't be read below; the sum and size then stay
            // as they were, and opening the image is tried later by bOpenImage.
            vSetName(name);
            std::string image;
            if (bReadFile(sFirmwarePath(name), image)) {
                const PicImageSum s = xPicImageSum(image);
                m.uImageSum = s.uSum;
                m.uImageBytes = s.uBytes;
            } else if (bLogUnreadable) {
                vVxDiagLog(kLevel4, "Could not read %s", m.acImageName);
            }
            return NameFrom::VerFile;
        }
        vVxDiagLog(kLevel4, "%s names no image", kVerFile);
    }
    if (!sVersion) return NameFrom::None;
    if (!bPicVersionTextValid(sVersion)) return NameFrom::None;  // logged by the check
    // Version text "1.02" becomes "1.02.picx".
    vSetName(std::string(sVersion) + kImageSuffix);
    return NameFrom::Version;
}

// Closes an image left open before replacing the handle, so the machine owns at most one.
// vSendPicHex closes it after the transfer.
bool bOpenImage() {
    PicMachine& m = _xPicMac;
    if (m.pImage) std::fclose(m.pImage);
    m.pImage = std::fopen(sFirmwarePath(m.acImageName).c_str(), "rb");
    return m.pImage != nullptr;
}

// The next whitespace-separated word of the image; false at its end or on
// a word too long to be a record (logged).
bool bNextWord(FILE* f, std::string& w) {
    w.clear();
    int c;
    while ((c = std::fgetc(f)) != EOF && bSpace(static_cast<char>(c))) {
    }
    while (c != EOF && !bSpace(static_cast<char>(c))) {
        if (w.size() >= kWordMax) {
            vVxDiagLog(kLevel4, "Image word beyond %zu characters, transfer stopped", kWordMax);
            return false;
        }
        w += static_cast<char>(c);
        c = std::fgetc(f);
    }
    // A last word without whitespace after it still counts; an empty one means the image has
    // ended.
    return !w.empty();
}

// The bootloader's bytes: in hex while it is awaited, as characters after.
void vLogBootByte(bool bHex, int c) {
    if (bHex)
        vVxDiagLog(kLevel5, "Bootloader-> %02x", c);
    else
        vVxDiagLog(kLevel5, "Bootloader-> %c", c);
    detail::vPauseMs(10);
}

}  // namespace

void vPicSetFirmwareDir(std::string_view sDir) { g_sFirmwareDir.assign(sDir); }

// The image is closed first because assigning a fresh PicMachine would lose the handle. The
// globals outside the struct are reset by hand, while the firmware directory is kept.
void vPicMachineClear() {
    PicMachine& m = _xPicMac;
    if (m.pImage) std::fclose(m.pImage);
    m = PicMachine{};
    _wStuckCount = 0;
    _wTxLSBMSB = 0;
    wAfterBld307 = 0;
    _cXmitBits = 0;
}

// Sums the data bytes of the image's records. Characters 1 and 2 of a word give the byte count in
// hex and the data starts at character 9, so ":02000000A1B2AB" adds 0xA1 + 0xB2 = 0x153 and two
// bytes. Words of 11 characters or fewer are passed over.
PicImageSum xPicImageSum(std::string_view s) {
    PicImageSum r;
    size_t k = 0;
    while (k < s.size()) {
        while (k < s.size() && bSpace(s[k])) ++k;
        const size_t b = k;
        while (k < s.size() && !bSpace(s[k])) ++k;
        const std::string_view w = s.substr(b, k - b);
        if (w.size() <= 11) continue;
        ++r.uRecords;
        const int count = iHexByte(w, 1);
        if (count < 0) {
            ++r.uBadRecords;
            continue;
        }
        for (int d = 0; d < count; ++d) {
            const int v = iHexByte(w, 9 + 2 * static_cast<size_t>(d));
            if (v < 0) {  // the record ends before its count
                ++r.uBadRecords;
                break;
            }
            // The sum wraps at 16 bits. Bytes added before a record turns out too short remain in
            // it.
            r.uSum = static_cast<uint16_t>(r.uSum + v);
            ++r.uBytes;
        }
    }
    return r;
}

// Takes the first word of the text. A word too long for acImageName gives an empty result rather
// than a shortened name, which could point to a different file.
std::string sPicVerFileName(std::string_view s) {
    size_t k = 0;
    while (k < s.size() && bSpace(s[k])) ++k;
    size_t e = k;
    while (e < s.size() && !bSpace(s[e])) ++e;
    if (e - k >= PIC_IMAGE_NAME) return {};
    return std::string(s.substr(k, e - k));
}

// The text becomes part of a file name, so slashes and a leading dot are refused: "1.01.307"
// passes, "a/b" and ".x" don't.
bool bPicVersionTextValid(std::string_view s) {
    if (s.empty() || s.size() > PIC_VERSION_TEXT || s.front() == '.') return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Compares dotted numbers part by part and returns -1, 0 or 1, or 2 when either text is not purely
// numeric. Missing parts count as 0, so "1.2" equals "1.2.0", and "1.10" is above "1.9".
int iPicVersionCompare(std::string_view a, std::string_view b) {
    // Splits into numbers; false when a part is empty or not all digits.
    auto parts = [](std::string_view s, unsigned long* out, size_t& n) {
        n = 0;
        if (s.empty()) return false;
        size_t k = 0;
        // The end position itself is included so that a trailing dot yields an empty part: "1." is
        // refused, not read as "1".
        while (k <= s.size()) {
            size_t e = s.find('.', k);
            if (e == std::string_view::npos) e = s.size();
            const std::string_view p = s.substr(k, e - k);
            // Nine digits fit an unsigned long of 32 bits, and eight parts fill the callers'
            // arrays.
            if (p.empty() || p.size() > 9 || n >= 8) return false;
            unsigned long v = 0;
            for (char c : p) {
                if (c < '0' || c > '9') return false;
                v = v * 10 + static_cast<unsigned long>(c - '0');
            }
            out[n++] = v;
            k = e + 1;
        }
        return true;
    };
    unsigned long pa[8], pb[8];
    size_t na = 0, nb = 0;
    if (!parts(a, pa, na) || !parts(b, pb, nb)) return 2;
    for (size_t k = 0; k < na || k < nb; ++k) {
        const unsigned long x = k < na ? pa[k] : 0, y = k < nb ? pb[k] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Takes the leading digits and dots, then drops the trailing dots, because the scan also runs over
// the dot of the suffix: "1.02.picx" gives "1.02". A name that starts with something else gives an
// empty string.
std::string sPicImageVersion(std::string_view sName) {
    size_t e = 0;
    while (e < sName.size() && (std::isdigit(static_cast<unsigned char>(sName[e])) || sName[e] == '.')) ++e;
    while (e > 0 && sName[e - 1] == '.') --e;
    if (e == 0 || !std::isdigit(static_cast<unsigned char>(sName[0]))) return {};
    return std::string(sName.substr(0, e));
}

bool bPicImageMatches(std::string_view sName, std::string_view sVersion) {
    const std::string v = sPicImageVersion(sName);
    if (!v.empty()) {
        const int c = iPicVersionCompare(v, sVersion);
        if (c != 2) return c == 0;
    }
    // Without comparable numbers the name must begin with the version text, as "beta-3.picx" does
    // for "beta-3". An empty version would match any name; bFirmwareCheck rules that out
    // beforehand.
    return sName.substr(0, sVersion.size()) == sVersion;
}

namespace detail {

bool bFirmwareCheck(const char* sVersion) {
    PicMachine& m = _xPicMac;
    const bool usable = bPicVersionTextValid(sVersion);
    if (!usable) vVxDiagLog(kLevel4, "PIC version text [%s] names no file", sPrintable(sVersion).c_str());
    const NameFrom from = xDetermineName(sVersion, true);
    vPauseMs(20);
    vVxDiagLog(kLevel5, "modem.ver = [%s] vs [%s]", m.acImageName, sPrintable(sVersion).c_str());
    int c = iPicVersionCompare(sVersion, kChunkVersion);
    // Text that isn't purely numeric is compared as characters: "1.01.307b" sorts after "1.01.307"
    // and gets the larger chunks.
    if (c == 2) c = std::strcmp(sVersion, kChunkVersion) > 0 ? 1 : 0;
    // Set before the returns below, since wPicFillSynBfr and vTransmit size their chunks by it
    // whether or not a load follows.
    wAfterBld307 = c > 0 ? 8 : 0;
    vVxDiagLog(kLevel5, "PIC ChkSum=%x Size=%d", m.uImageSum, m.uImageBytes);
    vPauseMs(20);
    // A version text that could not name a file starts no load either.
    if (!usable || from == NameFrom::None || !m.acImageName[0]) return false;
    // A match means nothing to load. A mismatch in either direction counts as due, so an older
    // image named by modem.ver is loaded too.
    if (bPicImageMatches(m.acImageName, sVersion)) return false;
    if (bOpenImage()) return true;
    vPauseMs(20);
    vVxDiagLog(kLevel5, "ERROR: Could not open %s", m.acImageName);
    return false;
}

bool bGreetingPath(PicPortHandle* h) {
    PicMachine& m = _xPicMac;
    m.wBudget = 9;
    if (!m.acImageName[0]) {
        // Only "modem.ver" names an image here.
        if (xDetermineName(nullptr, true) != NameFrom::VerFile) return false;
    }
    vPauseMs(20);
    vVxDiagLog(kLevel5, "modem.ver = [%s] vs [%s]", m.acImageName, sPrintable(m.acVersion).c_str());
    vPauseMs(20);
    vVxDiagLog(kLevel5, "PIC ChkSum=%x Size=%d", m.uImageSum, m.uImageBytes);
    // The greeting has been seen on this path, so -99 makes the loader skip its own wait. The
    // result is true even if the image didn't open.
    if (bOpenImage())
        vSendPicHex(h, -99);
    else
        vVxDiagLog(kLevel5, "ERROR: Could not open %s", m.acImageName);
    return true;
}

}  // namespace detail

// Waits for the bootloader's greeting, sends the image word by word, and returns the machine to
// identification whatever happened. With n = -99 it sends at once; otherwise n is the number of
// silent waits allowed.
void vSendPicHex(PicPortHandle* h, int n) {
    PicMachine& m = _xPicMac;
    const int fd = h ? h->fd : -1;
    m.wReplyLen = 0;
    m.acReply[7] = 0;
    int count = 0;
    bool send = n == -99;
    bool failed = false;
    int chatter = 0;
    while (!send && n > 0) {
        vVxDiagLog(kLevel5, "Wait %d for Bootloader", n);
        const int w = detail::iWaitReadable(fd, kGreetingWaitMs);
        if (w < 0) {
            failed = true;
            break;
        }
        if (w == 0) {
            // Silence uses up the count but received bytes don't, which is why a separate limit on
            // chatter is needed.
            --n;
            continue;
        }
        const int c = detail::iReadByte(fd);
        if (c < 0) {
            failed = true;
            break;
        }
        if (++chatter > kChatterMax) break;  // a line that never goes quiet greets nobody
        m.acReply[count] = static_cast<uint8_t>(c);
        vLogBootByte(true, m.acReply[0]);
        // Until an L arrives the first slot is simply overwritten, so noise ahead of the greeting
        // is dropped. After seven collected characters that don't match, collecting starts again.
        if (count == 0) {
            if (c == 'L' || c == 'l') count = 1;
        } else {
            ++count;
        }
        if (count == 7) {
            if (strncasecmp(reinterpret_cast<const char*>(m.acReply), "Load Me", 7) == 0)
                send = true;
            else
                count = 0;
        }
    }
    if (send && !failed && m.pImage) {
        std::string w;
        while (bNextWord(m.pImage, w)) {
            detail::vPauseMs(50);
            vVxDiagLog(kLevel5, "%s", w.c_str());
            // bNextWord strips the whitespace between records, so the carriage return that ends
            // one is put back here.
            w += '\r';
            if (!detail::bWriteAll(fd, w.data(), w.size())) break;
            const int r = detail::iWaitReadable(fd, kRecordWaitMs);
            if (r < 0) break;
            if (r > 0) {
                const int c = detail::iReadByte(fd);
                if (c < 0) break;
                vLogBootByte(false, c);
            }
        }
    }
    // Reached on failure and time-out as well, so the handle does not outlive this call.
    if (m.pImage) std::fclose(m.pImage);
    m.pImage = nullptr;
    for (int k = 0; k < kChatterMax && detail::iWaitReadable(fd, kDrainWaitMs) > 0; ++k) {
        const int c = detail::iReadByte(fd);
        if (c < 0) break;
        vLogBootByte(false, c);
    }
    m.wReplyLen = 0;
    // Starting over at identification makes the next run ask for the version of whatever is now
    // running.
    m.wState = PIC_IDENTIFY;
    m.wSubState = 0;
}

}  // namespace saltrune::pic
