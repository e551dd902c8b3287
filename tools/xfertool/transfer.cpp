/*
 * Handles the state, the files and the header block of a YMODEM transfer. A run goes through
 * wXferInitialize, wXferOpenFile and, for a received file that is complete, wXferKeepFile;
 * vXferCleanup ends it in every case. They share XferState: a failing step stores its code in
 * wResult, and the cleanup decides from it whether to cancel the other side. Opening uses
 * sFileName as it stands, folder part included, so a name from the line has to pass through
 * sLocalName first.
 */
#include "transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "debug_log.hpp"
#include "saltrune/sys_path.hpp"

namespace xfer {

namespace {

constexpr size_t kHeaderShort = 128;
constexpr size_t kHeaderLong = 1024;

// The mask can be read only by setting it, so it is 0 for a moment. This happens once; a later
// change of the mask is not seen.
mode_t uUmask() {
    static const mode_t m = [] {
        const mode_t u = ::umask(0);
        ::umask(u);
        return u;
    }();
    return m;
}

void vWriteGetsizeError(const std::string& sName, int iErr) {
    const std::string sPath = saltrune::sSysPath("/tmp/getsize.txt");
    const int fd = ::open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "ERROR open %s %s", sName.c_str(), std::strerror(iErr));
    if (n > 0) {
        // snprintf returns the length the full text would have had, so a long name could give more
        // than the 511 characters in the buffer.
        const ssize_t w = ::write(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
        (void)w;
    }
    ::close(fd);
}

}  // namespace

int16_t wXferInitialize(XferState& s, XferLine& line, uint8_t bDirection) {
    s = XferState{};
    s.pLine = &line;
    s.bDirection = bDirection;
    s.lBlkNo = 1;
    s.lBytes = -1;
    s.wBlkLen = -1;
    s.wLastChar = -1;
    // Without an exception, a lack of memory becomes an ordinary result. The line is already set,
    // so the cleanup can still cancel.
    s.pBuf.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!s.pBuf) {
        vVxDiagLog(3, false, "FARMALLOC(2048) failed");
        return s.wResult = XFER_NO_BUFFER;
    }
    std::memset(s.pBuf.get(), 0, kBufferSize);
    return XFER_OK;
}

// After wXferKeepFile has succeeded there is no temporary name left, so the finished file is not
// touched.
void vXferCleanup(XferState& s) {
    if (s.iFile >= 0) ::close(s.iFile);
    s.iFile = -1;
    if (s.wResult != XFER_OK && s.pLine) {
        for (int k = 0; k < kCancelBytes; ++k) s.pLine->wVxPutc(CAN);
        s.pLine->wVxRxFlush();
    }
    if (!s.sTempName.empty()) ::unlink(s.sTempName.c_str());
    s.sTempName.clear();
    s.pBuf.reset();
}

// Returns -1 on failure; 0 is a valid size. O_NONBLOCK keeps the open from hanging on a pipe
// without a writer.
int64_t vx_fgetsize(const std::string& sName) {
    vVxDiagLog(1, true, "CALL fgetsize %s", sName.c_str());
    const int fd = ::open(sName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st{};
    int iErr = 0;
    if (fd < 0)
        iErr = errno;
    else if (::fstat(fd, &st) < 0)
        iErr = errno;
    else if (!S_ISREG(st.st_mode))
        iErr = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;  // only a file has a size to announce
    if (fd >= 0) ::close(fd);
    if (iErr) {
        vWriteGetsizeError(sName, iErr);
        return -1;
    }
    vVxDiagLog(1, true, "%s is %lld bytes with ftell()", sName.c_str(), static_cast<long long>(st.st_size));
    return st.st_size;
}

int16_t wXferOpenFile(XferState& s) {
    if (s.bDirection == DIR_SEND) {
        const int64_t lSize = vx_fgetsize(s.sFileName);
        if (lSize >= 0) s.iFile = ::open(s.sFileName.c_str(), O_RDONLY | O_CLOEXEC);
        // Covers a failed size query as well as a failed open, provided iFile was negative on
        // entry.
        if (s.iFile < 0) return s.wResult = XFER_NO_FILE;
        s.lFileLen = lSize;
        return XFER_OK;
    }
    // A hidden name beside the target; renamed into place only when the
    // whole file has arrived, so an abort leaves no partial file.
    const size_t slash = s.sFileName.rfind('/');
    std::string sTemp = (slash == std::string::npos ? std::string() : s.sFileName.substr(0, slash + 1)) +
                        ".xfertool.XXXXXX";
    // Fills in the X characters in place, so the name is copied afterwards. The file starts out
    // private to its owner; the mode set next gives it normal rights, 0644 for a mask of 022.
    const int fd = ::mkostemp(sTemp.data(), O_CLOEXEC);
    if (fd < 0) return s.wResult = XFER_NO_FILE;
    ::fchmod(fd, 0666 & ~uUmask());
    s.iFile = fd;
    s.sTempName = sTemp;
    return XFER_OK;
}

int16_t wXferKeepFile(XferState& s) {
    int rc = 0;
    if (s.iFile >= 0) {
        // On the disk before it takes the name: a power cut must not leave
        // an empty file where a complete one seemed to be.
        rc = ::fsync(s.iFile);
        // A write error may show up only at close, so it counts too.
        if (::close(s.iFile) != 0) rc = -1;
        s.iFile = -1;
    }
    if (rc == 0 && !s.sTempName.empty()) rc = ::rename(s.sTempName.c_str(), s.sFileName.c_str());
    if (rc != 0) return s.wResult = XFER_FILE_IO;
    s.sTempName.clear();
    return XFER_OK;
}

// pBlock must have room for 1024 bytes. "data.bin" with 5000 needs 8 + 1 + 4 + 1 = 14, so 128 are
// used; an empty name gives the all-zero end-of-batch block.
int iBuildHeader(uint8_t* pBlock, std::string_view sName, int64_t lLength) {
    char acLen[24] = "";
    if (!sName.empty()) std::snprintf(acLen, sizeof acLen, "%lld", static_cast<long long>(lLength));
    const size_t uNeed = sName.size() + 1 + std::strlen(acLen) + 1;
    const size_t uLen = uNeed <= kHeaderShort ? kHeaderShort : kHeaderLong;
    std::memset(pBlock, 0, uLen);
    const size_t uName = std::min(sName.size(), uLen - 2);
    std::memcpy(pBlock, sName.data(), uName);
    std::memcpy(pBlock + uName + 1, acLen, std::min(std::strlen(acLen), uLen - uName - 2));
    return static_cast<int>(uLen);
}

ReceivedHeader tParseHeader(const uint8_t* pBlock, size_t uLen) {
    ReceivedHeader h;
    const uint8_t* pEnd = pBlock + uLen;
    const uint8_t* pNul = std::find(pBlock, pEnd, 0);
    h.sName.assign(reinterpret_cast<const char*>(pBlock), static_cast<size_t>(pNul - pBlock));
    if (pNul == pEnd) return h;
    // The length is the decimal number after the NUL; what follows it
    // (modification time, mode, ...) is not used.
    const char* p = reinterpret_cast<const char*>(pNul + 1);
    const char* e = reinterpret_cast<const char*>(pEnd);
    // Digits are scanned by hand because from_chars would accept a minus sign. With no digits, or
    // a number too large for 64 bits, lLength keeps its default.
    const char* d = p;
    while (d < e && *d >= '0' && *d <= '9') ++d;
    int64_t v = 0;
    if (d > p && std::from_chars(p, d, v).ec == std::errc()) h.lLength = v;
    return h;
}

// An empty result means that the name is refused.
std::string sLocalName(std::string_view sReceived) {
    const size_t slash = sReceived.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? sReceived : sReceived.substr(slash + 1);
    if (base.empty() || base == "." || base == ".." || base.size() > kMaxNameLen) return {};
    return std::string(base);
}

}  // namespace xfer
