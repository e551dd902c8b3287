// The command log of writes: one text line per CMD_WRITE_DATA, written into
// the RTU's log area of the point database, round robin.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "master.hpp"
#include "saltrune/clients/dbm_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/wire.hpp"
#include "skeleton.hpp"

namespace master {

namespace {

constexpr size_t kTextCut = 29;  // the text before its outcome mark
constexpr size_t kBitChars = 8;

// RTUs whose poll table has been searched. A log area may start at address
// 0, which the node's "not yet searched" value cannot tell apart.
std::vector<const RtuNode*> g_searched;

ModuleMessage g_logMsg;  // main thread only

// The int16 fields of the node hold 16-bit addresses.
int32_t lAddr(int16_t w) { return static_cast<uint16_t>(w); }

}  // namespace

void vForgetLogAreas() { g_searched.clear(); }

bool bHasLogArea(const RtuNode* pRtu) {
    return pRtu && pRtu->wLogFirst != -1 &&
           std::find(g_searched.begin(), g_searched.end(), pRtu) != g_searched.end();
}

void vFindLogArea(RtuNode* pRtu) {
    if (!pRtu || std::find(g_searched.begin(), g_searched.end(), pRtu) != g_searched.end()) return;
    g_searched.push_back(pRtu);
    pRtu->wLogFirst = -1;
    for (size_t i = 1; i <= uPollCount(pRtu); ++i) {
        PollView rec;
        if (!bPollAt(pRtu, i, rec) || !rec.bLogArea) continue;
        const uint32_t first = static_cast<uint32_t>(rec.lDbAddress) & 0xFFFFu;
        const int32_t count = rec.lCount;
        // -1 stands for "no area"; an area there, or one without points, cannot be kept.
        if (first == 0xFFFFu || count < 1) {
            vVxDiagLog(uRtuDiag(pRtu->wDiagCategory, DIAG_STATUS), "Command log area at %u count %d not usable",
                       first, static_cast<int>(count));
            return;
        }
        const uint32_t last = std::min<uint32_t>(first + static_cast<uint32_t>(count) - 1, 0xFFFEu);
        pRtu->wLogFirst = static_cast<int16_t>(first);
        pRtu->wLogLast = static_cast<int16_t>(last);
        pRtu->wLogNext = static_cast<int16_t>(first);
        return;
    }
}

size_t uLogText(char (&sOut)[LOG_TEXT_MAX], const std::tm& t, int32_t lAddress, int32_t lCount,
                const int32_t* plValues, size_t nValues, int32_t lHexFrom) {
    const int32_t first = plValues && nValues ? plValues[0] : 0;
    const int mon = t.tm_mon + 1, day = t.tm_mday, hh = t.tm_hour, mm = t.tm_min, ss = t.tm_sec;
    const unsigned cnt = static_cast<unsigned>(lCount);
    int n;
    if (lAddress >= lHexFrom) {
        n = std::snprintf(sOut, sizeof sOut, "%02d%02d %02d%02d%02d %05dx%02x %08x", mon, day, hh, mm, ss,
                          static_cast<int>(lAddress), cnt, static_cast<unsigned>(first));
    } else if (lCount <= 1) {
        n = std::snprintf(sOut, sizeof sOut, "%02d%02d %02d%02d%02d %05dx%02x %s", mon, day, hh, mm, ss,
                          static_cast<int>(lAddress), cnt, first ? "ON      " : "OFF     ");
    } else {
        n = std::snprintf(sOut, sizeof sOut, "%02d%02d %02d%02d%02d %05dx%02x ", mon, day, hh, mm, ss,
                          static_cast<int>(lAddress), cnt);
        size_t pos = n > 0 ? std::min(static_cast<size_t>(n), sizeof sOut - 1) : 0;
        const size_t k = std::min({static_cast<size_t>(lCount), nValues, kBitChars});
        for (size_t i = 0; i < k && pos + 1 < sizeof sOut; ++i) sOut[pos++] = plValues[i] ? '1' : '0';
        for (size_t i = 0; i < kBitChars && pos + 1 < sizeof sOut; ++i) sOut[pos++] = ' ';
        sOut[std::min(pos, kTextCut)] = 0;
        return std::strlen(sOut);
    }
    if (n < 0) sOut[0] = 0;
    return std::strlen(sOut);
}

size_t uBuildLogRecord(ModuleMessage* m, const RtuNode* pRtu, char (&sText)[LOG_TEXT_MAX], bool bOk) {
    const size_t len = std::strlen(sText);
    const char* sFail = (pRtu && pRtu->pEngine ? *pRtu->pEngine : kDefaultEngine).log.sLogFailMark;
    std::snprintf(sText + len, sizeof sText - len, "%s", bOk ? " ;)" : sFail);
    // Zeros behind the record as well: the log record's form.
    std::memset(m, 0, offsetof(ModuleMessage, abData) + LOG_RECORD_SIZE);
    saltrune::dbm::WriteRequest w(*m, MT_REQUEST, -1, pRtu->lAddress);
    w.bBlock(lAddr(pRtu->wLogNext));
    char text[LOG_RECORD_TEXT] = {};
    std::memcpy(text, sText, std::min(std::strlen(sText), sizeof text));
    w.bPoint(text, sizeof text);
    return w.uFinish(0, LOG_RECORD_SIZE);
}

void vWriteCommandLog(RtuNode* pRtu, char (&sText)[LOG_TEXT_MAX], bool bOk) {
    if (!bHasLogArea(pRtu)) return;
    const int32_t lAt = lAddr(pRtu->wLogNext);
    const size_t uSize = uBuildLogRecord(&g_logMsg, pRtu, sText, bOk);
    if (_iDbmMSQID != -1) xDbm().iTell(g_logMsg, _iDbmMSQID, uSize, true);
    int32_t next = lAt + 1;
    if (next > lAddr(pRtu->wLogLast) || next < lAddr(pRtu->wLogFirst)) next = lAddr(pRtu->wLogFirst);
    pRtu->wLogNext = static_cast<int16_t>(next);
    vVxDiagLog(DIAG_DISPLAY, "Logging <%s> to %d", sText, static_cast<int>(lAt));
}

}  // namespace master
