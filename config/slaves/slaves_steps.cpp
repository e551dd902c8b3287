// Build steps of the slave family.
#include "slaves/slaves_steps.hpp"

#include "build/passes.hpp"
#include "build/writers_pending.hpp"
#include "hostlinks/write_hostlinks.hpp"
#include "model/model.hpp"
#include "servers/servers_writers.hpp"
#include "slaves/write_slaves.hpp"

namespace uff {

// Turns the nodes gathered in M.slv into output, one build step per kind of service. Several steps
// first run match passes, which fill in ports, settings and attachment counts, then walk the node
// list and hand the nodes that qualify to a writer. Multiplexers and converters are matched in a
// step of their own, as are terminal servers and UDP gateways, so those match steps must run
// before the steps that write them.
void vStepMatchSlavePorts(const BuildRun& b) {
    vMatchMbConvToPorts(b.log);
    vMatchMuxToPorts(b.log);
}

void vStepBacnetTool(const BuildRun& b) {
    // BACnet masters rule out tool and slaves alike; zeroing the count here also makes the test
    // below fail.
    if (M.wNumBACnetMasters) {
        M.slv._wNumBACnetTool = 0;
        M.slv.bacnetSlaves.forget();
    }
    // The tool replaces the slaves: with the list forgotten, vStepBacnetSlaves has nothing left to
    // walk, provided it runs after this step.
    if (M.slv._wNumBACnetTool) {
        M.slv.bacnetSlaves.forget();
        vWriteBACnetIpTool(b.I, b.log);
    }
}

void vStepMultiplexers(const BuildRun& b) {
    M.slv.muxes.walk([&](MuxNode& node) { vWriteMux(&node, b.R, b.log); });
}

void vStepBacnetSlaves(const BuildRun& b) {
    vMatchBacSlvToAttaches(b.log);
    M.slv.bacnetSlaves.walk([&](BacnetSlaveNode& node) {
        if (node.uAttachCount) vWriteBacNetSlave(&node, b.R, b.log);
    });
}

void vStepSerialSlaves(const BuildRun& b) {
    vMatchCSlvToPort(b.log);
    vMatchCSlvToAttaches(b.log);
    M.slv.comSlaves.walk([&](ComSlaveNode& node) {
        // Both passes must have run: -1 marks a missing port, and a zero count a slave with
        // nothing attached.
        if (node.lPort != -1 && node.uAttachCount) vWriteComSlave(&node, b.R, b.log);
    });
}

void vStepConverters(const BuildRun& b) {
    M.slv.mbConvs.walk([&](MbConvNode& node) { vWriteMbConvA(&node, b.R, b.log); });
}

void vStepNetworkSlaves(const BuildRun& b) {
    vMatchNSlvToAttaches(b.log);
    M.slv.netSlaves.walk([&](NetSlaveNode& node) {
        if (node.uAttachCount)
            vWriteNetSlave(&node, b.R, b.log);
        else
            vDbg("No SlvAttach %u\n\r", node.uNumber);
    });
}

void vStepDnpOutstations(const BuildRun& b) {
    vMatchDnpOutToPort(b.log);
    vMatchDnpOutToAttaches(b.log);
    M.slv.dnpOutstations.walk([&](DnpOutstationNode& node) {
        if (node.lPort != -1 && node.uAttachCount) vWriteDnpOutstation(&node, b.R, b.log);
    });
}

// Port tables are matched before servers and gateways are joined to them, so the joins see claims
// already resolved.
void vStepMatchTermPorts(const BuildRun& b) {
    vMatchTsPortToPorts(b.log);
    vMatchUdpPortToPorts(b.log);
    vMatchTSrvToTsPort(b.log);
    vMatchUdpToPort(b.log);
}

void vStepTermServers(const BuildRun& b) {
    vDbg("Next up... TtyServerers\n");
    vFlushDbg();
    M.slv.ttyServers.walk([&](TtyServerNode& node) {
        if (!node.uPortCount) return;
        if (S.bOpt(OPT_TSERV_ONLY1))
            vWriteOnly1TS(&node, b.R, b.log);
        else
            vWriteTtyServer(&node, b.R, b.log);
    });
}

void vStepUdpGateways(const BuildRun& b) {
    M.slv.udpGateways.walk([&](UdpGatewayNode& node) {
        if (node.uPortCount)
            vWriteUdpGateway(&node, b.R, b.log);
        else
            vDbg("\n...Udp NumSerial = %u ", node.uPortCount);
    });
}

void vStepSnet(const BuildRun& b) {
    if (M.slv.snets.empty()) return;
    vMatchSnetToPorts(b.log);
    // Written only with an MCP address, a host port and a master.
    SnetRecord* snet = M.slv.snets.head();
    if (snet && snet->lMcpAddress && snet->lHostPort && snet->lMasterCount) vWriteSnet(snet, b.R, b.log);
}

void vStepTermClients(const BuildRun& b) {
    vMatchTtyClientToPorts(b.log);
    M.slv.ttyClients.walk([&](TtyClientNode& node) {
        if (node.lPort >= 0) vWriteTermClient(&node, b.R, b.log);
    });
}

void vStepSerialConsole(const BuildRun& b) {
    vDbg("Writing MMI\n");
    vFlushDbg();
    if (!b.boot || !M.slv.wNumSerialMMI) return;
    vMatchMmiToPort(b.log);
    // Tested again so that a record the pass takes out of use is not written.
    if (M.slv.wNumSerialMMI) vWriteMMI(b.I, b.log);
}

void vStepDialBackup(const BuildRun& b) {
    if (!M.slv.wNumDialBkup) return;
    vMatchDialBkupToPort(b.log);
    if (M.slv.wNumDialBkup) vWriteDialFallback(b.R, b.log);
}

}  // namespace uff
