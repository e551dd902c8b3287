/*
 * Collects port numbers in three fixed arrays through one shared append; the fill levels live in
 * the model's counters, so array and counter must change together.
 */
#include "circuit/io_ports.hpp"

#include "model/model.hpp"
#include "front/report.hpp"

namespace uff {

uint16_t auPortC[AUPORTC_MAX] = {};
uint16_t auPortS[AUPORTS_MAX] = {};
uint16_t auUdpS[AUUDPS_MAX] = {};

namespace {

// Duplicates are kept: two circuits on port 44818 take two entries.
void vAppend(uint16_t* list, size_t cap, uint16_t& count, uint32_t port, const char* what) {
    // At count 2048 the last index, 2047, is already used.
    if (count >= cap) {
        vReportError("ERROR: %s port list is full (%zu ports); port %u not kept\n", what, cap, port & 0xFFFFu);
        return;
    }
    // A port word of 65537 is stored as 1.
    list[count++] = static_cast<uint16_t>(port & 0xFFFFu);
}

}  // namespace

void vAppendPortC(uint32_t port) { vAppend(auPortC, AUPORTC_MAX, M.wNumKX500portC, port, "TCP client"); }
void vAppendPortS(uint32_t port) { vAppend(auPortS, AUPORTS_MAX, M.wNumKX500portS, port, "TCP server"); }
void vAppendUdpS(uint32_t port) { vAppend(auUdpS, AUUDPS_MAX, M.hl.wNumKX500UdpS, port, "UDP server"); }

}  // namespace uff
