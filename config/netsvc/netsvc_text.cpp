// Text building and file output of the router family's writers.
#include "netsvc/netsvc_text.hpp"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "build/writers.hpp"
#include "front/report.hpp"

namespace uff::svc {


// Formats text for the writers through vAppendV and hands finished text to the secret or the plain
// file writer, while refusals go to the log.
void vAdd(std::string& text, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vAppendV(text, fmt, ap);
    va_end(ap);
}

void vAddV(std::string& text, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vAppendV(text, fmt, ap);
    va_end(ap);
}

std::string sIp(const Ip4& a) { return sDotted(a.data()); }

bool bPutFile(const std::string& path, const std::string& text, bool secret) {
    // The secret writer takes bytes, hence the copy into a vector.
    if (secret) return bWriteSecretFile(path, std::vector<uint8_t>(text.begin(), text.end()));
    return bWriteText(path, text);
}

void vRefuse(std::FILE* log, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // A message longer than 511 bytes is cut here, before the ERROR prefix is added.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    vLogBoth(log, "\nERROR: %s\n", buf);
}

}  // namespace uff::svc
