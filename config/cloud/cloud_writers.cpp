// The Sparkplug and store-and-forward files, and the RTU lists every file
// of the family carries.
#include "cloud/cloud_writers.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "build/writers.hpp"
#include "cloud/rtu_list.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/sparkplug_config.hpp"
#include "saltrune/files/store_forward_config.hpp"

namespace uff {

// The value of words picks the branch and nothing more; the pairs come from white. A non-zero
// count with an empty list therefore gives an empty result, not the RTUs that report by exception.
std::vector<RbeRtuPair> vRtuList(uint16_t words, const std::vector<RbeRtuPair>& white, RtuListRule rule) {
    std::vector<RbeRtuPair> out;
    if (words) {
        for (const RbeRtuPair& p : white) {
            // The same 16 bits can name different RTUs: 0xFFFF is compared as -1 under a signed
            // rule and as 65535 under an unsigned one.
            const int32_t ch = rule.bSigned ? static_cast<int16_t>(p.wChannel) : int32_t{p.wChannel};
            const int32_t rtu = rule.bSigned ? static_cast<int16_t>(p.wRtu) : int32_t{p.wRtu};
            for (const RtuConfigNode& r : M.rtu.rtus) {
                if (r.lChannel != ch || r.lAddress != rtu) continue;
                if (!rule.bNeedRbe || r.uRbeEnable) out.push_back(p);
                // The search ends at the first RTU with this channel and address even if it was
                // refused for its RBE flag, so a later duplicate can neither rescue the pair nor
                // add it twice.
                break;
            }
        }
    } else {
        for (const RtuConfigNode& r : M.rtu.rtus)
            if (r.uRbeEnable)
                out.push_back({static_cast<uint16_t>(r.lChannel), static_cast<uint16_t>(r.lAddress)});
    }
    // The cut comes after the selection, so dropped pairs use up no places; the first MAX_PAIRS
    // matches stay.
    if (out.size() > RbeRtuPair::MAX_PAIRS) out.resize(RbeRtuPair::MAX_PAIRS);
    return out;
}

void vWriteSparkB(const std::string& dir, std::FILE* log) {
    SparkplugEzConfig cfg;
    cfg.rec = M.cloud.xSparkB;
    int err = 0;
    if (!bWriteSecretFile(dir + "/SparkplugBEz.1.cfg", cfg.vFile(), &err) && err) {
        vLogTo(log, "\nERROR: Sparkplug-B_EZ with Chan=%d, Rtu=%d: %s\n", cfg.rec.wChannel, cfg.rec.wRtu,
               std::strerror(err));
        return;
    }
    vLogTo(log, "\nSparkplug-B_EZ with Chan=%d, Rtu=%d\n", cfg.rec.wChannel, cfg.rec.wRtu);
}

void vWriteSparkRBE(const std::string& dir, std::FILE* log) {
    CloudModel& c = M.cloud;
    SparkplugRbeConfig cfg;
    cfg.rec = c.xSparkRBE;
    // Listed RTUs need not report by exception: the bridge publishes what it is told.
    cfg.rtus = vRtuList(c.wSparkRbeWords, c.sparkRbeRtus, {false, false});
    if (c.lSparkRbeUrlBytes >= 1) cfg.brokers = c.sparkRbeUrls;
    const std::vector<uint8_t> bytes = cfg.vFile();
    int err = 0;
    // Two words make a pair, so 6 words are logged as 3. This is the configured count, not the
    // size of cfg.rtus, which vRtuList may have shortened or, for zero words, filled from the
    // model.
    const unsigned pairs = c.wSparkRbeWords / 2u;
    if (!bWriteSecretFile(dir + "/SparkplugPublisher0.1.cfg", bytes, &err) && err) {
        vLogTo(log, "\nERROR: SparkplugRBE with %u Num RTUs: %s\n", pairs, std::strerror(err));
        return;
    }
    vLogTo(log, "\nSparkplugRBE with %u RTUs\n", pairs);
    // Checked after the write: a configuration without brokers still gets its file, and the log
    // carries this line as well.
    if (cfg.brokers.empty()) vLogTo(log, "\nERROR: NO URLS found for SparkplugRBE\n");
}

void vWriteStoreForward(const std::string& dir, std::FILE* log) {
    CloudModel& c = M.cloud;
    StoreForwardConfig cfg;
    cfg.rec = c.xSNF;
    // The test matters because fflush on a null pointer would flush every open output stream of
    // the program.
    if (log) std::fflush(log);
    // The record's place in the UFF image stands for its address: the log stays the same from run to run.
    vLogTo(log, "pSNF=%p k=%d\n", reinterpret_cast<const void*>(uintptr_t{c.uSnfOffset}),
           static_cast<int>(StoreForwardRecord::SIZE + 2));
    vLogTo(log, "StoreNForward size=%d bytes\n", static_cast<int>(StoreForwardRecord::SIZE + 2));
    if (!c.wSnfWhiteWords) vLogTo(log, "SNF ALL RTUS with RBE FLAG\n");
    // Here a listed RTU must also have its RBE flag set, unlike in vWriteSparkRBE, which passes
    // false for that rule.
    cfg.rtus = vRtuList(c.wSnfWhiteWords, c.snfWhiteList, {false, true});
    bWriteBinaryFile(dir + "/StoreAndForward0.1.cfg", cfg.vFile());
}

}  // namespace uff
