// Build steps of the channel family.
#include "channel/channel_steps.hpp"

#include <cstdio>

#include "build/passes.hpp"
#include "build/writers.hpp"
#include "model/model.hpp"

namespace uff {

void vStepPortBuffers(const BuildRun&) {
    // vSetupSerial fills both tables under the renumbered port; a port is logged when either size
    // is non-zero, so an untouched port leaves no line.
    for (int p = 0; p < PORT_TABLE_SIZE; ++p)
        if (M._alRxBuffSize[p] || M._alTxBuffSize[p])
            vDbg("Rx_Tx_SerialComm%02d %d %d\n", p, M._alRxBuffSize[p], M._alTxBuffSize[p]);
}

void vStepMatchMasters(const BuildRun& b) { vMatchMastersToRtus(b.log); }

void vStepChannels(const BuildRun& b) {
    for (MasterNode& n : M.chan.masters) {
        char dir[32];
        // The number is padded to two digits: channel 3 gives /Channel03, channel 112 gives
        // /Channel112.
        std::snprintf(dir, sizeof dir, "/Channel%02d", n.lChannel);
        vMakeTreeDir(b.R + dir);
        vWriteMasters(&n, b.R + dir, b.log);
    }
}

}  // namespace uff
