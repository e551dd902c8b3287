// A channel's point-database configuration (the node records of DBM.1.cfg)
// and its tag files (TagsRRRRR.1.cfg and the big-endian .pub companion).
#include "database/write_dbm.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "database/link_db.hpp"
#include "front/report.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "build/writers.hpp"

namespace uff {

namespace dbm = saltrune::dbm;

namespace {

constexpr uint32_t NO_RBE = 1u << 31;
constexpr uint32_t TAG_ADDR_TEXT_MASK = 0x3FFFFu;  // the address the text file shows
constexpr uint32_t TAG_ADDR_MASK = 0x7FFFFu;
constexpr uint32_t TAG_GROUP_MAX = 127;

static_assert(sizeof(InitValueEntry::abText) == dbm::DBM_INIT_TEXT_BYTES);

// The 32-byte initial-value text as a C string.
std::string sInitText(const InitValueEntry& e) {
    const char* p = reinterpret_cast<const char*>(e.abText.data());
    return std::string(p, strnlen(p, e.abText.size()));
}

// RBE classes 0 and 1: every record but the no-RBE ones of an RTU that
// reports by exception; otherwise only event queues.
uint32_t uRbeBits(const RtuConfigNode& rtu, uint32_t type) {
    const bool on = rtu.uRbeEnable ? !(type & NO_RBE) : type == dbm::PT_EVENTS;
    return on ? (dbm::DESC_RBE0_ENABLE | dbm::DESC_RBE1_ENABLE) : 0;
}

// The record's initial word; string texts and 64-bit values go into the
// initial-data block, one per point, and the word gives their bytes per point.
uint32_t uInitialWord(const RtdbFieldRecord& rec, dbm::DbmConfigWriter& w, uint32_t& uBlock, std::FILE* log) {
    if (!rec.pInit) return 0;
    const std::string text = sInitText(*rec.pInit);
    const char* s = text.c_str();
    const uint32_t type = rec.uType & dbm::DESC_TYPE_MASK;
    switch (type) {
        case dbm::PT_BOOLEAN:
            return std::strtoll(s, nullptr, 10) != 0 ? 1 : 0;
        case dbm::PT_SINT8:
        case dbm::PT_UINT8:
        case dbm::PT_SINT16:
        case dbm::PT_UINT16:
        case dbm::PT_SINT32:
        case dbm::PT_UINT32:
            return static_cast<uint32_t>(std::strtoll(s, nullptr, 10));
        case dbm::PT_REAL32: {
            const float f = std::strtof(s, nullptr);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            return u;
        }
        case dbm::PT_STRING32:
        case dbm::PT_STRING256:
            for (uint32_t k = 0; k < rec.uCount; ++k) w.vInitialData(rec.pInit->abText.data(), dbm::DBM_INIT_TEXT_BYTES);
            uBlock += dbm::DBM_INIT_TEXT_BYTES * rec.uCount;
            return dbm::DBM_INIT_TEXT_BYTES;
        case dbm::PT_REAL64:
        case dbm::PT_LONG64:
        case dbm::PT_ULONG64: {
            uint64_t v;
            if (type == dbm::PT_REAL64) {
                const double d = std::strtod(s, nullptr);
                std::memcpy(&v, &d, 8);
            } else if (type == dbm::PT_LONG64) {
                v = static_cast<uint64_t>(std::strtoll(s, nullptr, 10));
            } else {
                v = std::strtoull(s, nullptr, 10);
            }
            for (uint32_t k = 0; k < rec.uCount; ++k) w.vInitial64(v);
            uBlock += dbm::DBM_INIT_64_BYTES * rec.uCount;
            return dbm::DBM_INIT_64_BYTES;
        }
        default:
            vLogTo(log, "---> UNKNOWN PreInit Data @%05d type-%d for %s\n", static_cast<int>(rec.uAddress),
                 static_cast<int>(rec.uType), s);
            return 0;
    }
}

// Published form of a tag name: '.' becomes '/', and so does the underscore
// that opens an array index at the end of the name or before a '.'.
std::string sPublished(const std::string& name) {
    std::string out(name.size(), '\0');
    const char* src = name.c_str();
    for (size_t i = 0; i < name.size();) {
        if (src[i] == '_' && std::isdigit(static_cast<unsigned char>(src[i + 1]))) {
            i += static_cast<size_t>(wFinishArray(src + i, &out[i]));
        } else {
            out[i] = src[i] == '.' ? '/' : src[i];
            ++i;
        }
    }
    return out;
}

void vPutBe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

struct TagPlan {
    TagNode* pTag = nullptr;
    int32_t lRtu = 0;
};

// Brackets of the name become underscores in the model itself; returns the name.
const std::string& sCleanName(TagRecord& r) {
    for (char& c : r.sName)
        if (c == '[' || c == ']') c = '_';
    return r.sName;
}

void vWriteTagText(const TagPlan& p, const std::string& dir) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/Tags%05d.1.cfg", dir.c_str(), p.lRtu);
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    for (TagRecord& r : p.pTag->records) {
        const uint32_t word = r.uWord;
        const std::string& name = sCleanName(r);
        std::fprintf(fp, "%05d,%s,%d\n", static_cast<int>(word & TAG_ADDR_TEXT_MASK), name.c_str(),
                     static_cast<int>((word >> 26) & 31));
    }
    std::fclose(fp);
}

void vWriteTagPub(const TagPlan& p, const std::string& dir) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/Tags%05d.1.pub", dir.c_str(), p.lRtu);
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    std::vector<TagRecord>& recs = p.pTag->records;
    const uint32_t n = static_cast<uint32_t>(recs.size());
    std::vector<uint8_t> b;
    vPutBe32(b, n);
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i + 1;
        while (j < n && j - i < TAG_GROUP_MAX && recs[j].uWord == recs[j - 1].uWord + 1) ++j;
        const uint32_t w0 = recs[i].uWord;
        vPutBe32(b, (((w0 & TAG_ADDR_MASK) % 100000) << 12) | (((w0 >> 26) & 31) << 7) | (j - i));
        for (uint32_t k = i; k < j; ++k) {
            const std::string name = sPublished(sCleanName(recs[k]));
            b.insert(b.end(), name.begin(), name.end());
            b.push_back(0);
        }
        i = j;
    }
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
}

}  // namespace

int wFinishArray(const char* src, char* dst) {
    int k = 1;
    while (std::isdigit(static_cast<unsigned char>(src[k]))) ++k;
    const bool bIndex = k > 1 && src[k] == '_' && (src[k + 1] == '\0' || src[k + 1] == '.');
    dst[0] = bIndex ? '/' : '_';
    for (int j = 1; j < k; ++j) dst[j] = src[j];
    if (src[k] == '\0') return k;
    dst[k] = src[k] == '.' ? '/' : src[k];
    return k + 1;
}

void vWriteChannelTags(int channel, const std::string& dir, std::FILE* log) {
    std::vector<TagPlan> plans;
    std::set<int32_t> used;
    int i = 0;
    for (TagNode& tNode : M.db.tags) {
        TagNode* t = &tNode;
        const int index = i++;
        vLogTo(log, "search TagChan=%d\n", t->lChannel);
        if (t->lChannel != channel) continue;
        vLogTo(log, "Found Channel i=%d, uTagNameLen=%d/%d\n", index, M.db.uTagNameLength, static_cast<int>(t->uBytes));
        const RtuConfigNode* rtu = nullptr;
        for (const RtuConfigNode& uNode : M.rtu.rtus) {
            const RtuConfigNode* u = &uNode;
            if ((u->lChannel & 0xFF) == t->lChannel && u->lCircuit == t->lCircuit && u->lInstance == t->lInstance) {
                rtu = u;
                break;
            }
        }
        // Without its own RTU a tag object would land in another RTU's files.
        if (!rtu) {
            vReportError("ERROR: Tags %02d%02d%04d belong to no RTU, no tag files written\n", t->lChannel,
                         t->lCircuit, t->lInstance);
            continue;
        }
        if (!used.insert(rtu->lAddress).second) {
            vReportError("ERROR: Tags %02d%02d%04d name RTU %d again, its tag files are not written\n", t->lChannel,
                         t->lCircuit, t->lInstance, rtu->lAddress);
            continue;
        }
        plans.push_back({t, rtu->lAddress});
        vWriteTagText(plans.back(), dir);
    }
    for (const TagPlan& p : plans) vWriteTagPub(p, dir);
}

bool bWriteDbmNode(std::FILE* fp, RtuConfigNode& rtu, std::FILE* log) {
    if (!fp) return false;
    if (rtu.wRecordCount && !rtu.pRecords) {
        vReportError("ERROR: Rtu %d announces %d database records and holds none, no DBM node written\n",
                     rtu.lAddress, rtu.wRecordCount);
        return false;
    }
    // Bit 30 (cross-references) is never written by the compiler.
    const uint32_t opts = (rtu.uDbndOption | rtu.uInitOption) & (dbm::DBM_OPT_DEADBANDS | dbm::DBM_OPT_INITIAL);
    dbm::DbmConfigWriter w;
    w.vBeginNode(static_cast<uint16_t>(rtu.lAddress), opts);
    uint32_t uBlock = 0, uPoints = 0;
    for (uint16_t k = 0; k < rtu.wRecordCount; ++k) {
        const RtdbFieldRecord& rec = rtu.pRecords[k];
        dbm::DbmCfgRecord c;
        c.uDescriptor = ((rec.uType & 0xFF) & ~dbm::DESC_QUALITY) | uRbeBits(rtu, rec.uType) |
                        ((rec.uAddress & dbm::DESC_ADDR_MASK) << dbm::DESC_ADDR_SHIFT);
        c.uCount = rec.uCount;
        c.uDeadband = rec.uDeadband;
        if (opts & dbm::DBM_OPT_INITIAL) c.uInitial = uInitialWord(rec, w, uBlock, log);
        uPoints += c.uPoints();
        w.vRecord(c);
    }
    // The point database refuses a node whose count word disagrees with its
    // records, so the records decide.
    if (uPoints != (rtu.uPointCount & dbm::DBM_COUNT_MASK))
        vLogTo(log, "WARNING: Rtu %d counts %u points, its records hold %u\n", rtu.lAddress,
             rtu.uPointCount & dbm::DBM_COUNT_MASK, uPoints);
    rtu.uStringBytes = uBlock;
    const std::vector<uint8_t> file = w.aBytes();
    // The writer lays out a whole file; the node is what follows its
    // header and node count.
    constexpr size_t HEAD = ModuleConfigHeader::SIZE + 4;
    const size_t n = file.size() - HEAD;
    return std::fwrite(file.data() + HEAD, 1, n, fp) == n;
}

}  // namespace uff
