// The RTU files of PodMaster. An internal-master file carries, after its
// tables, every pod of its channel and the settings of every serial port of
// the unit, so that pods can do serial I/O; PodMaster takes the pods from
// the first such file it is given.
#include "pods/write_intmaster.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "build/write_launch.hpp"
#include "circuit/write_circuit.hpp"
#include "front/report.hpp"
#include "model/model.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"

namespace uff {

namespace pc = saltrune::rtucfg::pods;

namespace {

constexpr int SLOT_INTERNAL = 992;
constexpr int SLOT_NULL = 997;

template <class R>
void vWriteRecord(std::FILE* fp, const R& rec) {
    uint8_t b[R::SIZE];
    saltrune::ByteWriter w(b, sizeof b);
    if (rec.bWrite(w)) std::fwrite(b, 1, sizeof b, fp);
}

uint32_t uInternalFlags(int32_t protocol) {
    uint32_t f = pc::IM_COPY_SCAN;
    if (protocol == 991) f |= pc::IM_MODE_READ_ONLY;
    if (protocol == 992) f |= pc::IM_MODE_READ_WRITE_ONLY;
    if (S.bOpt(OPT_WRITE_WO_TRIGGER)) f |= pc::IM_WRITE_WO_TRIGGER;
    if (S.bOpt(OPT_COMPILE_POD)) f |= pc::IM_COMPILED;
    if (S.bOpt(OPT_DEAD_INTERN_MAST)) f |= pc::IM_POLL_OVERRIDE;
    if (S.bOpt(OPT_IM_IGNORE_QUALITY)) f |= pc::IM_IGNORE_QUALITY;
    if (S.bOpt(OPT_LINUX_3_XX)) f |= pc::IM_LINUX_3XX;
    return f;
}

void vWritePodSection(std::FILE* fp, const RtuWriteCtx& c) {
    vLogTo(c.log, " Writing %d PODs to Master Channel %d\n", static_cast<int>(M.pods.pods.size()), c.channel);
    for (const PodNode& pod : M.pods.pods) {
        if (pod.lChannel != c.channel) continue;
        vWriteRecord(fp, pc::PodEntryHead{static_cast<uint32_t>(pod.body.size()), pod.uNumber});
        std::fwrite(pod.body.data(), 1, pod.body.size(), fp);
    }
    vWriteRecord(fp, pc::PodSectionEnd{static_cast<uint32_t>(M.chan.serials.size())});
    for (const SerialPortNode& s : M.chan.serials) {
        pc::PodSerialPort p;
        p.uPort = s.port;
        p.settings = s.settings;
        vWriteRecord(fp, p);
    }
}

void vWriteInternal(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    r.uFlags = uInternalFlags(r.lProtocol);
    if (std::FILE* fp = pOpenRtuFile(c, pc::PROGRAM)) {
        vWriteRtuFrame(fp, r);
        // PodMaster finds the pods behind the tables by the lengths the
        // circuit section gives; a table without its length would be read as pods.
        const bool bCmd = r.uCmdBytes && saltrune::bCirCmdWord(r.uCircuitKind, r.lProtocol, r.uCmdBytes);
        if (r.uCmdBytes && !bCmd)
            vLogBoth(c.log, "ERROR: Rtu%05d command table of %u bytes has no length in its circuit section; left out\n",
                     static_cast<int>(r.lAddress), r.uCmdBytes);
        vWriteRtuTables(fp, c, bCmd);
        if (!M.pods.pods.empty()) vWritePodSection(fp, c);
        std::fclose(fp);
    }
    vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_INTERNAL, 0, c.channel, r.lProtocol);
}

void vWriteNull(RtuWriteCtx& c) {
    RtuConfigNode& r = *c.rtu;
    vWriteMasterLaunchRecord(c.launch, c.marks, SLOT_NULL, 0, c.channel, r.lProtocol);
    r.uFlags = S.bOpt(OPT_RTU_FORCE_SCANUPD) ? saltrune::rtucfg::RTUF_COPY_SCAN : 0;
    std::FILE* fp = pOpenRtuFile(c, pc::PROGRAM_NULL);
    if (!fp) return;
    vWriteRtuFrame(fp, r);
    vWriteU32(fp, r.uFlags);
    // No command table follows, so the circuit section announces none.
    const uint32_t uCmd = r.uCmdBytes;
    r.uCmdBytes = 0;
    vWriteRtuCircuit(&r, fp, c.log);
    r.uCmdBytes = uCmd;
    const size_t P = std::min<size_t>(r.uPollBytes, r.poll.size());
    if (P > 0 && P < pc::NULL_MASTER_MAX_POLL) std::fwrite(r.poll.data(), 1, P, fp);
    std::fclose(fp);
}

}  // namespace

bool bWritePodMasterRtu(RtuWriteCtx& c) {
    if (!c.rtu) return false;
    const int32_t p = c.rtu->lProtocol;
    if (p >= 990 && p <= 992) {
        vWriteInternal(c);
        return true;
    }
    if (p >= 996 && p <= 998) {
        vWriteNull(c);
        return true;
    }
    return false;
}

}  // namespace uff
