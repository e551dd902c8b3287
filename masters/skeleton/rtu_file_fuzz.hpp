// The common part of the masters' RTU-file fuzz targets: the input written
// as an RTU file, configured through the master's own engine description
// (CMD_CONFIGURE), each RTU of the list handed to the target's own checks,
// the list freed. A target that reads the file with more than one engine
// writes it once (bWrite), configures it per engine (vConfigure) and
// removes it (vRemove); vRun does the three for one engine. Header-only:
// only fuzz targets include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "master.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "skeleton.hpp"

namespace master::fuzz {

struct RtuFileRig {
    std::string sPath;
    ModuleMessage msg;

    // The module state a configure needs; sName names the scratch file.
    void vInit(const char* sName, uint16_t uRevision) {
        _lDiagLevel = 2;
        vVxDiagSet(2);
        _uVersion = 1;
        _uRevision = uRevision;
        _pDiagMask = master::_abDiagMask;
        _pMsg = &msg;
        sPath = std::string("/tmp/") + sName + "." + std::to_string(getpid()) + ".cfg";
    }

    // The frame buffer for targets whose checks build requests.
    static void vFrame(uint8_t* pFrame, size_t uSize) {
        master::_pBfr = pFrame;
        master::_uFrameSize = uSize;
    }

    bool bWrite(const uint8_t* data, size_t size) const {
        std::FILE* fp = std::fopen(sPath.c_str(), "wb");
        if (!fp) return false;
        if (size) std::fwrite(data, 1, size, fp);
        std::fclose(fp);
        return true;
    }

    template <class Visit>
    void vConfigure(const MasterEngine& engine, Visit visit) const {
        if (iConfigureRtu(engine, sPath.c_str()) == 0)
            for (RtuNode* p = pFirstRtu(); p; p = p->next()) visit(p);
        vFreeRtuList();
    }

    void vRemove() const { std::remove(sPath.c_str()); }

    template <class Visit>
    void vRun(const MasterEngine& engine, const uint8_t* data, size_t size, Visit visit) {
        if (!bWrite(data, size)) return;
        vConfigure(engine, visit);
        vRemove();
    }
};

}  // namespace master::fuzz
