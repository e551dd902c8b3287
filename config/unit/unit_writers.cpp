// WebPoster.1.cfg and RbeRefresher.1.cfg, from the unit family's records.
#include "unit/unit_writers.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "build/writers.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/rbe_refresher_config.hpp"
#include "saltrune/files/web_poster_config.hpp"

namespace uff {

namespace {

using saltrune::RefreshRecord;

constexpr uint16_t TS_TYPE_16BIT = 4;       // PointDataType of a 16-bit time stamp
constexpr uint32_t TS_LOW_ADDRESS = 1000;   // below it the RTU's task refreshes
constexpr uint8_t TS_FORMAT_BITS = 0x07;

// Matches on the low byte of the RTU's channel, so 0x0103 looks for channel 3. The first match in
// list order wins; null when there is none.
const MasterNode* pMasterOf(const RtuConfigNode& r) {
    const int32_t ch = r.lChannel & 0xFF;
    for (const MasterNode& m : M.chan.masters)
        if (m.lChannel == ch) return &m;
    return nullptr;
}

// The RTU's records: one per time-stamp entry, or one without a time write.
void vRtuRecords(const RtuConfigNode& r, int32_t lPeriod, std::vector<RefreshRecord>& out, std::FILE* log) {
    // Holds what the RTU's records share. Each time-stamp entry starts from a fresh copy, so flags
    // set for one don't carry over to the next.
    RefreshRecord base;
    base.wChannel = static_cast<uint16_t>(r.lChannel & 0xFF);
    base.wRtu = static_cast<uint16_t>(r.lAddress);

    const MasterNode* m = pMasterOf(r);
    // Without a master there is no scan or sequence to choose the period by, so this RTU is left
    // out and the caller goes on with the next.
    if (!m) {
        vLogTo(log, "RbeRefresher: RTU %d on Chan %d has no master, not refreshed\n", static_cast<int>(r.lAddress),
               static_cast<int>(base.wChannel));
        return;
    }
    // The entries the matching pass gave the RTU are whole ones; a table
    // length that is not a multiple of 9 has lost only its broken tail.
    const int16_t tsBytes = static_cast<int16_t>(r.uTsBytes & 0xFFFF);
    // With two 9-byte entries, 18 bytes pass and 20 are logged; the records come from the entries
    // either way. A length with bit 15 set reads as negative and is not logged.
    if (tsBytes > 0 && static_cast<size_t>(tsBytes) != r.ts.size() * TimeStampEntry::SIZE)
        vLogTo(log, "RbeRefresher: RTU %d time-stamp table of %d bytes, %zu entries used\n",
               static_cast<int>(r.lAddress), static_cast<int>(tsBytes), r.ts.size());

    // A master with both scan and sequence data is treated as scanned; one with neither adds no
    // record.
    if (m->uScanBytes) {
        base.lPeriod = lPeriod;
        if (r.ts.empty()) {
            out.push_back(base);
            return;
        }
        for (const TimeStampEntry& e : r.ts) {
            RefreshRecord rec = base;
            rec.uTimeAddress = e.uAddress;
            rec.wTimeFormat = e.bFormat & TS_FORMAT_BITS;
            if (e.wType == TS_TYPE_16BIT) rec.wTimeFormat |= saltrune::REFRESH_TIME_SPLIT;
            // Address 999 gets the flag, 1000 does not.
            if (e.uAddress < TS_LOW_ADDRESS) rec.wTimeFormat |= saltrune::REFRESH_VIA_RTU;
            out.push_back(rec);
        }
    } else if (m->uSeqBytes) {
        // A poll sequence runs slower than its period: one second more.
        base.lPeriod = lPeriod + 1;
        // A period of 10 is stored as 11, with or without time stamps.
        if (r.ts.empty()) {
            out.push_back(base);
            return;
        }
        for (const TimeStampEntry& e : r.ts) {
            RefreshRecord rec = base;
            rec.uTimeAddress = e.uAddress;
            rec.wTimeFormat = e.bFormat;
            if (e.wType != TS_TYPE_16BIT) rec.wTimeFormat |= saltrune::REFRESH_TIME_SPLIT;
            if (e.uAddress < TS_LOW_ADDRESS) rec.wTimeFormat |= saltrune::REFRESH_VIA_RTU;
            out.push_back(rec);
        }
    }
}

}  // namespace

void vWriteWebPoster(const std::string& dir, std::FILE* log) {
    const WebPosterRecord& x = M.unit.xWebPoster;
    saltrune::WebPosterConfig cfg;
    cfg.uFlags = static_cast<uint32_t>(x.lFlags);
    cfg.uTimeoutMs = static_cast<uint32_t>(x.lTimeout);
    // A copy, so cutting the list below leaves the model's URLs whole.
    cfg.urls = x.urls;
    if (cfg.urls.size() > saltrune::WebPosterConfig::MAX_URLS) {
        vLogBoth(log, "ERROR: WebPoster: %zu URLs, the first %zu written\n", cfg.urls.size(),
                 saltrune::WebPosterConfig::MAX_URLS);
        cfg.urls.resize(saltrune::WebPosterConfig::MAX_URLS);
    }
    vLogTo(log, "\nWebPoster: flags 0x%x, %zu URLs\n", cfg.uFlags, cfg.urls.size());
    bWriteBinaryFile(dir + "/" + saltrune::WEB_POSTER_FILE_NAME, cfg.vFile());
}

// Collects records for the enabled RTUs, either all of them in RTU list order or in the order of
// the listed pairs, and writes them as one file. A count of 0 still writes a file, with no
// records.
void vWriteRbeRefresher(const std::string& dir, std::FILE* log) {
    // Only the first refresh object has a file.
    const RefreshDumpNode* d = M.unit.pHeadDump.head();
    if (!d) return;
    vLogTo(log, "\nRbeRefresher in %s: RTU list %d\n", dir.c_str(), static_cast<int>(d->lCount));

    std::vector<RefreshRecord> recs;
    if (d->lCount < 0) {
        for (const RtuConfigNode& r : M.rtu.rtus)
            if (r.uRbeEnable) vRtuRecords(r, d->lPeriod, recs, log);
    } else {
        // The pairs the list holds, never more than the count names.
        const size_t n = std::min(static_cast<size_t>(d->lCount), M.unit.pPushList.size());
        // The count is the first refresh object's, the pairs are those of the last object with a
        // non-zero count, so the sizes can differ: a count of 5 with 3 pairs visits 3.
        for (size_t i = 0; i < n; ++i) {
            // A pair listed twice adds its RTU's records twice; one that matches no enabled RTU
            // adds nothing.
            const RefreshPair& p = M.unit.pPushList[i];
            for (const RtuConfigNode& r : M.rtu.rtus)
                if (r.lChannel == p.wChannel && r.lAddress == p.wRtu && r.uRbeEnable)
                    vRtuRecords(r, d->lPeriod, recs, log);
        }
    }

    saltrune::RefreshConfig cfg;
    cfg.uSelect = saltrune::uRefreshSelector(d->lFlagSet);
    // The limit counts records, not RTUs, so the cut can fall between the time-stamp entries of
    // one RTU. The message reports the full size and so has to precede the cut.
    if (recs.size() > saltrune::RefreshConfig::MAX_RECORDS) {
        vLogBoth(log, "ERROR: RbeRefresher: %zu records, the first %zu written\n", recs.size(),
                 saltrune::RefreshConfig::MAX_RECORDS);
        recs.resize(saltrune::RefreshConfig::MAX_RECORDS);
    }
    cfg.records = std::move(recs);
    vLogTo(log, "RbeRefresher(%d) 0x%x\n", static_cast<int>(d->lNumber), cfg.uWord());
    bWriteBinaryFile(dir + "/" + saltrune::RBE_REFRESHER_FILE_NAME, cfg.vFile());
}

}  // namespace uff
