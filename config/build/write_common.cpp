// Helpers shared by the writers: output files, the module header, the name
// filters and the ${NAME} look-up in the global text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <cstdarg>

#include "saltrune/text_edit.hpp"
#include "saltrune/wire.hpp"
#include "build/writers.hpp"
#include "build/tree_files.hpp"
#include "build/writers_pending.hpp"

namespace uff {

// Holds what the writers use to get bytes and text out. Each open helper goes through
// pOpenTreeFile and sends a null result to pReportOpenFailure, which logs it and adds to
// g_iWriteFailures; bWriteAll then writes and closes the stream, counts a short write or failed
// close, and turns a null stream into false. The rest works on text: vAppendV formats onto a
// string, two filters replace characters in place, and pMatchGlobal resolves a ${NAME} through
// static buffers shared by its calls.
int g_iWriteFailures = 0;

namespace {

// The error number comes in as an argument because the logging here may change errno. The result
// is null in every case, so an opener can return this call directly.
std::FILE* pReportOpenFailure(const std::string& path, int err) {
    const char* why = std::strerror(err);
    vDbg("ERROR: Could not create %s: %s\n", path.c_str(), why);
    std::fprintf(stderr, "ERROR: Could not create %s: %s\n", path.c_str(), why);
    ++g_iWriteFailures;
    return nullptr;
}

}  // namespace

void vAppendV(std::string& text, const char* fmt, va_list ap) {
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy, taken
    // before that.
    va_list copy;
    va_copy(copy, ap);
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    // A result of 511 characters still fits beside the NUL; 512 or more is formatted again into a
    // buffer of the exact size. A negative result, a formatting error, leaves text as it was.
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
        text.append(buf, static_cast<size_t>(n));
    } else if (n > 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), fmt, copy);
        text.append(big.data(), static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    va_end(copy);
}

bool bWriteAll(std::FILE* fp, const std::string& path, std::string_view bytes) {
    // A null stream was already counted when its open failed, so it is not counted again here.
    if (!fp) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose comes first in the test so that the stream is closed even after a short fwrite. Its
    // result matters as much as fwrite's, since a tree file goes out to disk at the close.
    if (std::fclose(fp) != 0 || !ok) {
        vDbg("ERROR: short write of %s\n", path.c_str());
        ++g_iWriteFailures;
        return false;
    }
    return true;
}

bool bWriteAll(std::FILE* fp, const std::string& path, const std::vector<uint8_t>& bytes) {
    return bWriteAll(fp, path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::FILE* pOpenOut(const std::string& path, const char* mode) {
    // A file of the secret list is the owner's from its first byte on.
    std::FILE* fp = pOpenTreeFile(path, mode);
    return fp ? fp : pReportOpenFailure(path, errno);
}

std::FILE* pOpenOutWithMode(const std::string& path, const char* how, unsigned fileMode) {
    std::FILE* fp = pOpenTreeFile(path, how, static_cast<mode_t>(fileMode));
    return fp ? fp : pReportOpenFailure(path, errno);
}

bool bWriteBinaryFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    return bWriteAll(pOpenOut(path, "w+b"), path, bytes);
}

std::FILE* pOpenSecret(const std::string& path, const char* mode) {
    // Created 0600; an existing file is cut to the owner too.
    std::FILE* fp = pOpenTreeFile(path, mode, 0600, true);
    return fp ? fp : pReportOpenFailure(path, errno);
}

bool bWriteSecretFile(const std::string& path, const std::vector<uint8_t>& bytes, int* openErr) {
    errno = 0;
    std::FILE* fp = pOpenSecret(path, "w");
    // A failed open never reports 0: EIO stands in when errno was left clear. A write that fails
    // later leaves openErr at 0 and shows only in the false result.
    if (openErr) *openErr = fp ? 0 : (errno ? errno : EIO);
    return bWriteAll(fp, path, bytes);
}

void vWriteVersionInfo(std::FILE* fp, uint16_t version, uint16_t revision) {
    if (!fp) return;
    uint8_t b[4];
    saltrune::ByteWriter w(b, sizeof b);
    w.u16(version);
    w.u16(revision);
    std::fwrite(b, 1, w.uPos(), fp);
}

// Works in place and keeps the length, which is returned; null and empty text both give 0.
int16_t vSpaceToUScore(char* s) {
    if (!s) return 0;
    size_t n = 0;
    for (; s[n]; ++n)
        if (s[n] == ' ') s[n] = '_';
    return static_cast<int16_t>(n);
}

// One character replaces one character, so the text never grows: "A=1*#" becomes "A-1@$" and 5 is
// returned.
int16_t vNoBadChars(char* s) {
    if (!s) return 0;
    size_t n = 0;
    for (; s[n]; ++n) {
        switch (s[n]) {
            case '=': s[n] = '-'; break;
            case '*': s[n] = '@'; break;
            case '#': s[n] = '$'; break;
            default: break;
        }
    }
    return static_cast<int16_t>(n);
}

namespace {

constexpr size_t KEY_SIZE = 64;
constexpr size_t VALUE_SIZE = 128;
// pMatchGlobal returns pointers into these two buffers, so a result must be used or copied before
// the next call. Even a look-up that finds nothing may overwrite the key. Calls from several
// threads would share them.
char g_acKey[KEY_SIZE];
char g_acValue[VALUE_SIZE];

// Trace lines of the look-up go out at once, so a crash still leaves them.
void vTrace(std::FILE* log, const char* line) {
    if (!log) return;
    std::fputs(line, log);
    std::fflush(log);
}

}  // namespace

// Resolves the first ${NAME} in text and returns it as written, so the caller can find and replace
// it, with the value through the second argument. For "x ${HOST} y", n is 6, the buffer holds
// "${HOST=", the search is for "HOST=", and "${HOST}" comes back. On null, *value is left
// untouched.
const char* pMatchGlobal(const char* text, const char** value, const char* global, std::FILE* log) {
    vTrace(log, "\nInside MatchGlobal\n");
    if (!text) return nullptr;
    const char* open = std::strstr(text, "${");
    if (!open) return nullptr;
    vTrace(log, "\nGot '${'\n");
    const char* close = std::strchr(open + 2, '}');
    if (!close) return nullptr;
    vTrace(log, "\nGot Close Brace\n");

    const size_t n = static_cast<size_t>(close - open);  // "${" and the name
    // Room for "${", the name, "=" and the NUL; an empty name would match any "=".
    if (n + 2 > KEY_SIZE || n == 2) {
        if (log) {
            std::fprintf(log, "\nMatchGlobal: key of %zu characters refused\n", n);
            std::fflush(log);
        }
        return nullptr;
    }
    std::memcpy(g_acKey, open, n);
    g_acKey[n] = '=';
    g_acKey[n + 1] = '\0';

    // Skipping the two characters "${" leaves the name with its "=", the form handed to the
    // search.
    const char* found = saltrune::pFindGlobalName(global, g_acKey + 2);
    // The global text's values may be credentials: only the offset is shown.
    if (log) {
        if (found)
            std::fprintf(log, "\nMatchGlobal n=%zu key='%s' at %td\n", n, g_acKey, found - global);
        else
            std::fprintf(log, "\nMatchGlobal n=%zu key='%s' at (null)\n", n, g_acKey);
        std::fflush(log);
    }
    if (!found) return nullptr;

    const char* src = found + (n - 2) + 1;  // past the name and its "="
    size_t k = 0;
    // The value ends at the first control character, so a newline, a tab or the final NUL stops
    // it. The unsigned cast keeps bytes from 0x80 up as part of the value where char is signed.
    for (; static_cast<unsigned char>(src[k]) >= 0x20; ++k) {
        if (k + 1 >= VALUE_SIZE) {
            vTrace(log, "\nMatchGlobal: value cut to 127 characters\n");
            break;
        }
        g_acValue[k] = src[k] == ' ' ? '_' : src[k];
    }
    g_acValue[k] = '\0';
    if (value) *value = g_acValue;

    // Turns the search key back into the placeholder; the NUL after it is still in place.
    g_acKey[n] = '}';
    return g_acKey;
}

}  // namespace uff
