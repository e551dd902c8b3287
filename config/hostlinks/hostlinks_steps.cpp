// Build steps of the host-link family.
#include "hostlinks/hostlinks_steps.hpp"

#include "build/writers.hpp"
#include "hostlinks/write_hostlinks.hpp"
#include "model/model.hpp"

namespace uff {

// k counts the visited nodes, so with M.wNumUdp at 2 the first two routers get a file and later
// ones are passed over.
void vStepUdpRouters(const BuildRun& b) {
    uint32_t k = 0;
    M.hl.udpRouters.walk([&](UdpRouterNode& n) {
        if (k++ < M.wNumUdp) vWriteUdpChan(&n, b.R, b.log);
    });
}

// Belongs after the writers, which collect the ports; UDP ports alone do not produce the script.
void vStepKX500(const BuildRun& b) {
    if (!M.wNumKX500portS && !M.wNumKX500portC) return;
    if (std::FILE* fp = pOpenOut(b.I + "/S89runKX500port", "w")) {
        vWriteKX500port(fp, b.log);
        std::fclose(fp);
    }
}

}  // namespace uff
