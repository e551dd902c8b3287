// Tag files: an RTU's tag-name companion file copied under /tmp/saltrune
// with its topic in the name and published by gwtool through the client.
// gwtool runs from an argument vector: no shell ever sees a name.
#include <cstdio>

#include "publisher.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"

namespace rbepub {

namespace mqrbe = saltrune::mqrbe;

namespace {
constexpr uint32_t TAG_PAUSE_MS = 125;
}  // namespace

int RbePublisher::wPublishTagName(int iIndex, int iChannel, int iRtu) {
    if (iIndex < 0 || static_cast<size_t>(iIndex) >= rtus.size()) return -1;
    RtuInfo& r = rtus[static_cast<size_t>(iIndex)];
    if (topics.uForm <= 1 && r.sName.empty() && Fetch_Rtu_Name(r, "Pub_TagName") < 0) return -1;

    const int iNumber = b.iTagNumberBase < 0 ? iIndex * 10 + static_cast<int>(_iField)
                                             : static_cast<int>(_lInstance) + b.iTagNumberBase;
    const std::string sTarget = rbe::sTagTarget(topics, iNumber, sChannelName(static_cast<uint16_t>(iChannel)), xRef(r));
    if (sTarget.find('/') != std::string::npos) {
        vVxDiagLog(DIAG_STATUS, "ERROR: Publish Tags for Chan=%d, Rtu=%d", iChannel, iRtu);
        return 0;
    }
    vVxDiagLog(DIAG_DISPLAY, "PubTagNames for Chan=%d Rtu=%d", iChannel, iRtu);
    char sSource[80];
    std::snprintf(sSource, sizeof sSource, "/usr/saltrune/config/Channel%02d/Tags%05d.1.pub", iChannel, iRtu);
    const std::string sFrom = saltrune::sSysPath(sSource);
    const std::string sTo = saltrune::sSysPath("/tmp/saltrune/" + sTarget);
    if (io.bFileExists(sFrom)) {
        if (io.iCopyFile(sFrom, sTo) != 0) {
            vVxDiagLog(DIAG_STATUS, "ERROR: Publish Tags for Chan=%d, Rtu=%d", iChannel, iRtu);
        } else {
            const std::string sClient = sClientName();
            const bool bGzip = (uFlags & mqrbe::TAG_GZIP) != 0;
            const std::vector<std::string> argv = bGzip
                ? std::vector<std::string>{"gwtool", "15", "15", "PF", sClient, "0", sTo}
                : std::vector<std::string>{"gwtool", "0", "0", "PF", sClient, "00", sTo};
            const int rc = io.iRunProgram(argv);
            if (rc != 0) vVxDiagLog(DIAG_STATUS, "gwtool for the tags of RTU %d ended with %d", iRtu, rc);
        }
    }
    io.vSleepMs(TAG_PAUSE_MS);
    _fUsePacing = 1;
    return 0;
}

}  // namespace rbepub
