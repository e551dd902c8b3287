/*
 * Turns a report's name template into MQTT-style topics and compares received topics with filters.
 * Both builders copy the template, take the gate's tokens from the context and run the same
 * expansion; the filter builder asks for wildcards, while the row builder fills in channel and
 * RTU. The matcher works on finished strings and needs neither.
 */
#include "topics.hpp"

#include <cstdio>
#include <cstring>

#include "report_writer.hpp"
#include "saltrune/diag.hpp"

namespace saltrune::automation {

namespace {

// The fields are fixed arrays that may be full to the last byte with no NUL, so the length is
// bounded by the array size.
std::string sFixedText(const char* p, size_t n) {
    return std::string(p, strnlen(p, n));
}

TemplateTokens xTokens(AutomationContext& ctx) {
    TemplateTokens t;
    t.sGate = sFixedText(ctx.sGateName, sizeof ctx.sGateName);
    t.sSerial = sFixedText(ctx.sSerial, sizeof ctx.sSerial);
    t.sEth0 = sFixedText(ctx.sEth0, sizeof ctx.sEth0);
    t.sGroup = sFixedText(ctx.sGroup, sizeof ctx.sGroup);
    t.lGate = ctx.lGateNumber;
    return t;
}

// The template with "~" as "/", cut to fit.
void vCopyTemplate(char* s, const char* sTemplate) {
    // With the buffer cleared and at most 255 characters copied, the last byte stays NUL even for
    // a longer template.
    std::memset(s, 0, TOPIC_MAX);
    std::strncpy(s, sTemplate, TOPIC_MAX - 1);
    for (char* p = s; *p; ++p)
        if (*p == '~') *p = '/';
}

}  // namespace

int16_t wBldSubscribe(AutomationContext& ctx, const char* sTemplate, char* sFilter) {
    char s[TOPIC_MAX];
    vCopyTemplate(s, sTemplate);
    TemplateTokens t = xTokens(ctx);
    t.bWildcard = true;
    vExpandTemplate(s, sizeof s, t);
    // What the expansion left is a token this system does not know.
    const char* p = std::strchr(s, '$');
    if (!p) {
        // Copies no terminator: the string ends only because the caller cleared sFilter.
        std::memcpy(sFilter, s, std::strlen(s));
        return 0;
    }
    if (p[1] != '{') {
        std::snprintf(sFilter, TOPIC_MAX, "%s", "ERROR: No '{' after '$'");
        return 1;
    }
    const char* q = std::strchr(p, '}');
    if (!q) {
        std::snprintf(sFilter, TOPIC_MAX, "%s", "ERROR: No terminating '}' after '$'");
        return 1;
    }
    // The name between the braces: for "${abc}" p is at 0 and q at 5, so 3 characters from p + 2.
    const std::string sName(p + 2, static_cast<size_t>(q - p - 2));
    vVxDiagLog(DIAG_DUMP, "Search <%s>", sName.c_str());
    std::snprintf(sFilter, TOPIC_MAX, "%s @ %s", "Search Failed", sName.c_str());
    return 1;
}

std::string sRowTopic(AutomationContext& ctx, const ReportRecord& rec, const RtuEntry& e) {
    char s[TOPIC_MAX];
    vCopyTemplate(s, sFixedText(rec.head.acName, sizeof rec.head.acName).c_str());
    TemplateTokens t = xTokens(ctx);
    t.sRtu = sFixedText(e.sRtuName, sizeof e.sRtuName);
    // A channel number outside the name table gives an empty name; lChan still carries the number.
    t.sChan =
        e.wChan < CHANNELS ? sFixedText(ctx.asChanNames[e.wChan], sizeof ctx.asChanNames[e.wChan]) : std::string();
    t.lRtu = e.wRtu;
    t.lChan = e.wChan;
    vExpandTemplate(s, sizeof s, t);
    return s;
}

// Filter "gw/+/ack" gives 3 for "gw/7/ack" and -3 for "gw/7/nak". Levels of a wildcard filter are
// cut at each '/', so a further test needs a fresh copy.
int16_t wTestTopic(const char* sRx, char* sFilter) {
    if (!std::strpbrk(sFilter, "+#")) return std::strcmp(sRx, sFilter) == 0 ? 2 : -3;
    int16_t wSeg = 0;
    const char* r = sRx;
    char* f = sFilter;
    for (;;) {
        ++wSeg;
        if (wSeg > 14) return -15;
        char* fEnd = std::strchr(f, '/');
        if (fEnd) *fEnd = '\0';
        const char* rEnd = std::strchr(r, '/');
        const size_t uR = rEnd ? static_cast<size_t>(rEnd - r) : std::strlen(r);
        // Checked before the comparison, since the topic's remaining levels no longer matter. A
        // "#" with levels after it is compared as plain text.
        if (std::strcmp(f, "#") == 0 && !fEnd) return wSeg;
        // The topic's level is not terminated, so lengths must agree before the characters are
        // compared.
        const bool bSame = std::strcmp(f, "+") == 0 || (std::strlen(f) == uR && std::strncmp(f, r, uR) == 0);
        if (!bSame) {
            vVxDiagLog(DIAG_DISPLAY, "wLenT-%d != wLenR-%d", static_cast<int>(std::strlen(f)), static_cast<int>(uR));
            return static_cast<int16_t>(-wSeg);
        }
        // Both must end at the same level.
        if (!fEnd || !rEnd) return (!fEnd && !rEnd) ? wSeg : static_cast<int16_t>(-wSeg);
        f = fEnd + 1;
        r = rEnd + 1;
    }
}

bool bBuildSubscribe(AutomationContext& ctx, ReportRecord& rec, std::string& sFilter) {
    char s[TOPIC_MAX] = {};
    const std::string sTemplate = sFixedText(rec.head.acName, sizeof rec.head.acName);
    // On failure s holds the error text, which goes to the log, and the caller's sFilter stays
    // unchanged.
    if (wBldSubscribe(ctx, sTemplate.c_str(), s) != 0) {
        vVxDiagLog(DIAG_STATUS, "ERROR: subscription of report %d: %s", rec.wIndex, s);
        return false;
    }
    sFilter = s;
    return true;
}

}  // namespace saltrune::automation
