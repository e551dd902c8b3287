// Port matching passes over hand-built nodes: claims, misses, NONE, shared
// ports, the port-table joins and the attachment counts.
#include <gtest/gtest.h>

#include <string>

#include "model/model.hpp"
#include "model_fixture.hpp"
#include "build/passes.hpp"

namespace {

using namespace uff;

// w_up is nonzero only in mode 2, so comparing whole settings against such a line also covers that
// field.
SerialSettings xLine(uint32_t baud, int32_t mode) {
    SerialSettings s;
    s.baud = baud;
    s.mode = mode;
    s.w_up = mode == 2 ? 10 : 0;
    return s;
}

// Adds slave-side nodes to the ports, log and console helpers of the base fixture. Tests fill M,
// run one or more passes with log_, then check the nodes and both text streams. A test that resets
// the model midway has to rebuild its nodes and must not use the earlier pointers.
class PortPasses : public uff_test::ModelFixture {
protected:
    ComSlaveNode* pComSlave(uint32_t number, int32_t port) {
        ComSlaveNode* n = M.slv.comSlaves.append();
        n->uNumber = number;
        n->lPort = port;
        return n;
    }
    void vSatt(uint32_t slave) { M.slv.slaveAttaches.append()->uSlave = slave; }
    // The buffer, demark and timeout values are fixed so that the join test can recognise them in
    // the server node.
    TtyServerPortNode* pTsTable(uint32_t number, uint32_t flags, std::initializer_list<int32_t> ports) {
        TtyServerPortNode* t = M.slv.ttyServerPorts.append();
        t->uNumber = number;
        t->uFlags = flags;
        t->lBufSize = 512;
        t->lDemark = 20;
        t->lRespTimeout = 500;
        // The count doubles as the next free slot, so ports land from slot 0 upward in list order.
        // The list must fit in the node's array, as nothing here checks it.
        for (int32_t p : ports) t->ports[t->uPortCount++].lPort = p;
        return t;
    }
};

// ------------------------------------------------------------ serial Modbus slaves and DNP3 outstations

TEST_F(PortPasses, ComSlaveClaims) {
    const SerialPortNode* p1 = pPort(1, xLine(9600, 0));
    pPort(16, xLine(19200, 1));
    // A claim does not use a port up: both slaves get the settings and resource key of COM1.
    ComSlaveNode* a = pComSlave(1, 1);
    ComSlaveNode* b = pComSlave(2, 1);  // two slaves on one port
    // Port -1 means NONE and has its own message, distinct from port 5, which is a real number
    // that no port node carries.
    ComSlaveNode* none = pComSlave(3, -1);
    ComSlaveNode* miss = pComSlave(4, 5);
    vMatchCSlvToPort(log_);

    for (const ComSlaveNode* n : {a, b}) {
        EXPECT_EQ(n->lPort, 1);
        EXPECT_EQ(n->settings, p1->settings);
        EXPECT_EQ(n->uResourceKey, p1->resourceKey);
    }
    EXPECT_EQ(none->lPort, -1);
    EXPECT_EQ(none->uResourceKey, 0u);
    // A miss is written back as NONE: the port becomes -1, the key 0 and the settings kNoSettings,
    // so later code sees no half-made claim.
    EXPECT_EQ(miss->lPort, -1);
    EXPECT_EQ(miss->uResourceKey, 0u);
    EXPECT_EQ(miss->settings, kNoSettings);
    EXPECT_EQ(sLog(),
              "Found COM1 for ComSlave01\nFound COM1 for ComSlave02\nERROR: ComSlave03 has Comm Port = NONE\n"
              "ERROR: ComSlave04 found no matching Port\n");
    // Successful claims go only to the log; errors go to the log and the console.
    EXPECT_EQ(sConsole(), "ERROR: ComSlave03 has Comm Port = NONE\nERROR: ComSlave04 found no matching Port\n");
}

TEST_F(PortPasses, DnpOutstationClaimsOnlySerialOnes) {
    const SerialPortNode* p = pPort(2, xLine(4800, 2));
    DnpOutstationNode* net = M.slv.dnpOutstations.append();
    net->uNumber = 1;
    // This node is not of the serial kind, so 20000 is not looked up as a COM port, stays as it is
    // and leaves no log line.
    net->lPort = 20000;
    DnpOutstationNode* ser = M.slv.dnpOutstations.append();
    ser->uNumber = 2;
    ser->uKind = DNP_KIND_SERIAL;
    ser->lPort = 2;
    DnpOutstationNode* lost = M.slv.dnpOutstations.append();
    lost->uNumber = 3;
    lost->uKind = DNP_KIND_SERIAL;
    lost->lPort = 17;
    vMatchDnpOutToPort(log_);
    EXPECT_EQ(net->lPort, 20000);
    EXPECT_EQ(net->pPortSettings, nullptr);
    // The outstation points at the port node's own settings instead of holding a copy, so the port
    // node has to live as long as the outstation uses them.
    EXPECT_EQ(ser->pPortSettings, &p->settings);
    EXPECT_EQ(ser->uResourceKey, p->resourceKey);
    EXPECT_EQ(lost->lPort, -1);
    EXPECT_EQ(sLog(), "Found COM2 for DnpOutstation02\nERROR: DnpOutstation03 found no matching Port\n");
}

TEST_F(PortPasses, AttachmentCounts) {
    // Slave 1 appears twice and slave 2 once. Number 7 belongs to no slave and is passed over
    // without a message.
    for (uint32_t s : {1u, 2u, 1u, 7u}) vSatt(s);
    ComSlaveNode* cs = pComSlave(1, 1);
    NetSlaveNode* ns = M.slv.netSlaves.append();
    ns->uNumber = 1;  // serial and network slaves draw from the one list
    NetSlaveNode* ns2 = M.slv.netSlaves.append();
    ns2->uNumber = 3;
    BacnetSlaveNode* bs = M.slv.bacnetSlaves.append();
    bs->uNumber = 2;
    for (uint32_t s : {2u, 2u, 1u}) M.slv.bacnetAttaches.append()->uSlave = s;
    DnpOutstationNode* d1 = M.slv.dnpOutstations.append();
    d1->uNumber = 1;
    DnpOutstationNode* d2 = M.slv.dnpOutstations.append();
    d2->uNumber = 2;
    for (uint32_t o : {1u, 2u, 2u}) M.slv.dnpAttaches.append()->uOutstation = o;
    // last() is the third record, the second one for outstation 2. One attachment with strings is
    // enough to make the whole outstation extended, while outstation 1 stays at 0.
    M.slv.dnpAttaches.last()->uStrings = 1;  // outstation 2's second attachment has strings

    vMatchCSlvToAttaches(log_);
    vMatchNSlvToAttaches(log_);
    vMatchBacSlvToAttaches(log_);
    vMatchDnpOutToAttaches(log_);
    EXPECT_EQ(cs->uAttachCount, 2u);
    EXPECT_EQ(ns->uAttachCount, 2u);
    EXPECT_EQ(ns2->uAttachCount, 0u);
    EXPECT_EQ(bs->uAttachCount, 2u);
    EXPECT_EQ(d1->uAttachCount, 1u);
    EXPECT_EQ(d1->uExtended, 0u);
    EXPECT_EQ(d2->uAttachCount, 2u);
    EXPECT_EQ(d2->uExtended, 1u);
    EXPECT_EQ(sLog(), "");
}

// ------------------------------------------------------------ terminal-server and UDP port tables

TEST_F(PortPasses, TerminalServerTableClaimsAndTheModeRule) {
    pPort(3, xLine(9600, 1));
    const SerialPortNode* p16 = pPort(16, xLine(9600, 1));
    pPort(17, xLine(1200, 2));
    // Five slots, five outcomes: port 3 is exempt from the mode rule, port 16 changes from mode 1
    // to 3, port 17 is in mode 2 and stays, port 40 does not exist, and -1 is NONE. A failed slot
    // does not stop the ones after it.
    TtyServerPortNode* t = pTsTable(5, TSP_FLAG_MODE3, {3, 16, 17, 40, -1});
    vMatchTsPortToPorts(log_);
    EXPECT_EQ(t->ports[0].settings.mode, 1);  // never on port 3
    EXPECT_EQ(t->ports[1].settings.mode, 3);
    EXPECT_EQ(t->ports[1].settings.baud, 9600u);
    EXPECT_EQ(t->ports[1].uResourceKey, p16->resourceKey);
    // The new mode goes into the table's copy of the settings, so other users of COM16 still see
    // mode 1.
    EXPECT_EQ(p16->settings.mode, 1);       // the port itself keeps its mode
    EXPECT_EQ(t->ports[2].settings.mode, 2);  // only mode 1 changes
    EXPECT_EQ(t->ports[3].lPort, -1);
    EXPECT_EQ(t->ports[4].lPort, -1);
    EXPECT_EQ(sLog(),
              "Found COM3 for TtyServerPort05\nFound COM16 for TtyServerPort05\nFound COM17 for TtyServerPort05\n"
              "ERROR: TtyServerPort05 found no matching Port->40\nERROR: TtyServerPort05 has Comm Port = NONE\n");
    // The console text leaves out the "->40" that the log adds, so the two streams have to be
    // checked separately.
    EXPECT_EQ(sConsole(), "ERROR: TtyServerPort05 found no matching Port\nERROR: TtyServerPort05 has Comm Port = NONE\n");

    // Without flag bit 2 mode 1 stays.
    vResetModel();
    // The reset dropped the earlier ports, so COM16 is built again. The streams are not cleared,
    // which is why only the node is checked from here on.
    pPort(16, xLine(9600, 1));
    TtyServerPortNode* plain = pTsTable(6, 0, {16});
    vMatchTsPortToPorts(log_);
    EXPECT_EQ(plain->ports[0].settings.mode, 1);
}

TEST_F(PortPasses, LinuxDeviceTableLogsThePortsPassedOver) {
    pPort(1, xLine(9600, 0));
    pPort(2, xLine(9600, 0));
    pPort(5, xLine(9600, 0));
    pTsTable(1, TSP_FLAG_TTYS, {5});
    vMatchTsPortToPorts(log_);
    // With TSP_FLAG_TTYS the search logs the ports it walks past before the hit: the index, the
    // device name and the wanted number 5. COM1 and COM2 come first in the list and so give two
    // lines.
    EXPECT_EQ(sLog(), " [0] Skipping /dev/ttyS1/5\n [1] Skipping /dev/ttyS2/5\nFound COM5 for TtyServerPort01\n");
}

TEST_F(PortPasses, PortTablesNeverRunPastTheirSlots) {
    pPort(16, xLine(9600, 0));
    TtyServerPortNode* t = pTsTable(2, 0, {16});
    // Only slot 0 was filled. The pass has to cut the count to PORT_TABLE_CLAIMS before it walks
    // the slots, or it would read beyond the array.
    t->uPortCount = 40;  // as a table announcing more ports than its node holds
    UdpPortNode* u = M.slv.udpPorts.append();
    u->uNumber = 4;
    // One more than the 16 that are kept, so this covers the edge of the limit, while 40 above is
    // far past it.
    u->uPortCount = 17;
    vMatchTsPortToPorts(log_);
    vMatchUdpPortToPorts(log_);
    // The cut count is written back to the node, so a later join that copies it gets a number that
    // fits the array.
    EXPECT_EQ(t->uPortCount, PORT_TABLE_CLAIMS);
    EXPECT_EQ(u->uPortCount, PORT_TABLE_CLAIMS);
    const std::string log = sLog();
    EXPECT_NE(log.find("ERROR: TtyServerPort02 announces 40 ports, 16 kept\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: UdpPort04 announces 17 ports, 16 kept\n"), std::string::npos) << log;
    EXPECT_EQ(uff_test::uCount(log, "Found COM16 for TtyServerPort02"), 1u);
}

TEST_F(PortPasses, UdpTableClaims) {
    const SerialPortNode* p = pPort(16, xLine(9600, 1));
    UdpPortNode* u = M.slv.udpPorts.append();
    u->uNumber = 3;
    // The mode rule of the terminal-server tables holds for UDP tables too: COM16 is in mode 1 and
    // the slot ends in mode 3.
    u->uFlags = TSP_FLAG_MODE3;
    u->uPortCount = 3;
    u->ports[0].lPort = 16;
    u->ports[1].lPort = 20;
    u->ports[2].lPort = -1;
    vMatchUdpPortToPorts(log_);
    EXPECT_EQ(u->ports[0].uResourceKey, p->resourceKey);
    EXPECT_EQ(u->ports[0].settings.mode, 3);
    EXPECT_EQ(u->ports[1].lPort, -1);
    // Unlike the terminal-server message, this one does not name the wanted port, so log and
    // console carry the same error text.
    EXPECT_EQ(sLog(), "Found COM16 for UdpPort03\nERROR: UdpPort03 found no matching Port\n"
                      "ERROR: UdpPort03 has Comm Port = NONE\n");
    EXPECT_EQ(sConsole(), "ERROR: UdpPort03 found no matching Port\nERROR: UdpPort03 has Comm Port = NONE\n");
}

TEST_F(PortPasses, TerminalServersJoinTheirTables) {
    TtyServerPortNode* t = pTsTable(7, 0x48, {16, 17});
    // Twelve different values, so a modem field that is skipped or swapped in the copy makes the
    // comparison fail.
    t->modem = TtyModem{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    TtyServerNode* printer = M.slv.ttyServers.append();
    printer->uNumber = 7;
    printer->lService = 7;
    TtyServerNode* alone = M.slv.ttyServers.append();
    alone->uNumber = 8;
    // Preset to a nonzero count to show that a server without a table has it cleared, not merely
    // left alone.
    alone->uPortCount = 5;
    TtyServerProtNode* prot = M.slv.ttyServerProts.append();
    // The protocol record is tied to the server by instance 7, the same number that ties the
    // server to its port table.
    prot->lInstance = 7;
    prot->lProtocol = 0x83;
    prot->lDefrag = 250;
    vMatchTSrvToTsPort(log_);

    EXPECT_EQ(printer->uPortCount, 2u);
    // The server shares the table's slot array and does not copy it, so the table node must
    // outlive this pointer, and a later change to a slot is seen through both.
    EXPECT_EQ(printer->pPorts, t->ports);
    EXPECT_EQ(printer->modem, t->modem);
    EXPECT_EQ(printer->lBufSize, 512);
    EXPECT_EQ(printer->lDemark, 20);
    EXPECT_EQ(printer->lRespTimeout, 500);
    // The table's 0x48 is kept and the other bits are ORed in: 0x48 with 0x30 gives 0x78, and
    // 0x200 and 0x400 bring it to 0x678.
    EXPECT_EQ(printer->uFlags, 0x48u | 0x200u | (3u << 4) | 0x400u);
    EXPECT_EQ(printer->uDefrag, 250u);
    EXPECT_EQ(alone->uPortCount, 0u);  // no table: no ports, no message
    EXPECT_EQ(alone->uFlags, 0u);
    EXPECT_EQ(sLog(), "");
}

TEST_F(PortPasses, UdpGatewaysJoinTheirTables) {
    UdpPortNode* u = M.slv.udpPorts.append();
    u->uNumber = 2;
    u->lBufSize = 2048;
    u->uFlags = 0x88;
    u->lDemark = 30;
    u->lMaskOut = 4;
    u->uPortCount = 1;
    UdpGatewayNode* g = M.slv.udpGateways.append();
    g->uNumber = 2;
    g->uService = 7;
    // The gateway has its own buffer size, and the table's 2048 replaces it.
    g->lBufSize = 1024;
    g->uMode = 2 | 8;  // master port pair with a framing option
    UdpGatewayNode* lonely = M.slv.udpGateways.append();
    lonely->uNumber = 9;
    vMatchUdpToPort(log_);
    EXPECT_EQ(g->lBufSize, 2048);
    // Bit 8 is on both sides: it stays bit 8 and no framing bit is made up.
    EXPECT_EQ(g->uMode, 2u | 8u | 0x80u | 0x200u);
    EXPECT_EQ(g->lDemark, 30);
    EXPECT_EQ(g->lMaskOut, 4);
    EXPECT_EQ(g->uPortCount, 1u);
    EXPECT_EQ(g->pPorts, u->ports);
    EXPECT_EQ(lonely->uPortCount, 0u);
    // One gateway without a table is enough for the error, even though the other was joined. The
    // success line goes only to the log, and the error starts with a newline and ends without one.
    EXPECT_EQ(sLog(), "\nFound UDP GATEWAY[2] 1 ports\nERROR: NO UDP Gateway->Port Matches");
    EXPECT_EQ(sConsole(), "\nERROR: NO UDP Gateway->Port Matches");
}

// ------------------------------------------------------------ terminal clients

TEST_F(PortPasses, TerminalClientsTakePortHostsAndDorvaxe) {
    const SerialPortNode* p16 = pPort(16, xLine(9600, 0));
    pPort(3, xLine(9600, 0));
    auto client = [&](uint32_t number, int32_t port) {
        TtyClientNode* c = M.slv.ttyClients.append();
        c->uNumber = number;
        c->lPort = port;
        return c;
    };
    TtyClientNode* both = client(1, 16);
    TtyClientNode* com3 = client(2, 3);
    TtyClientNode* lost = client(3, 21);
    // Clients 1, 1 and 3 own these hosts, so client 1 counts two and client 2 none, which earns it
    // the "no IP/Path" error.
    for (int32_t c : {1, 1, 3}) M.db.tcHosts.append()->lClient = c;
    // One plain entry and two AES entries.
    M.slv.dorvaxes.append()->uClient = 1;
    M.slv.aesDorvaxes.append()->uClient = 1;
    M.slv.aesDorvaxes.append()->uClient = 3;
    vMatchTtyClientToPorts(log_);

    EXPECT_EQ(both->uResourceKey, p16->resourceKey);
    // The port is in mode 0 and no flag is set, yet the client's copy gets mode 3. This differs
    // from the port tables, where only mode 1 changes and only under TSP_FLAG_MODE3.
    EXPECT_EQ(both->settings.mode, 3);
    EXPECT_EQ(both->uHostCount, 2u);
    // The log shows two matches for client 1, one from each list, but setting the same bit twice
    // leaves the mode unchanged.
    EXPECT_EQ(both->uMode, TTYC_MODE_DORVAXE);  // in both lists: the one scheme bit
    EXPECT_EQ(com3->settings.mode, 0);          // port 3 keeps its mode
    EXPECT_EQ(com3->uHostCount, 0u);
    EXPECT_EQ(lost->lPort, -1);
    // The port is matched first and a miss ends the work on that client, so its host and its AES
    // entry have no effect.
    EXPECT_EQ(lost->uHostCount, 0u);  // a client without its port is not linked further
    EXPECT_EQ(lost->uMode, 0u);
    EXPECT_EQ(sLog(),
              "Found COM16 for TermClient01\nUse DORVAXE on TtyClient[1]\nUse DORVAXE on TtyClient[1]\n"
              "Found COM3 for TermClient02\nERROR: TermClient02 has no IP/Path\n"
              "ERROR: TermClient03 found no matching Port\n");
}

// ------------------------------------------------------------ converters and multiplexers

TEST_F(PortPasses, ConvertersAndMultiplexersSearchTheirPorts) {
    const SerialPortNode* p16 = pPort(16, xLine(19200, 2));
    pPort(17, xLine(9600, 0));
    MbConvNode* c = M.slv.mbConvs.append();
    c->uPort = 16;
    MbConvNode* cMiss = M.slv.mbConvs.append();
    cMiss->uPort = 4;
    MuxNode* m = M.slv.muxes.append();
    m->uNumber = 1;
    m->uPort = 17;
    // The log reports ten kept, which is MUX_MAX_HOSTS. The count must be cut before the host
    // slots are walked, since the array ends there.
    m->uHostCount = 12;  // more than the node holds
    for (auto& h : m->hosts) h.uPort = 16;
    m->hosts[1].uPort = 143;  // a Linux-device byte 0x83 renumbered: no such port
    vMatchMbConvToPorts(log_);
    vMatchMuxToPorts(log_);

    EXPECT_EQ(c->settings, p16->settings);
    EXPECT_EQ(cMiss->settings, kNoSettings);
    EXPECT_EQ(m->settings.baud, 9600u);
    EXPECT_EQ(m->uHostCount, MUX_MAX_HOSTS);
    EXPECT_EQ(m->hosts[0].settings, p16->settings);
    EXPECT_EQ(m->hosts[1].settings, kNoSettings);
    const std::string log = sLog();
    // Only the start of the log is compared, which fixes the order: converters, then the
    // multiplexer's shared port, the count error and the host slots. The repeated host lines are
    // counted below.
    EXPECT_EQ(log.rfind("Found Com16 for Async MB Convert Port\n"
                        "ERROR: Did not find CommPort=4 for Async MB Convert Port\n"
                        "Found Com17 for MuxMANAGER Shared Port\n"
                        "ERROR: MuxManager01 lists 12 host ports, 10 kept\n"
                        "Found Com16 for MuxMANAGER Host Port\n"
                        "ERROR: Did not find CommPort=143 for MuxMANAGER Host Port\n",
                        0),
              0u)
        << log;
    // Ten slots are searched and slot 1 misses, which leaves nine hits: the miss does not end the
    // loop.
    EXPECT_EQ(uff_test::uCount(log, "Found Com16 for MuxMANAGER Host Port"), 9u);
    EXPECT_NE(sConsole().find("ERROR: Did not find CommPort=4 for Async MB Convert Port\n"), std::string::npos);
}

// ------------------------------------------------------------ serial console, dial backup, SNET

TEST_F(PortPasses, SerialConsole) {
    // after is the number of serial consoles left once the pass has run: 1 keeps the console, 0
    // turns it off.
    struct Case {
        int32_t port;
        uint16_t after;
        const char* log;
        const char* console;
    };
    // NONE gives two log lines, its own message and then the general one, while a port that does
    // not exist gives only the second. The general message ends without a newline on the console
    // but with one in the log.
    const Case cases[] = {
        {2, 1, "Found COM2 for SerialMMI\n", ""},
        {-1, 0, "ERROR: SerialMMI has Comm Port = NONE\nERROR: SerialMMI found no matching Port\n",
         "ERROR: SerialMMI has Comm Port = NONE\nERROR: SerialMMI found no matching Port"},
        {5, 0, "ERROR: SerialMMI found no matching Port\n", "ERROR: SerialMMI found no matching Port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        vResetModel();
        // The streams collect text across passes, so without this the exact comparisons below
        // would also see the output of earlier cases.
        vClearStreams();
        const SerialPortNode* p = pPort(2, xLine(38400, 0));
        M.slv.wNumSerialMMI = 1;
        M.slv.SerialMMI[MMI_PORT] = c.port;
        vMatchMmiToPort(log_);
        EXPECT_EQ(M.slv.wNumSerialMMI, c.after);
        EXPECT_EQ(sLog(), c.log);
        EXPECT_EQ(sConsole(), c.console);
        if (c.after) {
            EXPECT_EQ(M.slv.SerialMMI[MMI_BAUD], 38400);
            EXPECT_EQ(M.slv.SerialMMI[MMI_KEY], static_cast<int32_t>(p->resourceKey));
        }
    }
}

TEST_F(PortPasses, DialBackupKeepsOnlyChannelsWithMasters) {
    const SerialPortNode* modem = pPort(2, xLine(9600, 0));
    const SerialPortNode* route = pPort(16, xLine(4800, 2));
    for (int32_t ch : {1, 2}) M.chan.masters.append()->lChannel = ch;
    DialFallbackRecord& d = M.slv.xDialFallback;
    M.slv.wNumDialBkup = 1;
    d.lPort = 2;
    d.lRoutePort = 16;
    d.lChanCount = 3;
    // Channels 1, 7 and 2 are listed but only 1 and 2 have masters. Removing 7 closes the gap: the
    // list becomes 1, 2, 0 and the count falls from 3 to 2.
    d.alChannels[0] = 1;
    d.alChannels[1] = 7;
    d.alChannels[2] = 2;
    vMatchDialBkupToPort(log_);
    EXPECT_EQ(M.slv.wNumDialBkup, 1);
    EXPECT_EQ(d.settings, modem->settings);
    // The modem and routing ports are matched separately, each with its own settings, so different
    // baud rates and modes show that they are not mixed up.
    EXPECT_EQ(d.routeSettings, route->settings);
    EXPECT_EQ(d.uRouteKey, route->resourceKey);
    EXPECT_EQ(d.lChanCount, 2);
    EXPECT_EQ(d.alChannels[0], 1);
    EXPECT_EQ(d.alChannels[1], 2);
    EXPECT_EQ(d.alChannels[2], 0);
    EXPECT_EQ(sLog(), "Found COM2 for DialFallback\nFound COM16 for DialFallback Route Port\n"
                      "ERROR: Master Channel 7 does not exist");
    EXPECT_EQ(sConsole(), "ERROR: Master Channel 7 does not exist");
}

TEST_F(PortPasses, DialBackupTurnsOff) {
    struct Case {
        const char* what;
        int32_t modem, route, channels;
        bool usb;
        const char* log;
        int32_t portAfter;
    };
    // A routing port of -1 is allowed and gives no message, while 9 names a port that does not
    // exist and turns the backup off. With the USB flag the modem port is still matched as COM2
    // first, and only then does its number become 256.
    const Case cases[] = {
        {"modem port none", -1, -1, 1, false,
         "ERROR: DialFallback has Modem Port = NONE\nERROR: DialFallback found no matching Modem Port\n", -1},
        {"routing port missing", 2, 9, 1, false,
         "Found COM2 for DialFallback\nERROR: DialFallback found no matching Routing Port\n", 2},
        {"no master channel left", 2, -1, 0, false,
         "Found COM2 for DialFallback\nWARNING: Disabling DialFallback because inadequate Master Channels", 2},
        {"USB modem", 2, -1, 1, true, "Found COM2 for DialFallback\n", 256},
        {"channel count past the list", 2, -1, 40, false, "Found COM2 for DialFallback\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vResetModel();
        vClearStreams();
        // Assigned in every case, also when false, so that the USB setting does not carry over
        // into the case after it.
        S._alCustFlags[38] = c.usb;  // USB_MODEM
        pPort(2, xLine(9600, 0));
        M.chan.masters.append()->lChannel = 1;
        DialFallbackRecord& d = M.slv.xDialFallback;
        M.slv.wNumDialBkup = 1;
        d.lPort = c.modem;
        d.lRoutePort = c.route;
        d.lChanCount = c.channels;
        // Every slot names a channel that has a master, so no entry is dropped for its number and
        // the count alone decides the result.
        for (auto& ch : d.alChannels) ch = 1;
        vMatchDialBkupToPort(log_);
        const std::string log = sLog();
        // Only the start is compared, because a case may log more after the expected text.
        EXPECT_EQ(log.rfind(c.log, 0), 0u) << log;
        EXPECT_EQ(d.lPort, c.portAfter);
        // The backup stays on in just two cases, the USB modem and the count of 40; the first
        // three turn it off.
        EXPECT_EQ(M.slv.wNumDialBkup, c.usb || c.channels == 40 ? 1 : 0);
        // A count of 40 must come down to the size of the channel list, or users of the record
        // would read past its end.
        EXPECT_LE(d.lChanCount, static_cast<int32_t>(DIALBKUP_CHANNELS));
    }
}

TEST_F(PortPasses, SnetMastersAndHostPort) {
    const SerialPortNode* host = pPort(16, xLine(9600, 0));
    const SerialPortNode* m0 = pPort(17, xLine(1200, 2));
    SnetRecord* r = M.slv.snets.append();
    r->lHostPort = 16;
    // The second value is the port number. Slots 0 and 4 are in use with unused ones between them,
    // so the pass has to go through all slots and not stop at the first empty one.
    r->masters[0] = {522, 17, 0};
    r->masters[4] = {523, 30, 0};  // no such port
    vMatchSnetToPorts(log_);
    EXPECT_EQ(r->uCommKey, host->resourceKey);
    EXPECT_EQ(r->commSettings, host->settings);
    EXPECT_EQ(r->slots[0].uResourceKey, m0->resourceKey);
    EXPECT_EQ(r->slots[0].settings, m0->settings);
    // The miss affects slot 4 alone: its port becomes -1 and its key stays 0, while the host port
    // and slot 0 keep their claims.
    EXPECT_EQ(r->masters[4].lPort, -1);
    EXPECT_EQ(r->slots[4].uResourceKey, 0u);
    // The host port is matched again for each master in use, ahead of that master's own port.
    // COM16 therefore appears twice, the second time before the error for slot 4.
    EXPECT_EQ(sLog(), "Found COM16 for SnetComm\nFound COM17 for SnetMast[0]\nFound COM16 for SnetComm\n"
                      "ERROR: SnetMast4 found no matching Port\n");

    // No master in use: the host port is never matched.
    vResetModel();
    vClearStreams();
    pPort(16, xLine(9600, 0));
    SnetRecord* empty = M.slv.snets.append();
    empty->lHostPort = 16;
    vMatchSnetToPorts(log_);
    // COM16 does exist here. The error appears because the host port is searched only on behalf of
    // a master in use, and this record has none.
    EXPECT_EQ(sLog(), "ERROR: SnetComms[16] found no matching Port\n");
}

}  // namespace
