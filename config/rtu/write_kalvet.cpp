// KalvetNN.1.cfg, the configuration of one PLC instance.
#include "rtu/write_kalvet.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "build/writers.hpp"
#include "circuit/circuit_model.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/plc_config.hpp"

namespace uff {

// Builds one PLC instance's configuration in memory and hands it to the file writer in a single
// call at the end. The head comes from the RTU node and its circuit, the segment address and the
// port list from the shared model M, so those must be filled before this runs. A null node returns
// with nothing written, while a missing serial circuit or too many ports is logged and the file
// still goes out. The node itself is only read.
void vWriteKalvet(RtuConfigNode* rtu, const std::string& dir, std::FILE* log) {
    if (!rtu) return;
    saltrune::PlcModuleConfig cfg;
    saltrune::PlcModuleHead& h = cfg.head;
    std::memcpy(h.acName, rtu->acName, sizeof h.acName);
    // The option bits ride in the file's channel word only: the node keeps
    // its plain channel for the writers that follow.
    h.uChannelWord = static_cast<uint32_t>(rtu->lChannel);
    if (S.bOpt(OPT_LINUX_3_XX)) h.uChannelWord |= saltrune::PLC_CHANNEL_LINUX_3;
    if (S.bOpt(OPT_MOLTRAZE_PROJECT)) h.uChannelWord |= saltrune::PLC_CHANNEL_MOLTRAZE;
    h.uCircuit = static_cast<uint32_t>(rtu->lCircuit);
    h.wRtu = static_cast<uint16_t>(rtu->lAddress);
    h.wSegmentRtu = M.rtu.wSegmentRtuAddr;
    h.uLinkPort = saltrune::uPlcLinkPort(rtu->lAddress);
    // pCircuit is tested first because a node starts with it null and the second test dereferences
    // it.
    if (rtu->pCircuit && rtu->pCircuit->pPrimary) {
        h.primary = *rtu->pCircuit->pPrimary;
    } else {
        // A PLC without a serial circuit: no line settings, all words 0.
        h.primary = SerialSettings{0, 0, 0, 0, 0, 0, 0, 0, 0};
        vLogTo(log, "Kalvet%02d: circuit %d has no serial port\n", static_cast<int>(rtu->lChannel),
               static_cast<int>(rtu->lCircuit));
    }
    for (const SerialPortNode& p : M.chan.serials) {
        // Tested before the push, so a list of exactly MAX_PORTS passes without the error; one
        // more port triggers it and ends the loop.
        if (cfg.ports.size() == saltrune::PlcModuleConfig::MAX_PORTS) {
            vLogBoth(log, "ERROR: Kalvet%02d: %zu serial ports, the first %zu written\n",
                     static_cast<int>(rtu->lChannel), M.chan.serials.size(), saltrune::PlcModuleConfig::MAX_PORTS);
            break;
        }
        cfg.ports.push_back({p.port, p.settings});
    }
    // The 32 bytes beyond the directory hold the file name and the NUL; snprintf would cut a
    // longer path, not overrun the buffer.
    std::vector<char> path(dir.size() + 32);
    std::snprintf(path.data(), path.size(), saltrune::PLC_FILE_FORMAT, dir.c_str(), static_cast<int>(rtu->lChannel));
    vLogTo(log, "\nWriting %s: RTU %d, link port %u, %zu serial ports\n", path.data(),
           static_cast<int>(rtu->lAddress), h.uLinkPort, cfg.ports.size());
    bWriteBinaryFile(path.data(), cfg.vFile());
}

}  // namespace uff
