// CMD_CONFIGURE: one virtual RTU's file, through the records the compiler
// writes it with. The first internal-master file also brings the pods and
// the unit's serial ports.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "pod_serial.hpp"
#include "saltrune/files/config_header.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/files/rtu_config_pods.hpp"
#include "saltrune/wire.hpp"

namespace saltrune::pod {

namespace {

namespace pc = rtucfg::pods;

constexpr int32_t kConfigError = ERR_DEVICE;  // 7
// No file of the compiler comes near this: pods of 0x7FFFF bytes at most.
constexpr size_t kFileMax = 64u << 20;
constexpr uint16_t kFirstCategory = 16;

bool bReadFile(const char* sPath, std::vector<uint8_t>& out) {
    std::FILE* fp = std::fopen(sPath, "rb");
    if (!fp) return false;
    uint8_t buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0 && out.size() < kFileMax)
        out.insert(out.end(), buf, buf + n);
    std::fclose(fp);
    return true;
}

VirtPollRecord xPoll(const pc::IntPollRecord& f) {
    VirtPollRecord v;
    v.wSrcChannel = f.w0;
    v.wSrcRtu = f.w1;
    v.uSrcAddr = f.u2;
    v.wType = f.w3;
    v.iCount = static_cast<int16_t>(f.w4);
    v.uDstAddr = f.u5;
    v.uUnused = f.uRunTime;
    return v;  // both run-time words -1
}

void vAppendPod(const pc::PodEntry& e) {
    Pod* p = new Pod;
    p->uNumber = e.uNumber;
    p->wPace = e.head.wPace;
    p->wLoopLimit = e.head.wLoopLimit;
    p->uRowBytes = static_cast<uint32_t>(e.rows.size() * pc::PodRow::SIZE);
    p->rows.resize(p->uRowBytes);
    ByteWriter w(p->rows.data(), p->rows.size());
    for (const pc::PodRow& row : e.rows) row.bWrite(w);
    if (_pLastPod)
        _pLastPod->pNext = p;
    else
        _pHeadPod = p;
    _pLastPod = p;
    ++_wNumPods;
}

// The pod section behind the poll table; true when pods were loaded.
bool bLoadPods(ByteReader& r, const char* sPath) {
    if (r.uLeft() == 0) {
        // A unit without pods: the file ends after its tables.
        vVxDiagLog(DIAG_STATUS, "Read %d PODs", 0);
        vVxDiagLog(DIAG_STATUS, "No Serial Ports?");
        return false;
    }
    pc::PodSection sec;
    uint32_t uWord = 0;
    const pc::PodSectionStop stop = pc::eReadPodSection(r, sec, &uWord);
    if (stop == pc::PodSectionStop::Refused) {
        vVxDiagLog(DIAG_ERROR, "Config file %s: POD section cut short or malformed, no PODs loaded", sPath);
        return false;
    }
    if (stop == pc::PodSectionStop::ExtraWord) vVxDiagLog(DIAG_STATUS, "VNHLT Extra Name 0x%x?", uWord);
    for (const pc::PodEntry& e : sec.pods) vAppendPod(e);
    vVxDiagLog(DIAG_STATUS, "Read %d PODs", static_cast<int>(_wNumPods));
    if (stop == pc::PodSectionStop::End) {
        vVxDiagLog(DIAG_STATUS, "Reading %d Serial Port Configs", static_cast<int>(sec.ports.size()));
        vCloseAllPodSerial();  // a new table: the old ports' descriptors would leak
        _pxSerial = std::move(sec.ports);
        _aiSerialHandle.assign(_pxSerial.size(), 0);
    } else {
        vVxDiagLog(DIAG_STATUS, "No Serial Ports?");
    }
    return !sec.pods.empty();
}

void vAppendRtu(PodRtu* n) {
    uint16_t wCategory = kFirstCategory;
    RtuNode** pp = &_pRtuList;
    while (*pp) {
        wCategory = static_cast<uint16_t>(wCategory + kFirstCategory);
        pp = &(*pp)->pNext;
    }
    n->pNext = nullptr;
    n->wCategory = wCategory;
    *pp = n;
    vDiagCategorySet(wCategory / 16u, true);
    ++_cRtu;
}

}  // namespace

int32_t iConfigureRtuBytes(const uint8_t* p, size_t n, const char* sPath) {
    ByteReader r(p, n);
    ModuleConfigHeader h;
    if (!h.bRead(r)) {
        vVxDiagLog(DIAG_ERROR, "Config file %s cut short", sPath);
        return kConfigError;
    }
    if (!h.bAccepts(POD_MODULE_VERSION, POD_MODULE_REVISION)) {
        // The queue stays: the next file may be a good one.
        vVxDiagLog(DIAG_FATAL, "Config file %s wrong version/revision", sPath);
        if (h.uVersion != POD_MODULE_VERSION)
            vVxDiagLog(DIAG_FATAL, "Version %d must be version %d", h.uVersion, POD_MODULE_VERSION);
        else
            vVxDiagLog(DIAG_FATAL, "Revision %d must be equal or below %d", h.uRevision, POD_MODULE_REVISION);
        return kConfigError;
    }
    rtucfg::RtuFrame frame;
    uint32_t uFlags = 0;
    rtucfg::CircuitHead cir;
    frame.bRead(r);
    uFlags = r.u32();
    const bool bHead = cir.bRead(r, false) && r.bOk();
    if (!bHead) {
        vVxDiagLog(DIAG_ERROR, "Config file %s cut short", sPath);
        return kConfigError;
    }
    if (cir.uPaths != 0) {
        vVxDiagLog(DIAG_ERROR, "Invalid circuit type in config.");
        return kConfigError;
    }
    const size_t uPolls = cir.uPollBytes / pc::IntPollRecord::SIZE;
    if (uPolls > r.uLeft() / pc::IntPollRecord::SIZE) {
        vVxDiagLog(DIAG_ERROR, "Config file %s: poll table of %u bytes cut short", sPath, cir.uPollBytes);
        return kConfigError;
    }
    auto* node = new (std::nothrow) PodRtu;
    if (!node) {
        vVxDiagLog(DIAG_ERROR, "Failed to allocate RTU structure: %m");
        return kConfigError;
    }
    node->lAddress = frame.iAddress;
    std::memcpy(node->acName, frame.acName, rtucfg::RTU_NAME_SIZE);
    node->acName[rtucfg::RTU_NAME_SIZE] = 0;
    node->params = {frame.uTries, frame.uTimeout, frame.uInterpoll, uFlags, cir.uLength, cir.uPollBytes};
    node->polls.reserve(uPolls);
    for (size_t k = 0; k < uPolls; ++k) {
        pc::IntPollRecord f;
        f.bRead(r);
        node->polls.push_back(xPoll(f));
    }
    // The rest of a poll table that is no whole record.
    r.bSkip(cir.uPollBytes % pc::IntPollRecord::SIZE);
    const bool bOverride = (uFlags & RTUF_POLL_OVERRIDE) != 0;
    if (bOverride && _wNumPods > 0) {
        node->fOverride = 1;
        node->iOverrideResult = 2;
    }
    if (uFlags & RTUF_LINUX_3XX) _fLinux3xx = 255;
    if (_bInternalMaster && _wNumPods == 0 && bLoadPods(r, sPath) && bOverride) {
        node->fOverride = 1;
        node->iOverrideResult = 2;
    }
    vAppendRtu(node);
    return 0;
}

int32_t iConfigureRtu(const char* sPath) {
    std::vector<uint8_t> bytes;
    if (!bReadFile(sPath, bytes)) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", sPath);
        return kConfigError;
    }
    return iConfigureRtuBytes(bytes.data(), bytes.size(), sPath);
}

void vFreePods() {
    for (Pod* p = _pHeadPod; p;) {
        Pod* next = p->pNext;
        delete p;
        p = next;
    }
    _pHeadPod = _pLastPod = nullptr;
    _wNumPods = 0;
    vCloseAllPodSerial();
    _pxSerial.clear();
    _aiSerialHandle.clear();
}

void vFreePodTables() {
    vFreePods();
    for (RtuNode* n = _pRtuList; n;) {
        RtuNode* next = n->pNext;
        delete static_cast<PodRtu*>(n);
        n = next;
    }
    _pRtuList = nullptr;
    _cRtu = 0;
    _fLinux3xx = 0;
}

}  // namespace saltrune::pod
