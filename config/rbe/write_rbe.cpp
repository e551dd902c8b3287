// The MQTT RBE publishers' files: MqttPublisher.1.cfg, MQttRbePr<n>.1.cfg and
// MqttPublisherX<n>.1.cfg, laid out by the record the publishers read. Each
// writer merges its topic-rule record and the option bits into the header
// it holds in the model, so running it again writes the same files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "rbe/rbe_model.hpp"
#include "rbe/rbe_writers.hpp"
#include "saltrune/files/mqtt_rbe_config.hpp"

namespace uff {

namespace {

namespace mq = saltrune::mqrbe;
using saltrune::MqttRbeConfig;
using saltrune::MqttRbeHeader;

// HCP_RTC_VIA_SYSCMD; the slave writers keep their own name for this index.

// Bits a topic-rule record decides afresh on every merge.
constexpr uint32_t kMergeClears = mq::SHORT_ECHO | mq::DELAY_UNTIL_ECHO | mq::NO_HEALTH_ECHO;

// The cast through uint16_t keeps a negative rule from being sign-extended to 32 bits, and the
// mask is applied before the shift so that higher bits of the rule cannot reach neighbouring
// flags.
uint32_t uRuleBits(int16_t rule, unsigned shift) {
    return (static_cast<uint32_t>(static_cast<uint16_t>(rule)) & mq::RULE_MASK) << shift;
}

// The header's flags with a topic-rule record merged in.
uint32_t uMergeRule(uint32_t flags, const RbeSubscriptionRecord& s) {
    // These are the bits taken away here. Everything below is ORed on top of what the header
    // already holds, so merging the same record a second time changes nothing.
    uint32_t f = flags & ~kMergeClears;
    f |= uRuleBits(s.iSysRule, mq::SYS_RULE_SHIFT) | uRuleBits(s.iCmdRule, mq::CMD_RULE_SHIFT) |
         uRuleBits(s.iFileRule, mq::FILE_RULE_SHIFT);
    // Any non-zero value turns the health echo off, and bit 1 adds the STATE topic on top: 1 sets
    // NO_HEALTH_ECHO alone, while 2 sets both NO_HEALTH_ECHO and FOLLOW_STATE.
    if (s.wHealthEcho) f |= mq::NO_HEALTH_ECHO;
    if (s.wHealthEcho & 0x02) f |= mq::FOLLOW_STATE;
    if (s.wRestartData & 0x01) f |= mq::ALL_DATA;
    if (s.wRestartData & 0x08) f |= mq::ALL_BEFORE_BIRTH;
    if (s.wTagNames) f |= mq::TAG_NAMES;
    if (s.wTagNames & 0x02) f |= mq::TAG_GZIP;
    // This bit comes from the option, not from the record. It was cleared above, so after a merge
    // the option alone decides it; a header with no matching record keeps the bit it was decoded
    // with.
    if (S.bOpt(OPT_DELAY_HLTHECHO)) f |= mq::DELAY_UNTIL_ECHO;
    return f;
}

// The option bits every header gets; bOwnTime by the writer's own rule.
uint32_t uOptionBits(bool bOwnTime) {
    uint32_t f = 0;
    if (S.bOpt(OPT_RETAIN_MQ_RBE)) f |= mq::RETAIN;
    if (S.bOpt(OPT_NO_HEALTH_ECHO)) f |= mq::NO_HEALTH_ECHO;
    if (S.bOpt(OPT_RBE_ALL_DATA)) f |= mq::ALL_DATA;
    if (bOwnTime) f |= mq::OWN_TIME;
    if (S.bOpt(OPT_HCP_RTC_VIA_SYSCMD)) f |= mq::SET_RTC;
    if (S.bOpt(OPT_OPC_RELAX_RBE)) f |= mq::OPC_RELAX;
    return f;
}

// Replaces whatever system number and name the header was decoded with. The assert guards the
// copy, which takes the whole name field including the bytes behind its terminator.
void vSetSystem(MqttRbeHeader& h) {
    h.uSystemNumber = M.sys.SaltruneSys.number;
    static_assert(sizeof h.acSystemName == sizeof M.sys.SaltruneSys.name);
    std::memcpy(h.acSystemName, M.sys.SaltruneSys.name, sizeof h.acSystemName);
}

// Marks the host as present even when its text is empty, so callers decide by the record's
// presence or index, not by the text.
void vSetStateHost(MqttRbeConfig& cfg, const RbeSubscriptionRecord& s) {
    static_assert(sizeof cfg.acStateHost == sizeof s.acStateHost);
    cfg.bStateHost = true;
    std::memcpy(cfg.acStateHost, s.acStateHost, sizeof cfg.acStateHost);
}

// The numbered publishers read their filters unsigned, so only they can
// name RTU addresses 32768 to 65535; the others read them signed.
enum class FilterWords { Signed, Unsigned };

// The word 40000 is 40000 when read unsigned and -25536 when read signed, so a signed filter
// naming it cannot match an RTU at address 40000.
int32_t lFilterWord(uint16_t w, FilterWords k) { return k == FilterWords::Signed ? static_cast<int16_t>(w) : w; }

// A missing filter, a zero length and, for signed readers, a length of 32768 or more all count as
// no filter, and every RTU that reports by exception is then published.
bool bFilterActive(const RtuFilter* f, FilterWords k) { return f && lFilterWord(f->wWords, k) > 0; }

// Only the RTU's channel is reduced to its low byte. An RTU on channel 258 matches a filter pair
// naming channel 2, and a pair naming a channel above 255 matches nothing.
bool bPairMatches(const RbeRtuPair& p, const RtuConfigNode& r, FilterWords k) {
    return lFilterWord(p.wChannel, k) == (r.lChannel & 0xFF) && lFilterWord(p.wRtu, k) == r.lAddress;
}

// The RTUs a publisher publishes, in list order: those that report by
// exception and, with a filter of at least one word, that the filter names.
std::vector<RbeRtuPair> vSelectRtus(const RtuFilter* f, FilterWords k, std::FILE* log) {
    // bFilter being true implies that f is not null, which is what lets the lambda dereference it.
    const bool bFilter = bFilterActive(f, k);
    auto selected = [&](const RtuConfigNode& r) {
        if (!r.uRbeEnable) return false;
        if (!bFilter) return true;
        return std::any_of(f->pairs.begin(), f->pairs.end(),
                           [&](const RbeRtuPair& p) { return bPairMatches(p, r, k); });
    };
    // The list is walked twice with the same test: first to count and log, then to fill a vector
    // reserved at that size. The test must give the same answer both times for the logged count to
    // hold.
    size_t count = 0;
    M.rtu.rtus.walk([&](const RtuConfigNode& r) {
        if (!selected(r)) return;
        ++count;
        if (bFilter) vLogTo(log, "MqttPublisher Enable %d/%d\n", static_cast<int>(r.lChannel), static_cast<int>(r.lAddress));
    });
    // The figure logged is a size in bytes, the number of RTUs times the size of one pair, not the
    // number of RTUs.
    vLogTo(log, "Count of RtuRBE=%d\n", static_cast<int>(count * RbeRtuPair::SIZE));
    std::vector<RbeRtuPair> out;
    out.reserve(count);
    M.rtu.rtus.walk([&](const RtuConfigNode& r) {
        if (!selected(r)) return;
        vLogTo(log, "Saving MqttPublisher %d/%d\n", static_cast<int>(r.lChannel), static_cast<int>(r.lAddress));
        out.push_back({static_cast<uint16_t>(r.lChannel), static_cast<uint16_t>(r.lAddress)});
    });
    return out;
}

// Writes the file into the stream its writer created and closes it.
void vFinish(std::FILE* fp, const std::string& path, const MqttRbeConfig& cfg) {
    // An empty result from vFile counts as a failed write, just like a short fwrite.
    const std::vector<uint8_t> bytes = cfg.vFile();
    const bool ok = !bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose stands first in the condition so that the stream is closed even when the write
    // failed, and so that an error while flushing is counted too.
    if (std::fclose(fp) != 0 || !ok) {
        vDbg("ERROR: short write of %s\n", path.c_str());
        ++g_iWriteFailures;
    }
}

// Extra publisher k (0 or 1): its header, filter slot and topic-rule record k.
void vWriteExtraFile(size_t k, const std::string& R, std::FILE* log) {
    const std::string path = R + "/" + saltrune::sMqttPublisherXFileName(static_cast<int>(k));
    std::FILE* fp = pOpenOut(path, "w+b");
    // Returning here leaves the header in the model untouched, since the merge has not started.
    if (!fp) return;
    MqttRbeHeader& h = M.rbe.xMqXRbe[k];
    vSetSystem(h);
    // The record whose index is the publisher's RBE class.
    const int32_t cls = static_cast<int32_t>(h.uFlags & mq::SECONDARY_CLASS);
    // Both extra records are candidates, not just record k, and the first one in use whose index
    // equals the class wins. The class was taken before the loop, so a merge cannot alter what is
    // being searched for.
    for (size_t s = 0; s < RbeModel::NUM_EXTRA; ++s) {
        if (!M.rbe.wNumRbeSubs[s]) continue;
        const RbeSubscriptionRecord& sub = M.rbe.xXMQRbeSub[s];
        // Logged for the first publisher only.
        if (k == 0)
            vLogTo(log, "WriteExtra[%d]Rbe wNumSub[2] Instnce=%d vs %d\n", static_cast<int>(s), sub.lIndex,
                   static_cast<int>(cls));
        if (sub.lIndex == cls) {
            h.uFlags = uMergeRule(h.uFlags, sub);
            break;
        }
    }
    // The options go in after the merge, because the merge clears NO_HEALTH_ECHO and would drop
    // the option's bit. The second extra publisher gets its own time in any case, the first one
    // only when an NTP count is present.
    h.uFlags |= uOptionBits(k == 1 || M.wNumNtps != 0);

    MqttRbeConfig cfg;
    cfg.head = h;
    const std::optional<RtuFilter>& f = M.rbe.puXRtuFilter[k];
    cfg.rtus = vSelectRtus(f ? &*f : nullptr, FilterWords::Signed, log);
    if (M.rbe.wNumRbeSubs[k]) vSetStateHost(cfg, M.rbe.xXMQRbeSub[k]);
    vFinish(fp, path, cfg);
}

}  // namespace

void vWriteMqttPublisher(const std::string& R, std::FILE* log) {
    const std::string path = R + "/" + saltrune::MQTT_PUBLISHER_FILE_NAME;
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    RbeModel& rbe = M.rbe;
    MqttRbeHeader& h = rbe.xMqRbe;
    vSetSystem(h);
    const RbeSubscriptionRecord& sub = rbe.xXMQRbeSub[2];
    const bool bSub = rbe.wNumRbeSubs[2] != 0;
    if (bSub) {
        vLogTo(log, "WriteMqRbe wNumSub[2] Instnce=%d vs 2\n", sub.lIndex);
        // Record 2 belongs to this publisher only if its stored index is also 2; otherwise neither
        // its rules nor its state host are used.
        if (sub.lIndex == 2) h.uFlags = uMergeRule(h.uFlags, sub);
    } else {
        vLogTo(log, "WriteMqRbe wNumSub[2] is zero\n");
    }
    // An extra publisher is enough to give this one its own time, even without NTP.
    h.uFlags |= uOptionBits(M.wNumNtps != 0 || rbe.wNumMqttPublisherX != 0);

    std::optional<RtuFilter>& f = rbe.puXRtuFilter[RbeModel::FILTER_PUBLISHER];
    // f is a reference into the model, so the empty filter is removed there and later readers of
    // the slot find none.
    if (f && f->wWords == 0) f.reset();
    MqttRbeConfig cfg;
    cfg.head = h;
    cfg.rtus = vSelectRtus(f ? &*f : nullptr, FilterWords::Signed, log);
    if (bSub) {
        if (sub.lIndex == 2) {
            vSetStateHost(cfg, sub);
            vLogTo(log, "MQSubscr %d is writing StateGroup<%s>\n", sub.lIndex, sub.sStateHost().c_str());
        } else {
            vLogTo(log, "MQSubscr %d not writing StateGroup<%s>\n", sub.lIndex, sub.sStateHost().c_str());
        }
    }
    vFinish(fp, path, cfg);
}

void vWriteMQttRbePr(const std::string& R, std::FILE* log) {
    RbeModel& rbe = M.rbe;
    // The count may be larger than the array, so it is cut to the four slots that exist.
    const size_t n = std::min<size_t>(rbe.wNumMQttRbePr, RbeModel::NUM_NUMBERED);
    for (size_t i = 0; i < n; ++i) {
        const int inst = static_cast<int>(i);
        const RbeSubscriptionRecord& sub = rbe.xTarsSub[i];
        vLogTo(log, "\n\nvWriteMQttRbePr(%d/%d)\n", inst, sub.lIndex);
        const std::string path = R + "/" + saltrune::sMqttRbePrFileName(inst);
        std::FILE* fp = pOpenOut(path, "w+b");
        // One file that cannot be opened does not stop the remaining publishers from being
        // written.
        if (!fp) continue;
        NumberedRbe& pub = rbe.xMQttRbe[i];
        MqttRbeHeader& h = pub.head;
        vSetSystem(h);
        vLogTo(log, "DbmClass=0x%x/0x%x LstCnt=%d\n", h.uFlags, h.uFlags & ~kMergeClears, pub.filter.wWords);
        vLogTo(log, "WriteMqttRbe wNumSub[2] Instnce=%d vs %d\n", sub.lIndex, inst);
        if (sub.lIndex == inst) h.uFlags = uMergeRule(h.uFlags, sub);
        h.uFlags |= uOptionBits(M.wNumNtps != 0);

        MqttRbeConfig cfg;
        cfg.head = h;
        // The filter is held by value, so its address is never null; a length of 0 is what says
        // there is none.
        cfg.rtus = vSelectRtus(&pub.filter, FilterWords::Unsigned, log);
        if (rbe.wNumTarsSubs[i]) vSetStateHost(cfg, sub);
        vFinish(fp, path, cfg);
    }
}

void vWriteMqExtraRbePr(const std::string& R, std::FILE* log) {
    RbeModel& rbe = M.rbe;
    for (size_t k = 0; k < RbeModel::NUM_EXTRA; ++k)
        if (rbe.puXRtuFilter[k] && rbe.puXRtuFilter[k]->wWords == 0) rbe.puXRtuFilter[k].reset();
    vWriteExtraFile(0, R, log);
    // A count above 2 still gives two files, as the model has no further slots.
    if (rbe.wNumMqttPublisherX >= 2) vWriteExtraFile(1, R, log);
}

// The counts are checked because the headers exist in the model even when no object filled them.
std::string sRbeGroup(RbeHeaderOf which) {
    const RbeModel& rbe = M.rbe;
    switch (which) {
        case RbeHeaderOf::Publisher:
            return rbe.wNumMqttPublisher ? rbe.xMqRbe.sHcpId() : std::string();
        case RbeHeaderOf::Numbered0:
            return rbe.wNumMQttRbePr ? rbe.xMQttRbe[0].head.sHcpId() : std::string();
        case RbeHeaderOf::Extra0:
            return rbe.wNumMqttPublisherX >= 1 ? rbe.xMqXRbe[0].sHcpId() : std::string();
        case RbeHeaderOf::Extra1:
            return rbe.wNumMqttPublisherX >= 2 ? rbe.xMqXRbe[1].sHcpId() : std::string();
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

}  // namespace uff
