// Everything of one channel: tag lists, the channel record, the point-database
// configuration, the channel's Launch.conf, the RTU files and the scan table.
#include <cstring>
#include <vector>

#include "saltrune/config_header.hpp"
#include "saltrune/module_files.hpp"
#include "saltrune/wire.hpp"
#include "write_launch.hpp"
#include "writers.hpp"

namespace uff {

namespace {

// The channel directory's parent: the output root R.
std::string sParentDir(const std::string& dir) {
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    const size_t slash = d.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return d.substr(0, slash);
}

// Tag lists of the channel (TagsRRRRR.1.cfg and .pub, each tag object's
// "search TagChan" line first). The model holds no tag objects yet, so there
// is nothing to walk; the tag list plugs in here.
void vWriteChannelTags(const MasterNode& node, const std::string& dir, std::FILE* log) {
    (void)node, (void)dir, (void)log;
}

void vWriteChannelRecord(const MasterNode& node, const std::string& dir) {
    char path[512];
    std::snprintf(path, sizeof path, saltrune::CHANNEL_FILE_FORMAT, sParentDir(dir).c_str(), node.lChannel);
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    uint8_t b[ModuleConfigHeader::SIZE + saltrune::CHANNEL_NAME_SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    ModuleConfigHeader{1, 1}.bWrite(w);
    static_assert(sizeof node.acName == saltrune::CHANNEL_NAME_SIZE);
    w.bBytes(node.acName, sizeof node.acName);  // as stored
    std::fwrite(b, 1, w.uPos(), fp);
    std::fclose(fp);
}

// The RTUs of the channel, in RTU list order: each RTU's file, its master's
// launch record the first time the channel needs that program (through
// vWriteMasterLaunchRecord and flags), and its node record in DBM.1.cfg.
// Returns the number of node records written. RTU nodes do not decode into
// the model yet, so there is nothing to walk; the RTU writers plug in here.
unsigned uWriteChannelRtus(MasterNode& node, const std::string& dir, std::FILE* launch, std::FILE* dbm, uint8_t* flags,
                           std::FILE* log) {
    (void)node, (void)dir, (void)launch, (void)dbm, (void)flags, (void)log;
    return 0;
}

// SCAN.1.cfg and the channel's ownership commands; written by the scan-table
// writer once the channel's scan records are laid out.
void vWriteChannelScan(MasterNode& node, const std::string& dir, std::FILE* log) {
    (void)node, (void)dir, (void)log;
}

void vPutU32(std::FILE* fp, uint32_t v) {
    uint8_t b[4];
    saltrune::ByteWriter w(b, sizeof b);
    w.u32(v);
    std::fwrite(b, 1, sizeof b, fp);
}

}  // namespace

void vWriteMasters(MasterNode* node, const std::string& dir, std::FILE* log) {
    if (!node) return;
    const int channel = node->lChannel;
    std::vector<uint8_t> flags(MASTER_FLAG_SLOTS, 0);

    vWriteChannelTags(*node, dir, log);
    vWriteChannelRecord(*node, dir);

    std::FILE* dbm = pOpenOut(dir + "/DBM.1.cfg", "w");
    if (dbm) {
        vWriteVersionInfo(dbm, 1, 1);
        vPutU32(dbm, 0);  // node count, set once the node records are out
    }

    std::FILE* launch = pOpenOut(dir + "/Launch.conf", "w");
    if (launch) {
        vWriteChannelLaunchHeader(launch, channel);
        vWriteChannelDbmRecord(launch, channel);
    }

    const unsigned uNodes = uWriteChannelRtus(*node, dir, launch, dbm, flags.data(), log);

    if (launch) {
        vWriteChannelScanRecord(launch, channel);
        std::fclose(launch);
    }
    if (dbm) {
        // The count must equal the node records that follow, so an RTU without
        // a node record (unknown protocol) is not counted.
        if (uNodes) {
            std::fseek(dbm, static_cast<long>(ModuleConfigHeader::SIZE), SEEK_SET);
            vPutU32(dbm, uNodes);
        }
        std::fclose(dbm);
    }

    vWriteChannelScan(*node, dir, log);
}

}  // namespace uff
