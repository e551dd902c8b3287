// The common part of the masters' RTU-file fuzz targets: the input written
// as an RTU file, configured through the master's own engine description
// (CMD_CONFIGURE), each RTU of the list handed to the target's own checks,
// the list freed. Header-only: only fuzz targets include it.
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

    template <class Visit>
    void vRun(const MasterEngine& engine, const uint8_t* data, size_t size, Visit visit) {
        std::FILE* fp = std::fopen(sPath.c_str(), "wb");
        if (!fp) return;
        if (size) std::fwrite(data, 1, size, fp);
        std::fclose(fp);
        if (iConfigureRtu(engine, sPath.c_str()) == 0)
            for (RtuNode* p = pFirstRtu(); p; p = p->next()) visit(p);
        vFreeRtuList();
        std::remove(sPath.c_str());
    }
};

}  // namespace master::fuzz
