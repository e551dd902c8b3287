// Everything of one channel: tag lists, the channel record, the point-database
// configuration, the channel's Launch.conf, the RTU files and the scan table.
#include <cstring>
#include <vector>

#include "saltrune/files/config_header.hpp"
#include "saltrune/files/module_files.hpp"
#include "saltrune/wire.hpp"
#include "database/write_dbm.hpp"
#include "build/write_launch.hpp"
#include "rtu/write_rtu.hpp"
#include "channel/write_scan.hpp"
#include "build/tree_files.hpp"
#include "build/writers.hpp"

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

void vWriteChannelRecord(const MasterNode& node, const std::string& dir) {
    char path[512];
    std::snprintf(path, sizeof path, saltrune::CHANNEL_FILE_FORMAT, sParentDir(dir).c_str(), node.lChannel);
    std::FILE* fp = pOpenOut(path, "w+b");
    if (!fp) return;
    uint8_t b[ModuleConfigHeader::SIZE + saltrune::ChannelRecord::SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    ModuleConfigHeader{1, 1}.bWrite(w);
    saltrune::ChannelRecord rec;
    static_assert(sizeof node.acName == sizeof rec.acName);
    std::memcpy(rec.acName, node.acName, sizeof rec.acName);  // as stored
    rec.bWrite(w);
    std::fwrite(b, 1, w.uPos(), fp);
    std::fclose(fp);
}

// The RTUs of the channel, in RTU list order: each RTU's file, its master's
// launch record the first time the channel needs that program (through the
// launch marks), and its node record in DBM.1.cfg when its file was written.
// Every RTU visited goes into the scan table, in order. Returns the number
// of node records written.
unsigned uWriteChannelRtus(const MasterNode& node, const std::string& dir, std::FILE* launch, std::FILE* dbm,
                           uint8_t* flags, std::FILE* log, std::vector<RtuConfigNode*>& visited) {
    unsigned uNodes = 0;
    for (RtuConfigNode& rtu : M.rtu.rtus) {
        RtuConfigNode* r = &rtu;
        if ((r->lChannel & 0xFF) != node.lChannel) continue;
        visited.push_back(r);
        RtuWriteCtx c;
        c.rtu = r;
        c.dir = dir;
        c.channel = node.lChannel;
        c.log = log;
        c.launch = launch;
        c.marks = flags;
        // An unknown protocol, or a file that could not be created, gets no node.
        if (!bWriteRtuFile(c)) continue;
        if (dbm && bWriteDbmNode(dbm, *r, log)) ++uNodes;
    }
    return uNodes;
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
    // The channel's files take the UFF file's mode and owner as they are made.
    vChannelFilesBegin(dir);

    vWriteChannelTags(channel, dir, log);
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

    std::vector<RtuConfigNode*> visited;
    const unsigned uNodes = uWriteChannelRtus(*node, dir, launch, dbm, flags.data(), log, visited);

    if (launch) {
        vWriteChannelScanRecord(launch, channel);
        std::fclose(launch);
    }
    if (dbm) {
        // The count must equal the node records that follow, so an RTU without
        // a node record (unknown protocol, no file) is not counted.
        std::fflush(dbm);
        std::fseek(dbm, static_cast<long>(ModuleConfigHeader::SIZE), SEEK_SET);
        vPutU32(dbm, uNodes);
        std::fclose(dbm);
    }

    bWriteScanTable(*node, visited, dir, log);
    vChannelFilesEnd();
}

}  // namespace uff
