// Build steps of the RTU family.
#include "rtu/rtu_steps.hpp"

#include "build/writers_pending.hpp"
#include "model/model.hpp"
#include "rtu/write_kalvet.hpp"

namespace uff {

void vStepPlcFiles(const BuildRun& b) {
    // The first channel with an interpreter writes them all; once is enough.
    for (int ch = 0; ch < 16; ++ch) {
        if (!M.rtu.wNumKalvet[ch]) continue;
        for (RtuConfigNode& n : M.rtu.rtus) {
            if (n.lProtocol != 999) continue;
            vWriteKalvet(&n, b.R, b.log);
            if (M.db.wLsFileSize) {
                vDbg("\nWriting %s to %s %d bytes\n", M.db.sLsFileName.c_str(), b.I.c_str(),
                     static_cast<int>(M.db.wLsFileSize));
                vWriteLoadStore(b.I, b.log);
            }
        }
        break;
    }
}

}  // namespace uff
