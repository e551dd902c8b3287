// The slave-side files: their bytes, names, option bits and report lines,
// read back with the records the slaves themselves read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/build.hpp"
#include "front/front.hpp"
#include "circuit/io_ports.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "saltrune/files/dnp_outstation_config.hpp"
#include "saltrune/files/slave_config.hpp"
#include "saltrune/files/slave_tcp_config.hpp"
#include "uff_builder.hpp"
#include "slaves/write_slaves.hpp"
#include "build/writers.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

// One set of line settings shared by the nodes and the expected bytes, so a serial file can be
// compared whole: the writer's input and the wanted image come from the same call.
SerialSettings xLine() { return uff_test::xSettings(19200, 8); }

// The helpers append nodes straight to the lists in the global model M, without the parser, so a
// test controls the exact values a writer sees. The pointers handed back refer to nodes inside
// those lists; a test changes or rereads them there, since the writers also store their results in
// the node.
class SlaveFiles : public uff_test::TreeFixture {
protected:
    void vRtu(int32_t channel, int32_t address) {
        RtuConfigNode* r = M.rtu.rtus.append();
        r->lChannel = channel;
        r->lAddress = address;
    }
    // The slave number is the key by which a writer picks its attachments, while unit, channel and
    // RTU are what lands in the file. Serial and network slaves draw on this same list, so an
    // entry for number 1 serves both kinds.
    void vSatt(uint32_t slave, int32_t unit, uint16_t channel, uint16_t rtu) {
        SlaveAttachNode* a = M.slv.slaveAttaches.append();
        a->uSlave = slave;
        a->xAttach = {unit, channel, rtu};
    }
    // Port 16 comes back twice: as the 32-bit word after the two leading half-words of the file
    // and in the "ModbusComSlavePort" log line.
    ComSlaveNode* pComSlave(uint32_t number, uint32_t flags) {
        ComSlaveNode* n = M.slv.comSlaves.append();
        n->uNumber = number;
        n->uFlags = flags;
        n->lPort = 16;
        n->settings = xLine();
        return n;
    }
    NetSlaveNode* pNetSlave(uint32_t number, uint32_t flags) {
        NetSlaveNode* n = M.slv.netSlaves.append();
        n->uNumber = number;
        n->uFlags = flags;
        n->uIpPort = 1502;
        n->uTtl = 30;
        return n;
    }
};

// ------------------------------------------------------------ serial Modbus slave

TEST_F(SlaveFiles, SerialSlaveWithoutAttachments) {
    vWriteComSlave(pComSlave(1, 0x03), R(), log_);
    // The head takes 4 + 4 bytes, the flags 4 and the closing attachment length 4, which leaves 36
    // of the 52 bytes for the line settings. With no attachments the length is still written, as
    // 0.
    const Bytes want = Le{}.u16(1).u16(1).u32(16).settings(xLine()).u32(0x03).u32(0).b;
    ASSERT_EQ(want.size(), 52u);
    EXPECT_EQ(vFile("ModbusSlave01.1.cfg"), want);
    EXPECT_EQ(sLog(), "\nModbusComSlavePort(1)=16\n");
}

TEST_F(SlaveFiles, SerialSlaveOptionBits) {
    struct Case {
        bool chk, strict;
        uint32_t in, out;
    };
    // The RTU status option adds 0x08 and the strict option 0x20: 0x03 becomes 0x0B, 0x81 becomes
    // 0xA1, and with both 0x03 becomes 0x2B. The bits are or-ed in, so those already set, such as
    // 0x80, must survive.
    for (const Case& c : {Case{false, false, 0x03, 0x03}, Case{true, false, 0x03, 0x0B}, Case{false, true, 0x81, 0xA1},
                          Case{true, true, 0x03, 0x2B}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.in << " -> " << c.out);
        vResetModel();
        S._alCustFlags[OPT_SLAVE_CHK_RTUSTAT] = c.chk;
        S._alCustFlags[OPT_STRICT_DBM_SLAVE] = c.strict;
        // Switched on in each case so that the missing 0x40, the bit it gives a network slave,
        // proves the serial writer ignores it.
        S._alCustFlags[OPT_SLAVE_NO_REPLY] = 1;  // the network slave's option only
        ComSlaveNode* n = pComSlave(2, c.in);
        vWriteComSlave(n, R(), log_);
        EXPECT_EQ(n->uFlags, c.out);  // set in the node itself
        const Bytes f = vFile("ModbusSlave02.1.cfg");
        saltrune::ByteReader r(f.data(), f.size());
        ModbusSlaveConfig cfg;
        ASSERT_TRUE(cfg.bRead(r));
        EXPECT_EQ(cfg.uFlags, c.out);
    }
}

TEST_F(SlaveFiles, SerialSlaveAttachmentsAndTheirRtus) {
    // 0x101 & 0xFF is 1, so the attachment on channel 1 finds this RTU and the log expected below
    // has no error line for RTU 17.
    vRtu(0x101, 17);  // the low byte of the channel word counts
    vSatt(1, 5, 1, 17);
    // Belongs to slave 2 and must not reach slave 1's file; that is why two records are expected
    // from three attachments.
    vSatt(2, 6, 1, 17);
    vSatt(1, 9, 3, 40);  // no such RTU: reported, still written
    vWriteComSlave(pComSlave(1, 0x01), R(), log_);
    const Bytes f = vFile("ModbusSlave01.1.cfg");
    saltrune::ByteReader r(f.data(), f.size());
    ModbusSlaveConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_EQ(cfg.uComPort, 16u);
    ASSERT_EQ(cfg.atts.size(), 2u);
    EXPECT_EQ(cfg.atts[0], (SlaveAttachRecord{5, 1, 17}));
    EXPECT_EQ(cfg.atts[1], (SlaveAttachRecord{9, 3, 40}));
    EXPECT_EQ(sLog(), "\nModbusComSlavePort(1)=16\nERROR: RTU(40) on Chan(3) not found\n");
    EXPECT_EQ(sConsole(), "ERROR: RTU(40) on Chan(3) not found\n");

    // The look-up reports only with the detailed report.
    vClearStreams();
    // The second write uses the same node and must give the same bytes, so the report level
    // affects the messages but not the file, and writing again doesn't change the flags or add
    // records.
    S.DbgFlg = 0;
    vWriteComSlave(M.slv.comSlaves.head(), R(), log_);
    EXPECT_EQ(sConsole(), "");
    EXPECT_EQ(vFile("ModbusSlave01.1.cfg"), f);
}

TEST_F(SlaveFiles, AttachmentsBeyondWhatTheSlaveTakesAreLeftOut) {
    // 300 attachments against a limit of 256 leave 44 over, the number both error lines must name.
    // The same 300 entries feed the serial and the network writer.
    for (int i = 0; i < 300; ++i) vSatt(1, i, 1, 1);
    vRtu(1, 1);
    vWriteComSlave(pComSlave(1, 0x01), R(), log_);
    vWriteNetSlave(pNetSlave(1, 0x11), R(), log_);
    const Bytes serial = vFile("ModbusSlave01.1.cfg");
    saltrune::ByteReader r(serial.data(), serial.size());
    ModbusSlaveConfig cfg;
    ASSERT_TRUE(cfg.bRead(r));  // the slave still takes its file
    // Equality with the reader's own limit shows that the list is cut exactly there: one record
    // more and the read above would be at risk, one fewer would lose a valid attachment.
    EXPECT_EQ(cfg.atts.size(), ModbusSlaveConfig::MAX_ATTACH);
    const Bytes net = vFile("MbTcpSlave01d.5.cfg");
    saltrune::ByteReader rn(net.data(), net.size());
    saltrune::ModbusTcpSlaveConfig tcp;
    ASSERT_TRUE(tcp.bReadFile(rn));
    EXPECT_EQ(tcp.atts.size(), saltrune::ModbusTcpSlaveConfig::ATTACH_MAX);
    EXPECT_NE(sLog().find("ERROR: ComSlave01 has 44 attachments more than the 256 it takes; left out\n"),
              std::string::npos);
    EXPECT_NE(sLog().find("ERROR: NetSlave01 has 44 attachments more than the 256 it takes; left out\n"),
              std::string::npos);
}

// ------------------------------------------------------------ network Modbus slave

TEST_F(SlaveFiles, NetworkSlaveNamesFlagsAndServerPort) {
    struct Case {
        bool socks;
        const char* file;
    };
    // The SOCKS option changes nothing but the file name here, from ".5" to ".7"; the wanted bytes
    // are the same for both cases.
    for (const Case& c : {Case{false, "MbTcpSlave03d.5.cfg"}, Case{true, "MbTcpSlave03d.7.cfg"}}) {
        SCOPED_TRACE(c.file);
        vResetModel();
        vClearStreams();
        S._alCustFlags[OPT_EXTRA_TSERV_SOCKS] = c.socks;
        S._alCustFlags[OPT_SLAVE_CHK_RTUSTAT] = 1;
        S._alCustFlags[OPT_STRICT_DBM_SLAVE] = 1;
        S._alCustFlags[OPT_SLAVE_NO_REPLY] = 1;
        vRtu(1, 5);
        vSatt(3, 7, 1, 5);
        NetSlaveNode* n = pNetSlave(3, 0x93);
        vWriteNetSlave(n, R(), log_);
        // Unlike the serial slave, this one takes the no-reply bit 0x40 too: 0x93 | 0x08 | 0x20 |
        // 0x40 = 0xFB, the value expected in the file as well.
        EXPECT_EQ(n->uFlags, 0x93u | 0x08u | 0x20u | 0x40u);
        // The 8 before the record is a length in bytes, not a count: one attachment is a 4-byte
        // unit plus two 2-byte fields for channel and RTU.
        const Bytes want = Le{}.u16(1).u16(1).u32(1502).u32(30).u32(0xFB).u32(8).u32(7).u16(1).u16(5).b;
        EXPECT_EQ(vFile(c.file), want);
        // Besides writing the file, the writer enters its port in a server port list. The count
        // must be 1 in the second case too, so it has to start from zero again after the model is
        // reset.
        EXPECT_EQ(M.wNumKX500portS, 1);
        EXPECT_EQ(auPortS[0], 1502);
        EXPECT_EQ(sLog(), "\nModbusNetSlavePort(3)=1502\n");
    }
}

TEST_F(SlaveFiles, NetworkSlaveMissingRtuListsTheRtus) {
    // The low byte 0x01 matches the attachment's channel, but RTU 5 isn't the 9 asked for, so a
    // matching channel alone must not count as found. The list in the log shows the full channel
    // word, 0x201.
    vRtu(0x201, 5);
    vRtu(2, 6);
    vSatt(1, 7, 1, 9);
    vWriteNetSlave(pNetSlave(1, 0x11), R(), log_);
    EXPECT_EQ(sLog(), "\nModbusNetSlavePort(1)=1502\nERROR: NetSlave RTU(9) on Chan(1) not found in 2\n"
                      "Chan/Rtu=0x201/5\nChan/Rtu=0x2/6\n");
    // The console gets the short message, while the log has the variant with the RTU count, 2, and
    // the list of RTUs.
    EXPECT_EQ(sConsole(), "ERROR: RTU(9) on Chan(1) not found\n");
    EXPECT_TRUE(bExists("MbTcpSlave01d.5.cfg"));
}

// ------------------------------------------------------------ BACnet slave

TEST_F(SlaveFiles, BacnetServerFile) {
    // Each record is 33 words, or 132 bytes. The second and third words are the channel and RTU
    // that the look-up checks: 1/17 exists, 2/99 doesn't and gives the error line, yet its record
    // is still written.
    Le rec1, rec2;
    rec1.u32(1001).u32(1).u32(17);
    rec2.u32(1002).u32(2).u32(99);
    for (uint32_t k = 0; k < 30; ++k) {
        rec1.u32(k);
        rec2.u32(100 + k);
    }
    const Bytes r1 = rec1.b, r2 = rec2.b;
    vRtu(1, 17);
    auto att = [](uint32_t slave, const Bytes& rec) {
        BacnetAttachNode* a = M.slv.bacnetAttaches.append();
        a->uSlave = slave;
        a->bRecord = true;
        std::copy(rec.begin(), rec.end(), a->abRecord.begin());
    };
    att(1, r1);
    // An attachment of slave 2, placed between the two of slave 1, shows that the writer goes by
    // slave number and not by position in the list.
    att(2, r1);
    att(1, r2);
    BacnetSlaveNode* n = M.slv.bacnetSlaves.append();
    n->uNumber = 1;
    n->uScanPacing = 100;
    n->uKind = 3;
    n->uUdpPort = 47808;
    n->uTtl = 60;
    n->uAttachCount = 2;
    vWriteBacNetSlave(n, R(), log_);
    Le want;
    want.u16(1).u16(1).u32(100).u32(3).u32(47808).u32(60);
    // Nine zero words stand between the TTL and the attachment count, which makes the count the
    // fourteenth word after the two half-words.
    for (int i = 0; i < 9; ++i) want.u32(0);
    want.u32(2).raw(r1).raw(r2);
    EXPECT_EQ(vFile("BacnetServer1.1.cfg"), want.b);
    EXPECT_EQ(sLog(), "ERROR: RTU(99) on Chan(2) not found\n");

    // More announced than the list holds: the file ends early, the count stays.
    n->uAttachCount = 3;
    vWriteBacNetSlave(n, R(), log_);
    Bytes w3 = want.b;
    // Offset 4 + 13 * 4 = 56 is the low byte of the little-endian count, so this one byte turns 2
    // into 3 and the rest of the image stays as it was.
    w3[4 + 13 * 4] = 3;
    EXPECT_EQ(vFile("BacnetServer1.1.cfg"), w3);
}

// ------------------------------------------------------------ DNP3 outstations

struct DnpRig {
    DnpOutstationNode* out = nullptr;
    // A serial outstation node holds a pointer to this member, not a copy, so the rig must live
    // until the writer has run.
    SerialSettings line = xLine();

    DnpAttachNode* pAttach(uint32_t outstation, bool strings) {
        DnpAttachNode* a = M.slv.dnpAttaches.append();
        a->uOutstation = outstation;
        a->uAddress = 4;
        a->wChannel = 2;
        a->wRtu = 17;
        a->uFreeze = 1;
        a->uUnsolicited = 5;
        // Each table gets its own range of values (1 to 10, 20 to 23, 300 to 303, 4000 to 4005, 50
        // to 55), so swapped tables or a shifted index show up as a byte difference.
        for (uint32_t i = 0; i < 10; ++i) a->auVariation[i] = 1 + i;
        for (uint32_t i = 0; i < 4; ++i) {
            a->auEventCount[i] = 20 + i;
            a->auEventAddress[i] = 300 + i;
        }
        for (uint32_t i = 0; i < 6; ++i) {
            a->auStaticAddress[i] = 4000 + i;
            a->auStaticCount[i] = 50 + i;
        }
        // Class 1: two entries (kind 1 from 10 for 5, kind 3 from 0 for 65535); class 2
        // empty; class 3 one entry (kind 2 from 7 for 9).
        a->auClassBytes[0] = 12;
        // The byte lengths count 6 per entry, so 12 announces two entries and 6 announces one. In
        // the file an entry takes 8 bytes because its count is widened to 32 bits, hence the 16
        // and 8 in vTables.
        a->classes[0] = {{10, 1, 5}, {0, 3, 0xFFFF}};
        a->auClassBytes[2] = 6;
        a->classes[2] = {{7, 2, 9}};
        if (strings) {
            a->uStrings = 1;
            a->uStringAddress = 7000;
            a->uStringCount = 12;
            a->uStringQueue = 30;
        }
        return a;
    }
    DnpOutstationNode* pOutstation(uint32_t number, bool serial) {
        out = M.slv.dnpOutstations.append();
        out->uNumber = number;
        out->uKind = serial ? DNP_KIND_SERIAL : DNP_KIND_NETWORK;
        out->lPort = serial ? 16 : 20000;
        out->pPortSettings = serial ? &line : nullptr;
        out->uMasterAddress = 9;
        out->uLinkTimeout = 1000;
        out->uLinkRetries = 3;
        out->uApplTimeout = 5000;
        out->uEventPacing = 250;
        out->uRbeRetries = 2;
        // Gives 1 for the odd numbers 1 and 3, a known low bit that must survive when the writer
        // adds its high bits.
        out->uRbeClass = number & 1;
        // Matches a single pAttach for this outstation; a test without attachments has to set it
        // to 0 itself.
        out->uAttachCount = 1;
        return out;
    }
};

// The attachment's block and tables as the compact file holds them.
Le& vCompactBlock(Le& o) {
    // The block is 136 bytes: 16 for the head, then 40, 16, 16, 24 and 24 for the tables. The
    // extended form adds six string words and reaches 160.
    o.u32(4).u16(2).u16(17).u32(1).u32(5);
    for (uint32_t i = 0; i < 10; ++i) o.u32(1 + i);
    for (uint32_t i = 0; i < 4; ++i) o.u32(20 + i);
    for (uint32_t i = 0; i < 4; ++i) o.u32(300 + i);
    for (uint32_t i = 0; i < 6; ++i) o.u32(4000 + i);
    for (uint32_t i = 0; i < 6; ++i) o.u32(50 + i);
    return o;
}
// Entries turn from kind, start, count into start, kind, count widened.
Le& vTables(Le& o) { return o.u32(16).u32(0).u32(8).u16(10).u16(1).u32(5).u16(0).u16(3).u32(0xFFFF).u16(7).u16(2).u32(9); }

TEST_F(SlaveFiles, DnpCompactSerialFile) {
    S._alCustFlags[OPT_HCP_RTC_VIA_SYSCMD] = 1;
    S._alCustFlags[OPT_LINUX_3_XX] = 1;
    M.wNumNtps = 1;
    DnpRig rig;
    rig.pAttach(1, false);
    rig.pAttach(2, false);  // another outstation's
    DnpOutstationNode* n = rig.pOutstation(1, true);
    vWriteDnpOutstation(n, R(), log_);
    // The two options and the nonzero NTP count set above bring in three high bits; together with
    // the low bit that makes 0x38000001, kept in the node and written to the file.
    EXPECT_EQ(n->uRbeClass, 1u | 0x20000000u | 0x10000000u | 0x08000000u);
    Le want;
    want.u16(1).u16(1).u32(9).u32(1000).u32(3).u32(5000).u32(250).u32(2).u32(0x38000001);
    // Number, kind and port are followed by the line settings for a serial outstation only; the
    // network file goes straight from the port to the attachment count.
    want.u32(1).u32(1).u32(16).settings(xLine()).u32(1);
    vCompactBlock(want);
    vTables(want);
    const Bytes f = vFile("DnpOutstation1.1.cfg");
    EXPECT_EQ(f, want.b);
    // rfind with position 0 tests for a prefix, so the log must begin with these lines but may go
    // on after them. No RTU was added to the model, hence the error line.
    EXPECT_EQ(sLog().rfind("\nDnpComSlave(1)=16\nERROR: RTU(17) on Chan(2) not found\n", 0), 0u);

    saltrune::DnpOutstationConfig cfg;
    saltrune::ByteReader r(f.data(), f.size());
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_FALSE(cfg.bExtended);
    ASSERT_EQ(cfg.atts.size(), 1u);
    EXPECT_EQ(cfg.atts[0].classes[0].size(), 2u);
    EXPECT_EQ(cfg.atts[0].classes[2][0], (saltrune::DnpClassEntry{7, 2, 9}));
}

TEST_F(SlaveFiles, DnpExtendedNetworkFile) {
    // With this RTU present the look-up succeeds, and the log can be compared whole with the
    // single port line.
    vRtu(2, 17);
    DnpRig rig;
    rig.pAttach(3, true);
    DnpOutstationNode* n = rig.pOutstation(3, false);
    n->uExtended = 1;
    vWriteDnpOutstation(n, R(), log_);
    Le want;
    // The second half-word is 10 where the compact file has 1; the reader reports the two forms
    // through bExtended.
    want.u16(1).u16(10).u32(9).u32(1000).u32(3).u32(5000).u32(250).u32(2).u32(1);
    want.u32(3).u32(0).u32(20000).u32(1);
    // Each group gets the string points' slot after its four input kinds.
    want.u32(4).u16(2).u16(17).u32(1).u32(5);
    for (uint32_t i = 0; i < 4; ++i) want.u32(1 + i);
    want.u32(0);
    // The ten variations become twelve words: 1 to 4 and a zero, 5 to 8 and a zero, then 9 and 10,
    // so the later values move up past the new slots.
    for (uint32_t i = 4; i < 8; ++i) want.u32(1 + i);
    want.u32(0).u32(9).u32(10);
    for (uint32_t i = 0; i < 4; ++i) want.u32(20 + i);
    want.u32(30);  // string event queue
    for (uint32_t i = 0; i < 4; ++i) want.u32(300 + i);
    want.u32(0);
    for (uint32_t i = 0; i < 4; ++i) want.u32(4000 + i);
    want.u32(7000).u32(4004).u32(4005);  // string address
    for (uint32_t i = 0; i < 4; ++i) want.u32(50 + i);
    want.u32(12).u32(54).u32(55);  // number of strings
    vTables(want);
    const Bytes f = vFile("DnpOutstation3.1.cfg");
    // The parts are the two half-words, ten head words, the attachment count, the 160-byte block,
    // three table lengths and three 8-byte entries: 244 bytes in all.
    EXPECT_EQ(f.size(), 4u + 40u + 4u + 160u + 12u + 24u);
    EXPECT_EQ(f, want.b);
    EXPECT_EQ(sLog(), "\nDnpNetSlave(3)=20000\n");

    saltrune::DnpOutstationConfig cfg;
    saltrune::ByteReader r(f.data(), f.size());
    ASSERT_TRUE(cfg.bRead(r));
    EXPECT_TRUE(cfg.bExtended);
    EXPECT_EQ(cfg.atts[0].uStringAddress, 7000u);
    EXPECT_EQ(cfg.atts[0].uStringCount, 12u);
    EXPECT_EQ(cfg.atts[0].uStringQueue, 30u);
    // Writing the parsed configuration out again must give the same bytes, so the reader loses
    // nothing that the file holds.
    EXPECT_EQ(cfg.vFile(), f);
}

TEST_F(SlaveFiles, DnpFileNamesByOutstationCount) {
    struct Case {
        uint16_t count;
        uint32_t number;
        const char* file;
    };
    // The width of the number follows how many outstations exist, not the number itself:
    // outstation 1 is "1" among nine but "01" among ten.
    for (const Case& c : {Case{9, 9, "DnpOutstation9.1.cfg"}, Case{9, 1, "DnpOutstation1.1.cfg"},
                          Case{10, 1, "DnpOutstation01.1.cfg"}, Case{12, 12, "DnpOutstation12.1.cfg"}}) {
        SCOPED_TRACE(c.file);
        vResetModel();
        DnpRig rig;
        DnpOutstationNode* n = rig.pOutstation(c.number, false);
        n->uAttachCount = 0;
        while (M.slv.dnpOutstations.size() < c.count) M.slv.dnpOutstations.append();
        // The node was taken before the filler nodes were appended, so this relies on the list
        // keeping its nodes in place as it grows. With no attachments the writer still makes a
        // file when called directly.
        vWriteDnpOutstation(n, R(), log_);
        EXPECT_TRUE(bExists(c.file));
    }
}

// ------------------------------------------------------------ through the build driver

TEST_F(SlaveFiles, BuildWritesOnlySlavesWithPortAndAttachments) {
    // The digits in an object's name tie the parts together: satt0101 belongs to comslave01 and
    // satt0301 to comslave03. Slave 3 therefore has its attachment and fails only for its port 5,
    // while slave 2 has a valid port and fails only for want of an attachment.
    const std::vector<uff_test::Obj> objs = {
        {"port01", Le{}.u32(9600).u16(0).u16(8).u16(1).u16(512).u16(512).u16(0xFFFF).u16(0xFFFF).b},
        {"comslave01", Le{}.u16(22).u16(1).b},   // port and attachment: written
        {"comslave02", Le{}.u16(22).u16(1).b},   // no attachment
        {"comslave03", Le{}.u16(22).u16(5).b},   // no such port
        {"satt0101", Le{}.u16(5).u16(2).u16(1).u16(17).b},
        {"satt0301", Le{}.u16(6).u16(2).u16(1).u16(17).b},
        {"netslave04", Le{}.u16(1021).u16(502).u16(0).b},  // no attachment
        {"netdnpslv1", Le{}.u16(141).u16(20000).u16(3).u32(1).u32(2).u32(3).u32(4).u32(5).b},
        {"dnpsatt0101", Bytes(92 + 12, 0)},
    };
    std::vector<uint8_t> image = uff_test::vBuildUff(objs);
    S.AbbrOut = 1;
    S.DbgFlg = 0;  // the closing summary would close the caught log
    ::setenv("SALTRUNE_ROOT", (dir_ / "sys").c_str(), 1);
    ASSERT_EQ(ParseUff(image.data(), image.size(), static_cast<uint32_t>(objs.size())), 0);
    // The working directory belongs to the whole process, so it is moved to the test's directory
    // for the build and put back afterwards, before later tests run.
    const fs::path old = fs::current_path();
    fs::current_path(dir_);
    S._bNoBootLoad = 1;
    vBuildCfg(R());
    fs::current_path(old);
    ::unsetenv("SALTRUNE_ROOT");
    EXPECT_TRUE(bExists("ModbusSlave01.1.cfg"));
    EXPECT_FALSE(bExists("ModbusSlave02.1.cfg"));
    EXPECT_FALSE(bExists("ModbusSlave03.1.cfg"));
    EXPECT_FALSE(bExists("MbTcpSlave04d.5.cfg"));
    EXPECT_TRUE(bExists("DnpOutstation1.1.cfg"));
    const std::string dbg = sDbg();
    EXPECT_NE(dbg.find("ERROR: ComSlave03 found no matching Port\n"), std::string::npos);
    EXPECT_NE(dbg.find("No SlvAttach 4\n"), std::string::npos);
    // Slaves left out on purpose must not count as failed writes.
    EXPECT_EQ(g_iWriteFailures, 0);
}

}  // namespace
