// The MQTT RBE publisher objects (mqpubpr, mqttrbepr0/mqxpubpr2, mqxpubpr)
// and their topic-rule objects (mqsubscribe/xsubscribe2, xsubscribe,
// subscribe). The abbreviated report prints nothing of them (their errors
// aside) and fills the model the same way.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "front/console.hpp"
#include "front/object_fields.hpp"
#include "front/report.hpp"
#include "front/uff_object.hpp"
#include "model/model.hpp"
#include "rbe/rbe_rows.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace {

namespace mq = saltrune::mqrbe;
using saltrune::MqttRbeHeader;

// Publisher object: service, pacing, HCP id, topic layout, class word, then
// the optional RTU filter (length in words at 26, pairs from 28).
constexpr size_t PUB_SERVICE = 0;
constexpr size_t PUB_PACING = 2;
constexpr size_t PUB_HCP_ID = 6;
constexpr size_t PUB_TOPIC = 22;
constexpr size_t PUB_CLASS = 24;
constexpr size_t PUB_FILTER_LEN = 26;
constexpr size_t PUB_FILTER = 28;
constexpr size_t PUB_FIXED = 26;
constexpr size_t FILTER_PAIR = 4;
constexpr uint32_t NUMBERED_SYSTEM = 999999;  // preset until the writer fills the system number

// Class word bits.
constexpr uint16_t CLASS_SECONDARY = 0x01;
constexpr uint16_t CLASS_EXPLICIT = 0x02;

// Topic-rule object: three rules, health echo, restart data, tag names,
// then the STATE host name when the object is longer than its fixed part.
constexpr size_t SUB_FIXED = 12;

constexpr const char* kTopicLayouts[] = {
    "RBE/HcpID/SaltruneName/ChanName/RtuName",
    "RBE/HcpID/SaltruneName/RtuName",
    "RBE/HcpID/SaltruneAddr/ChanNumb/RtuAddr",
    "RBE/HcpID/SaltruneAddr/RtuAddr",
};
constexpr const char* kTopicRules[] = {"Saltrune/#   (default)", "HCP_ID/Saltrune/#", "DISABLED"};
constexpr const char* kLegacyTagNames[] = {
    "NO",
    "YES",
    "GZIP File(s)",
    "YES and RBE only Registers w/Tagnames ",
    "GZIP File(s) and RBE only Registers w/Tagnames ",
};

// A report line, unless the report is abbreviated.
void vShow(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vShow(const char* fmt, ...) {
    if (S.AbbrOut == 1) return;
    va_list ap;
    va_start(ap, fmt);
    vcprintf(fmt, ap);
    va_end(ap);
}

// The body's opening: the pause mark and the header line.
void vOpen(UffObject& o) {
    o.bSkipPause = S.AbbrOut == 1;
    if (S.AbbrOut != 1) vReportHeader(o);
}

// n bytes of the object from off into dst; what lies past the object stays zero.
void vCopyAt(const UffObject& o, size_t off, void* dst, size_t n) {
    std::memset(dst, 0, n);
    if (off >= o.uSize) return;
    saltrune::ByteReader r = rObjectAt(o, off);
    r.bBytes(dst, std::min<size_t>(n, r.uLeft()));
}

std::string sTopicLayout(uint16_t v) {
    if (v < std::size(kTopicLayouts)) return kTopicLayouts[v];
    return "Unknown(" + std::to_string(v) + ")";
}

// ------------------------------------------------------------ publishers

struct PublisherObject {
    uint16_t wService = 0;
    uint32_t uPacing = 0;
    char acHcpId[16] = {};
    uint16_t wTopic = 0;
    uint16_t wClass = 0;
};

PublisherObject xReadPublisher(const UffObject& o) {
    if (o.uSize < PUB_FIXED)
        vReportError("\nERROR: @@%s@@ has %u of the %zu bytes of a publisher; the rest read as 0\n", o.shown, o.uSize,
                     PUB_FIXED);
    PublisherObject p;
    p.wService = u16At(o, PUB_SERVICE);
    p.uPacing = u32At(o, PUB_PACING);
    vCopyAt(o, PUB_HCP_ID, p.acHcpId, sizeof p.acHcpId);
    p.wTopic = u16At(o, PUB_TOPIC);
    p.wClass = u16At(o, PUB_CLASS);
    return p;
}

// The flags the front end sets: the class bit, the short echo and, with an
// explicit class, its number (mqpubpr takes two class bits, the others one).
uint32_t uFrontFlags(uint16_t cls, uint16_t classBits) {
    uint32_t f = cls & CLASS_SECONDARY;
    if (S.bOpt(OPT_SHORT_MQ_ECHO)) f |= mq::SHORT_ECHO;
    if (cls & CLASS_EXPLICIT) f |= mq::CLASS_GIVEN | (static_cast<uint32_t>(cls & classBits) << mq::CLASS_SHIFT);
    return f;
}

void vSetHeader(MqttRbeHeader& h, const PublisherObject& p, uint32_t flags) {
    h.uPacingMs = p.uPacing;
    h.uTopicType = p.wTopic;
    h.uFlags = flags;
    std::memcpy(h.acHcpId, p.acHcpId, sizeof h.acHcpId);
}

void vReportPublisher(const PublisherObject& p, const char* classCaption) {
    vShow("\n  Service     : %d via MSQIDs", p.wService);
    vShow("\n  RBE Pacing  : %u msec", p.uPacing);
    vShow("\n  HCP ID      : %s", std::string(p.acHcpId, strnlen(p.acHcpId, sizeof p.acHcpId)).c_str());
    vShow("\n  SubjectTopic: %s", sTopicLayout(p.wTopic).c_str());
    vShow("\n  DBM Class   : %s RBE for DBM (%d)", classCaption, p.wClass);
}

// The filter at offset 26: the pairs its length word covers, as many whole
// pairs as the object holds. The numbered publishers read the length
// unsigned, the others signed (a negative length covers nothing).
RtuFilter xReadFilter(const UffObject& o, bool bSignedLength) {
    RtuFilter f;
    f.wWords = u16At(o, PUB_FILTER_LEN);
    const long words = bSignedLength ? static_cast<int16_t>(f.wWords) : static_cast<long>(f.wWords);
    const size_t want = words > 0 ? static_cast<size_t>(words + 1) / 2 : 0;
    const size_t fit = o.uSize > PUB_FILTER ? (o.uSize - PUB_FILTER) / FILTER_PAIR : 0;
    const size_t use = std::min(want, fit);
    saltrune::ByteReader r = rObjectAt(o, PUB_FILTER);
    f.pairs.resize(use);
    for (RbeRtuPair& e : f.pairs) {
        e.wChannel = r.u16();
        e.wRtu = r.u16();
    }
    if (words < 0) {
        vReportError("\nERROR: @@%s@@ RTU filter of %ld words; no filter used\n", o.shown, words);
        f.wWords = 0;
    } else if (want > fit) {
        vReportError("\nERROR: @@%s@@ RTU filter of %ld words, %zu entries used\n", o.shown, words, use);
        f.wWords = static_cast<uint16_t>(2 * use);
    }
    return f;
}

void vReportFilterEntries(const RtuFilter& f) {
    for (const RbeRtuPair& e : f.pairs)
        vShow("\n  Enabling Chan/Rtu : %d / %d", static_cast<int16_t>(e.wChannel), static_cast<int16_t>(e.wRtu));
}

// Refuses an object for a record the model does not have.
void vIgnored(const UffObject& o, const char* why) {
    vReportError("\nERROR: @@%s@@ %s; object ignored\n", o.shown, why);
}

// ------------------------------------------------------------ topic rules

// The decimal number behind the keyword in the object's name; 0 without one.
long lNameNumber(const UffObject& o, size_t keywordLength) {
    const size_t n = strnlen(o.name, sizeof o.name);
    vNoteNameField(o.name, keywordLength);
    long v = 0;
    for (size_t i = keywordLength; i < n && o.name[i] >= '0' && o.name[i] <= '9'; ++i) v = v * 10 + (o.name[i] - '0');
    return v;
}

enum class RuleKind { Numbered, Extra, Legacy };

const char* sRule(int16_t v) { return v >= 0 && v < 3 ? kTopicRules[v] : "?? Unknown rule ??"; }

void vReportTopicRule(const UffObject& o, const RbeSubscriptionRecord& r, RuleKind kind) {
    if (kind == RuleKind::Numbered) vShow("\n\n  Index                : %d\n", r.lIndex);
    if (kind == RuleKind::Extra) vShow("\n\n  Index                : %d/\n", r.lIndex);
    if (kind == RuleKind::Legacy) vShow("\n\n  Legacy MqttPublisher Index : %d\n", r.lIndex);
    vShow("  'sys' Topic Rule[%d]  : sys/%s\n\r", r.iSysRule, sRule(r.iSysRule));
    vShow("  'cmd' Topic Rule[%d]  : cmd/%s\n\r", r.iCmdRule, sRule(r.iCmdRule));
    vShow("  'file' Topic Rule[%d] : file/%s\n\r", r.iFileRule, sRule(r.iFileRule));
    const char* echo = r.wHealthEcho == 0 ? "YES" : r.wHealthEcho == 2 ? "STATE/HOST" : "NO";
    vShow("  Use Health Echos     : %s (%d)\n\r", echo, r.wHealthEcho);
    if (kind != RuleKind::Legacy) {
        vShow("  RBE Data at Restart  : %s\n\r", r.wRestartData ? "ALL REGISTERS" : "Only Non-Zero registers");
        vShow("  Publish TagNames     : %s (%d)\n\r", r.wTagNames ? "YES" : "NO", r.wTagNames);
    } else {
        vShow("  RBE Data at Restart  : %s", (r.wRestartData & 0x03) ? "ALL REGISTERS" : "Only Non-Zero registers");
        vShow(" %s\n\r", (r.wRestartData & 0x08) ? " before RTU BIRTH" : " ");
        vShow("  Publish TagNames     : ");
        if (r.wTagNames < std::size(kLegacyTagNames))
            vShow("%s", kLegacyTagNames[r.wTagNames]);
        else
            vShow("?? Unknown value %d ??", r.wTagNames);
    }
    if (r.wTagNames & 0x02) vShow(" GZIP compressed");
    if (o.uSize > SUB_FIXED) vShow("\n\r  Host Name            : %s\n\r", r.sStateHost().c_str());
    if (kind == RuleKind::Legacy) vShow("\n\r");
}

// Fills record number rec of a table of topic-rule records and reports it;
// a number outside the table is refused.
void vTopicRule(UffObject& o, long rec, RuleKind kind, RbeModel::SubRecords& table, RbeModel::SubCounts& counts) {
    vOpen(o);
    if (rec < 0 || static_cast<size_t>(rec) >= table.size()) {
        vIgnored(o, ("names topic-rule record " + std::to_string(rec) + ", the records are 0 to " +
                     std::to_string(table.size() - 1))
                        .c_str());
        return;
    }
    if (o.uSize < SUB_FIXED)
        vReportError("\nERROR: @@%s@@ has %u of the %zu bytes of a topic rule; the rest read as 0\n", o.shown, o.uSize,
                     SUB_FIXED);
    ++counts[static_cast<size_t>(rec)];

    uint8_t buf[RbeSubscriptionRecord::SIZE] = {};
    saltrune::ByteWriter(buf, 4).u32(static_cast<uint32_t>(rec));
    vCopyAt(o, 0, buf + 4, RbeSubscriptionRecord::DATA_SIZE);
    RbeSubscriptionRecord& r = table[static_cast<size_t>(rec)];
    saltrune::ByteReader in(buf, sizeof buf);
    r.bRead(in);

    vReportTopicRule(o, r, kind);
}

}  // namespace

// ------------------------------------------------------------ bodies

void vBodyMqPubPr(UffObject& o) {
    vOpen(o);
    const PublisherObject p = xReadPublisher(o);
    vReportPublisher(p, p.wClass ? "Secondary" : "Primary");
    M.rbe.wNumMqttPublisher = 64;
    vSetHeader(M.rbe.xMqRbe, p, uFrontFlags(p.wClass, 0x03));

    std::optional<RtuFilter>& slot = M.rbe.puXRtuFilter[RbeModel::FILTER_PUBLISHER];
    if (o.uSize <= PUB_FIXED) {
        slot.reset();
        return;
    }
    slot = xReadFilter(o, true);
    vShow("\n  -- Filter Table[%d] --", static_cast<int16_t>(u16At(o, PUB_FILTER_LEN)) / 2);
    vReportFilterEntries(*slot);
}

void vBodyMqXPubPr2(UffObject& o) {
    vOpen(o);
    if (M.rbe.wNumMQttRbePr >= RbeModel::NUM_NUMBERED) {
        vIgnored(o, ("is numbered publisher " + std::to_string(M.rbe.wNumMQttRbePr + 1) + ", at most " +
                     std::to_string(RbeModel::NUM_NUMBERED) + " are held")
                        .c_str());
        return;
    }
    const PublisherObject p = xReadPublisher(o);
    vReportPublisher(p, (p.wClass & CLASS_SECONDARY) ? "Extra-Secondary" : "Extra-Primary");
    NumberedRbe& n = M.rbe.xMQttRbe[0];
    n.head.uSystemNumber = NUMBERED_SYSTEM;
    vSetHeader(n.head, p, uFrontFlags(p.wClass, CLASS_SECONDARY));
    vShow(" Class=0x%x", n.head.uFlags);

    n.filter = xReadFilter(o, false);
    vShow("\n  -- Filter Table[%d] --", u16At(o, PUB_FILTER_LEN) / 2);
    vReportFilterEntries(n.filter);
    ++M.rbe.wNumMQttRbePr;
}

void vBodyMqXPubPr(UffObject& o) {
    vOpen(o);
    const size_t r = M.rbe.wNumMqttPublisherX;
    if (r >= RbeModel::NUM_EXTRA) {
        vIgnored(o, ("is extra publisher " + std::to_string(r + 1) + ", at most " +
                     std::to_string(RbeModel::NUM_EXTRA) + " are held")
                        .c_str());
        return;
    }
    const PublisherObject p = xReadPublisher(o);
    vReportPublisher(p, (p.wClass & CLASS_SECONDARY) ? "Extra-Secondary" : "Extra-Primary");
    vSetHeader(M.rbe.xMqXRbe[r], p, uFrontFlags(p.wClass, CLASS_SECONDARY));

    std::optional<RtuFilter>& slot = M.rbe.puXRtuFilter[r];
    if (o.uSize > PUB_FIXED) {
        slot = xReadFilter(o, true);
        const int16_t len = static_cast<int16_t>(u16At(o, PUB_FILTER_LEN));
        vShow("\n  -- Filter Table[%d/%d] --", len, len / 2);
        vReportFilterEntries(*slot);
    } else {
        slot.reset();
    }
    ++M.rbe.wNumMqttPublisherX;
}

void vBodyXSubscribe2(UffObject& o) {
    // "mqsubscribe" (an alias row) arrives here too, with its record number in its name.
    static constexpr char kAlias[] = "mqsubscribe";
    const bool bAlias = std::strncmp(o.name, kAlias, sizeof kAlias - 1) == 0;
    const long rec = bAlias ? lNameNumber(o, sizeof kAlias - 1) : 0;
    vTopicRule(o, rec, RuleKind::Numbered, M.rbe.xTarsSub, M.rbe.wNumTarsSubs);
}

void vBodyXSubscribe(UffObject& o) {
    vTopicRule(o, lNameNumber(o, std::strlen("xsubscribe")), RuleKind::Extra, M.rbe.xXMQRbeSub, M.rbe.wNumRbeSubs);
}

void vBodySubscribe(UffObject& o) { vTopicRule(o, 2, RuleKind::Legacy, M.rbe.xXMQRbeSub, M.rbe.wNumRbeSubs); }

}  // namespace uff
