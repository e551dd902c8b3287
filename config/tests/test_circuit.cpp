// Circuit objects: body and decoder, the port pass, and the RTU circuit record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "front/console.hpp"
#include "circuit/decode_circuit.hpp"
#include "model/model.hpp"
#include "build/passes.hpp"
#include "saltrune/wire.hpp"
#include "front/uff_object.hpp"
#include "circuit/circuit_rows.hpp"
#include "circuit/write_circuit.hpp"
#include "model_fixture.hpp"
#include "test_support.hpp"

namespace {

using uff_test::Bytes;
using uff_test::Le;

// Flushes first so buffered writes reach the stream, then reads from the start in 4096-byte
// chunks. append takes the count fread returned, so NUL bytes in binary records survive. The
// stream stays open and is left at its end, so later reads of a growing log see the earlier text
// again.
Bytes vReadBytes(std::FILE* f) {
    const std::string s = [&] {
        std::fflush(f);
        std::string t;
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) t.append(buf, n);
        return t;
    }();
    return Bytes(s.begin(), s.end());
}

using uff_test::uCount;

using uff_test::xSettings;

// Records of the circuit object.
Bytes vDirect(int16_t primary, int16_t secondary, int16_t redundancy) {
    // Eight bytes: type 0, then primary, secondary and redundancy as 16-bit words at offsets 2, 4
    // and 6. The casts keep the bit pattern of negative values, so port -1 is stored as 0xFFFF.
    return Le{}.u16(0).u16(static_cast<uint16_t>(primary)).u16(static_cast<uint16_t>(secondary))
        .u16(static_cast<uint16_t>(redundancy)).b;
}
// Twelve bytes when ip has its four: type, address, a 16-bit word, then a 32-bit time. The report
// and writer tests treat that word as a TCP port for type 10 and as a slot number for type 14.
Bytes vTcp(uint16_t type, Bytes ip, uint16_t portOrSlot, uint32_t ttl) {
    return Le{}.u16(type).raw(ip).u16(portOrSlot).u32(ttl).b;
}
// A 12-byte header followed by 13 bytes per server, four of address and nine of interface name. A
// negative announced writes the true list length, for example 26 for two servers; any other value
// goes in as given, so a test can make the header disagree with the data.
Bytes vServers(uint16_t type, uint32_t delay, uint16_t portOrSlot, const std::vector<Bytes>& ips,
               long announced = -1) {
    Le o;
    o.u16(type).u32(delay).u16(portOrSlot);
    o.u32(announced < 0 ? static_cast<uint32_t>(ips.size() * 13) : static_cast<uint32_t>(announced));
    for (const auto& ip : ips) o.raw(ip).text("eth0XXXXX", 9);  // nine bytes, no NUL of its own
    return o.b;
}
// Standard Data Highway RS-232 record (17 bytes).
Bytes vDh232(uint16_t port, uint8_t checksum) {
    // The words after the port all differ (500, 3, 700, 4, 25), so a decoder that reads one field
    // too early or too late fails a comparison instead of finding an equal value by chance.
    return Le{}.u16(13).u8(1).u8(9).u16(port).u16(500).u16(3).u16(700).u16(4).u16(25).u8(checksum).b;
}
// The 386-104 form (18 bytes): link byte at 4, the rest one further on.
Bytes vDh232For104(uint16_t port, uint8_t link, uint8_t checksum) {
    // Same values and order as the standard record. The extra link byte moves the port from offset
    // 4 to offset 5, and only the total length, 18 against 17, tells the two forms apart when the
    // link value is not known.
    return Le{}.u16(13).u8(1).u8(9).u8(link).u16(port).u16(500).u16(3).u16(700).u16(4).u16(25).u8(checksum).b;
}
// options8 must hold exactly eight bytes; with fewer or more the record no longer has its 19
// bytes, and nothing here checks it.
Bytes vDhPlus(uint8_t baud, const Bytes& options8) {
    return Le{}.u16(12).u8(1).u8(12).u16(100).u16(200).u16(300).u8(baud).raw(options8).b;
}
// 26 bytes: the type word and twelve 16-bit words, five set here and seven fixed in the loop. The
// writer copies those twelve words unchanged, so their order here is also the order expected in
// the output record.
Bytes vBell202(int16_t port, int16_t uart, int16_t carrier, int16_t dekey) {
    Le o;
    o.u16(25).u16(static_cast<uint16_t>(port)).u16(static_cast<uint16_t>(uart)).u16(1200)
        .u16(static_cast<uint16_t>(carrier)).u16(static_cast<uint16_t>(dekey));
    for (uint16_t v : {1, 0, 2, 8, 10, 0, 1}) o.u16(v);
    return o.b;
}

// Drives a circuit through its three stages: pCircuit decodes an object into a node of the global
// model, vMatchCiruitsToPorts links the nodes to serial ports, and vWrite produces the bytes for
// an RTU on that circuit. Tests of port circuits must run the pass between the other two, since
// decoding alone leaves a port circuit without key or settings.
class Circuits : public uff_test::ModelFixture {
protected:
    // Hides the base method of the same name and must therefore qualify the call, or it would call
    // itself. Ports are looked up by their renumbered value, so a circuit decoded with port 4
    // needs pPort(16) here.
    uff::SerialPortNode* pPort(uint32_t number, uint32_t baud = 9600, int32_t word = 8) {
        return ModelFixture::pPort(number, xSettings(baud, word));
    }

    // Hands the object to the body as the walk would; the bytes stay alive in the fixture.
    uff::CircuitNode* pCircuit(const char* name, Bytes bytes) {
        // The body changes the object itself, cutting its name and setting the skip flag, so both
        // are copied out for the tests. The result is the last node of the model's list; tests
        // hold several of these pointers across later calls and rely on nodes staying where they
        // are.
        uff::UffObject& o = xObject(name, std::move(bytes));
        uff::vBodyCircuit(o);
        lastName_ = o.name;
        lastSkip_ = o.bSkipPause;
        return uff::M.cir.circuits.last();
    }
    // Bytes of the most recently created object as the body left them. Tests compare them with the
    // input to show that decoding renumbers the node and not the source.
    const Bytes& lastObject() const { return bytes_.back(); }

    // Appends an RTU that refers to the circuit. Address 17 is what appears as Rtu00017 in the
    // writer's messages, and channel 7 matches the cir07xx names. Poll and command sizes are only
    // counts: no tables are attached.
    uff::RtuConfigNode* pRtu(uff::CircuitNode* c, int32_t protocol, uint32_t pollBytes = 32, uint32_t cmdBytes = 0) {
        uff::RtuConfigNode* r = uff::M.rtu.rtus.append();
        r->lAddress = 17;
        r->lChannel = 7;
        r->lProtocol = protocol;
        r->uTries = 3;
        r->uPollBytes = pollBytes;
        r->uCmdBytes = cmdBytes;
        // With no circuit the kind keeps its initial value and the caller sets it, as the virtual
        // PLC test does with kind 8.
        if (c) {
            r->uCircuitKind = c->uKind;
            r->pCircuit = c;
        }
        return r;
    }

    // Gives the writer an empty temporary file, so the result holds just what this call wrote.
    // Messages go to the shared log and add up over calls.
    Bytes vWrite(uff::RtuConfigNode* r) {
        std::FILE* f = std::tmpfile();
        uff::vWriteRtuCircuit(r, f, log_);
        Bytes b = vReadBytes(f);
        std::fclose(f);
        return b;
    }

    std::string lastName_;
    bool lastSkip_ = false;
};

// Reads a little-endian signed word; the cast turns 0xFFFF back into -1. The caller must make sure
// that off + 1 is inside the vector.
int16_t s16At(const Bytes& b, size_t off) { return static_cast<int16_t>(b[off] | (b[off + 1] << 8)); }

// ------------------------------------------------------------- decoding

TEST_F(Circuits, NameGivesChannelAndCircuitAndIsCut) {
    // Two digits each for channel and circuit: "0312" gives 3 and 12, and the circuit digits are
    // then cut from the object's name. A null circuit needs nothing beyond its type word, which
    // keeps the record out of the way.
    uff::CircuitNode* c = pCircuit("cir0312", Le{}.u16(21).b);
    EXPECT_EQ(c->uChannel, 3u);
    EXPECT_EQ(c->uCircuit, 12u);
    EXPECT_EQ(lastName_, "cir03");
    EXPECT_EQ(uff::M.cir.circuits.size(), 1u);
}

TEST_F(Circuits, DirectPortsAreRenumberedBeforeTheReportAndTheObjectStays) {
    struct Case {
        bool option;
        int16_t in, out;
    };
    // Without the option, port 4 moves up by 12 to 16. With it, 4 to 7 keep their numbers and 8
    // becomes 16, while 52 becomes 64 and 60 becomes 72. The value -1 stands for no port and
    // passes through unchanged in both modes.
    const Case cases[] = {{false, 2, 2},  {false, 3, 3}, {false, 4, 16}, {true, 4, 4},   {true, 7, 7},
                          {true, 8, 16},  {true, 52, 64}, {true, 60, 72}, {false, -1, -1}, {true, -1, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "port " << k.in << " option " << k.option);
        uff::vResetModel();
        uff::S._alCustFlags[uff::OPT_H4_ONBOARD_COM4_7] = k.option ? 1 : 0;
        // A new console file for each case. Otherwise a port line printed by an earlier case could
        // satisfy the search below. The new descriptor has to be registered again, because the one
        // the console was using has just been closed.
        std::fclose(con_);
        con_ = std::tmpfile();
        uff::vConsoleFds(0, ::fileno(con_));
        uff::CircuitNode* c = pCircuit("cir0101", vDirect(k.in, k.in, 1));
        EXPECT_EQ(lastObject(), vDirect(k.in, k.in, 1)) << "the loaded object is never edited";
        EXPECT_EQ(uff::lCirParam32(*c, uff::CIR_P_PRIMARY), k.out);
        EXPECT_EQ(uff::lCirParam32(*c, uff::CIR_P_SECONDARY), k.out);
        const std::string con = sConsole();
        EXPECT_NE(con.find("\n  Primary Port: " + std::to_string(k.out) + "\n"), std::string::npos) << con;
    }
}

TEST_F(Circuits, KindsParametersAndKeysByRecordType) {
    struct Case {
        const char* what;
        Bytes object;
        uint32_t kind;
        bool ownKey;
    };
    const Bytes ip = {10, 1, 2, 3};
    // Kind is what the rest of the program switches on, and it is not the record type: type 0
    // gives 1 or 3 depending on the redundancy word, and types 10 and 14 both give 4. An unlisted
    // type becomes its own kind, as 7 and 200 show. Kinds with ownKey get their resource key while
    // decoding; the others stay at 0.
    const std::vector<Case> cases = {
        {"direct dedicated", vDirect(1, 2, 0), 1, false},
        {"direct alternating", vDirect(1, 2, 1), 3, false},
        {"bit synchronous", Le{}.u16(5).raw(Bytes(24, 1)).b, 16, false},
        {"tcp", vTcp(10, ip, 502, 60), 4, true},
        {"df1 tcp", vTcp(14, ip, 3, 60), 4, true},
        {"modbus plus", Le{}.u16(11).raw({1, 2, 3, 4, 5}).b, 64, true},
        {"dh+", vDhPlus(1, Bytes(8, 0)), 128, false},
        {"dh rs-232", vDh232(2, 1), 256, false},
        {"virtual", Le{}.u16(20).u16(5).b, 1, false},
        {"null", Le{}.u16(21).b, 32, true},
        {"bell 202", vBell202(2, 0, 0, 0), 20, false},
        {"servers", vServers(110, 5, 502, {ip}), 104, true},
        {"df1 servers", vServers(114, 5, 2, {ip}), 104, true},
        {"unknown small", Le{}.u16(7).u16(3).b, 7, false},
        {"unknown large", Le{}.u16(200).u16(3).b, 200, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uff::vResetModel();
        // Uses up the first key after the reset, so a circuit that takes its own must get 2. Were
        // the port left out, the test could not tell a shared counter from one that circuits keep
        // for themselves.
        pPort(0);  // key 1
        uff::CircuitNode* c = pCircuit("cir0203", k.object);
        EXPECT_EQ(c->uKind, k.kind);
        EXPECT_EQ(c->uResourceKey, k.ownKey ? 2u : 0u);
    }
}

TEST_F(Circuits, ParameterLayoutsOfTheNode) {
    uff::CircuitNode* tcp = pCircuit("cir0102", vTcp(10, {192, 168, 0, 9}, 502, 3600));
    EXPECT_EQ(Bytes(tcp->abParams, tcp->abParams + 4), (Bytes{192, 168, 0, 9}));
    EXPECT_EQ(uff::uCirParam32(*tcp, uff::CIR_P_TCP_PORT), 502u);
    EXPECT_EQ(uff::uCirParam32(*tcp, uff::CIR_P_TCP_TTL), 3600u);

    // The record has only five routing bytes, yet the node's field is eight wide and the rest must
    // be zero, because the writer sends all eight. The channel comes from the name: cir0402 gives
    // 4.
    uff::CircuitNode* mbp = pCircuit("cir0402", Le{}.u16(11).raw({9, 8, 7, 6, 5}).b);
    EXPECT_EQ(Bytes(mbp->abParams, mbp->abParams + 8), (Bytes{9, 8, 7, 6, 5, 0, 0, 0}));
    EXPECT_EQ(uff::lCirParam32(*mbp, uff::CIR_P_MBP_CHANNEL), 4);

    uff::CircuitNode* dh = pCircuit("cir0103", vDh232(2, 1));
    EXPECT_EQ(dh->abParams[0], 1);
    EXPECT_EQ(dh->abParams[1], 9);
    EXPECT_EQ(uff::uCirParam16(*dh, uff::CIR_P_DH232_PORT), 2);
    // The node keeps the words after the port in record order without padding, so they sit at odd
    // offsets. Offset 19 holds 500, the word straight after the port, and offset 29 holds the
    // closing checksum byte. Read them through the accessor rather than by casting a pointer.
    EXPECT_EQ(uff::uCirParam16(*dh, 19), 500);
    EXPECT_EQ(dh->abParams[29], 1);

    // The port words in the record, 5 and 6, are ignored: a virtual circuit is always given
    // primary 79 and no secondary.
    uff::CircuitNode* v = pCircuit("cir0104", Le{}.u16(20).u16(5).u16(6).b);
    EXPECT_EQ(uff::lCirParam32(*v, uff::CIR_P_PRIMARY), 79);
    EXPECT_EQ(uff::lCirParam32(*v, uff::CIR_P_SECONDARY), -1);

    // A list reuses the single-server slots: the connect delay goes where the time to live would
    // be, and the place of the address is zero. The addresses themselves are in servers, while
    // uServerListSize keeps the length in bytes, 2 x 13 = 26.
    uff::CircuitNode* list = pCircuit("cir0105", vServers(110, 7, 502, {{1, 2, 3, 4}, {5, 6, 7, 8}}));
    EXPECT_EQ(uff::uCirParam32(*list, 0), 0u);
    EXPECT_EQ(uff::uCirParam32(*list, uff::CIR_P_TCP_PORT), 502u);
    EXPECT_EQ(uff::uCirParam32(*list, uff::CIR_P_TCP_TTL), 7u);
    EXPECT_EQ(list->uServerListSize, 26u);
    ASSERT_EQ(list->servers.size(), 2u);
    EXPECT_EQ(Bytes(list->servers[1].abIp, list->servers[1].abIp + 4), (Bytes{5, 6, 7, 8}));
    EXPECT_STREQ(list->servers[0].acInterface, "eth0XXXX");
}

TEST_F(Circuits, DataHighwayRs232PortAndThe386104Fold) {
    // Standard form: the port at 4 is renumbered.
    uff::CircuitNode* c = pCircuit("cir0101", vDh232(5, 0));
    EXPECT_EQ(lastObject(), vDh232(5, 0));
    EXPECT_EQ(uff::uCirParam16(*c, uff::CIR_P_DH232_PORT), 17);
    EXPECT_NE(sConsole().find("DATA HIGHWAY RS-232 NETWORK\n  Driver Type : DH+"), std::string::npos);

    struct Case {
        bool option;
        uint8_t link, checksum, want;
    };
    // The want column is the checksum byte plus 2 when the option is on and the link byte is 0:
    // checksum 1 gives 3 and checksum 0 gives 2. With link 1, or with the option off, the checksum
    // passes through alone.
    const Case cases[] = {{true, 0, 1, 3}, {true, 1, 1, 1}, {false, 0, 1, 1}, {true, 0, 0, 2}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "option " << k.option << " link " << int(k.link));
        uff::S._alCustFlags[uff::OPT_DF1_DUPLEX_CTRL] = k.option;
        uff::CircuitNode* n = pCircuit("cir0102", vDh232For104(4, k.link, k.checksum));
        // Folded into the standard layout, port renumbered once; the object as it came.
        EXPECT_EQ(lastObject(), vDh232For104(4, k.link, k.checksum));
        // Port 4 becomes 16 when renumbered once; a second round would give 28. The values 500 and
        // 25 at +2 and +10 show that every word behind the link byte was moved back by one, not
        // just the port.
        EXPECT_EQ(uff::uCirParam16(*n, uff::CIR_P_DH232_PORT), 16);
        EXPECT_EQ(uff::uCirParam16(*n, uff::CIR_P_DH232_PORT + 2), 500);
        EXPECT_EQ(uff::uCirParam16(*n, uff::CIR_P_DH232_PORT + 10), 25);
        EXPECT_EQ(n->abParams[29], k.want);
    }
    // The console is not replaced in the loop, so it holds the reports of all four cases. That is
    // why both link protocol texts can be searched for in the same string.
    const std::string con = sConsole();
    EXPECT_NE(con.find("for 386-104\n  Driver Type : DH+\n  Station Adr : 9\n  LinkProtocol: FULL DUPLEX\n"
                       "  Serial Port : 16\n"),
              std::string::npos)
        << con;
    EXPECT_NE(con.find("LinkProtocol: HALF DUPLEX"), std::string::npos);
}

TEST_F(Circuits, ServerListsPrintWholeEntriesAndAreCappedToTheObject) {
    const Bytes a = {10, 0, 0, 1}, b = {10, 0, 0, 2};
    uff::CircuitNode* two = pCircuit("cir0101", vServers(110, 9, 502, {a, b}));
    ASSERT_EQ(two->servers.size(), 2u);
    EXPECT_STREQ(two->servers[1].acInterface, "eth0XXXX");  // interface names cut at 8 characters
    // Offset 24 is the last character of the first interface name: 12 header bytes, 4 address
    // bytes and 8 characters before it. The cut to eight characters makes room for a terminator in
    // the node, and must not write one into the object.
    EXPECT_EQ(lastObject()[12 + 12], 'X') << "in the node, not in the object";
    std::string con = sConsole();
    EXPECT_EQ(uCount(con, "Server IP"), 2u);
    EXPECT_NE(con.find("Server Port : 502\n  ConnectDelay: 9 seconds\n  Server IP   : 010.000.000.001\n"
                       "  Interface   : eth0XXXX\n"),
              std::string::npos)
        << con;

    // 27 bytes: the partial third entry is ignored.
    Bytes odd = vServers(114, 9, 4, {a, b}, 27);
    // The extra byte makes the data really 27 bytes long, so the announced length is true and no
    // cap applies. 27 / 13 leaves two whole entries and one byte over; the stored size stays 27
    // all the same.
    odd.push_back(0x55);
    uff::CircuitNode* c = pCircuit("cir0102", odd);
    EXPECT_EQ(c->uServerListSize, 27u);
    con = sConsole();
    // Four because the console still contains the two lines of the first circuit; this one adds
    // two, not three.
    EXPECT_EQ(uCount(con, "Server IP"), 4u);
    EXPECT_NE(con.find("Fixed at 0xAF12 or 44818 or 2222\n  Slot Number : 4\n"), std::string::npos);

    // An announced length beyond the object is capped.
    uff::CircuitNode* big = pCircuit("cir0103", vServers(110, 9, 502, {a}, 1000));
    // The header claims 1000 bytes but the object has one entry, so the size falls to 13. Without
    // the cap the decoder would read past the end of the object's memory.
    EXPECT_EQ(big->uServerListSize, 13u);
    EXPECT_NE(sDbg().find("ERROR: Circuit0103 server list of 1000 bytes exceeds the object; 13 bytes kept"),
              std::string::npos);
}

TEST_F(Circuits, Bell202NamesAndUnits) {
    struct Case {
        int16_t uart, carrier;
        const char *uartText, *carrierText;
    };
    // The last row uses codes that have no text: UART 7 and carrier 9 must print an empty field
    // and leave the rest of the line layout intact.
    const Case cases[] = {{4, 7, "Async Even,8,1", "Constant Carrier"},
                          {32, 0, "Conitel 20/20 Sync", "None"},
                          {7, 9, "", ""}};
    for (const Case& k : cases) {
        std::fclose(con_);
        con_ = std::tmpfile();
        uff::vConsoleFds(0, ::fileno(con_));
        pCircuit("cir0101", vBell202(2, k.uart, k.carrier, 3));
        const std::string con = sConsole();
        EXPECT_NE(con.find(std::string("\n  UART Mode   : ") + k.uartText + "\n  Baud Rate   : 1200\n"),
                  std::string::npos)
            << con;
        // Soft dekey 3 is printed as 21, that is 3 x 7, while the node and the output record keep
        // the raw value.
        EXPECT_NE(con.find(std::string("\n  CarrierDelay: ") + k.carrierText + "\n  Soft Dekey  : 21\n"),
                  std::string::npos)
            << con;
        EXPECT_NE(con.find("CarrierLock : 14 msec"), std::string::npos);
    }
}

TEST_F(Circuits, ReportCaptionsAndAbbreviatedReport) {
    pCircuit("cir0101", Le{}.u16(99).b);
    pCircuit("cir0102", Le{}.u16(20).b);
    pCircuit("cir0103", vDhPlus(2, {1, 0, 1, 0, 1, 1, 0, 1}));
    const std::string con = sConsole();
    // The heading shows the full name although the body cuts it, so the report line has to be
    // printed before the cut.
    EXPECT_NE(con.find("\n\n@@cir0101@@       2 bytes @ 128\n  Circuit Type: UNKNOWN(99)"), std::string::npos) << con;
    EXPECT_NE(con.find("VIRTUAL (Kalvet Interpreter)\n  Virtual Pair: /dev/obncomm78/79 (forced)"),
              std::string::npos);
    EXPECT_NE(con.find("BaudRate    : 230.4\n  DuplicateMsg: Checking\n  DiagnostMsgs: Disabled\n"),
              std::string::npos)
        << con;
    EXPECT_NE(con.find("On Token    : Send Multiple\n  Globald Data: Disable\n  512 ByteBfrs: Use DH+ Only"),
              std::string::npos);
    EXPECT_EQ(uff::M.cir.circuits.size(), 3u);
    EXPECT_EQ(uff::M.cir.circuits.last()->uKind, 128u);

    // Abbreviated: nothing printed, the same changes made.
    std::fclose(con_);
    con_ = std::tmpfile();
    uff::vConsoleFds(0, ::fileno(con_));
    // From here the report is suppressed. Renumbering, the kind and the name cut sit outside the
    // printing code and must still happen: primary 4 becomes 16 in the node, while the object's
    // word at offset 2 stays 4.
    uff::S.AbbrOut = 1;
    uff::CircuitNode* c = pCircuit("cir0104", vDirect(4, -1, 0));
    EXPECT_EQ(sConsole(), "");
    EXPECT_TRUE(lastSkip_);
    EXPECT_EQ(s16At(lastObject(), 2), 4);
    EXPECT_EQ(uff::lCirParam32(*c, uff::CIR_P_PRIMARY), 16);
    EXPECT_EQ(c->uKind, 1u);
}

// The loaded object is only read: decoding it again (a second walk of the
// same image) gives the same node, never a port renumbered twice or a
// 386-104 record folded twice.
TEST_F(Circuits, DecodingTheSameObjectTwiceGivesTheSameNode) {
    struct Case {
        const char* what;
        Bytes object;
    };
    const Case cases[] = {
        {"direct", vDirect(4, 5, 1)},
        {"dh rs-232", vDh232(5, 1)},
        {"dh rs-232 for 386-104", vDh232For104(4, 0, 1)},
        {"servers", vServers(110, 9, 502, {{10, 0, 0, 1}, {10, 0, 0, 2}})},
    };
    // With the option on and a link byte of 0, the 386-104 case takes the branch that changes the
    // checksum byte, so folding twice would show up in the comparison.
    uff::S._alCustFlags[uff::OPT_DF1_DUPLEX_CTRL] = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uff::UffObject& o = xObject("cir0101", k.object);
        uff::vBodyCircuit(o);
        // Channel and circuit are parsed from the name, so the second decode needs the full one
        // back. Without this line it would see only "cir01" and the comparison would not be of
        // like with like.
        std::strncpy(o.name, "cir0101", 12);  // the body cuts the name
        uff::vBodyCircuit(o);
        EXPECT_EQ(bytes_.back(), k.object);
        // Both nodes are looked up after the second decode, as the last two entries of the list.
        // The whole parameter block is compared, so bytes that no accessor reads must match as
        // well.
        const uff::CircuitNode& a = uff::M.cir.circuits[uff::M.cir.circuits.size() - 2];
        const uff::CircuitNode& b = *uff::M.cir.circuits.last();
        EXPECT_EQ(Bytes(a.abParams, a.abParams + sizeof a.abParams), Bytes(b.abParams, b.abParams + sizeof b.abParams));
        EXPECT_EQ(a.uKind, b.uKind);
        ASSERT_EQ(a.servers.size(), b.servers.size());
        for (size_t i = 0; i < a.servers.size(); ++i)
            EXPECT_STREQ(a.servers[i].acInterface, b.servers[i].acInterface);
    }
}

TEST_F(Circuits, ShortRecordsAreReportedAndGiveNoCircuit) {
    Bytes direct6 = vDirect(1, 2, 0);
    direct6.resize(6);
    Bytes tcp8 = vTcp(10, {1, 2, 3, 4}, 502, 0);
    tcp8.resize(8);
    Bytes dh16 = vDh232(2, 0);
    dh16.resize(16);  // neither form: too short for the 386-104 layout
    // Each record is cut below what its type needs: nothing at all, half a type word, 6 of 8
    // bytes, 8 of 12, and 16 of 17. The decoder must check the length before reading any field.
    for (const Bytes& b : {Bytes{}, Bytes{0}, direct6, tcp8, dh16}) {
        uff::CircuitNode* c = pCircuit("cir0101", b);
        // A node is appended even for a rejected record, which is why the list grows to five. Kind
        // 0 and key 0 mark it as empty, so code that walks the circuits has to cope with such
        // nodes.
        EXPECT_EQ(c->uKind, 0u);
        EXPECT_EQ(c->uResourceKey, 0u);
    }
    EXPECT_EQ(uff::M.cir.circuits.size(), 5u);
    EXPECT_EQ(uCount(sDbg(), "ERROR: Circuit0101"), 5u);
}

// ----------------------------------------------------------------- pass

TEST_F(Circuits, SharedPortSharesKeyAndTcpCircuitsOwnKeys) {
    // Two circuits on one serial port must carry that port's key, since they share a line. The two
    // TCP circuits have the same address and port on purpose: each still gets a key of its own,
    // because the key is handed out per circuit and not per address.
    uff::SerialPortNode* p2 = pPort(2);
    uff::CircuitNode* a = pCircuit("cir0101", vDirect(2, -1, 0));
    uff::CircuitNode* b = pCircuit("cir0201", vDirect(2, -1, 0));
    uff::CircuitNode* t1 = pCircuit("cir0102", vTcp(10, {10, 0, 0, 1}, 502, 0));
    uff::CircuitNode* t2 = pCircuit("cir0202", vTcp(10, {10, 0, 0, 1}, 502, 0));
    uff::vMatchCiruitsToPorts(log_);
    EXPECT_EQ(a->uResourceKey, p2->resourceKey);
    EXPECT_EQ(b->uResourceKey, p2->resourceKey);
    EXPECT_EQ(a->pPrimary, &p2->settings);
    EXPECT_NE(t1->uResourceKey, t2->uResourceKey);
    EXPECT_NE(t1->uResourceKey, 0u);
    EXPECT_NE(t1->uResourceKey, p2->resourceKey);
    EXPECT_EQ(t1->pPrimary, nullptr);
    EXPECT_NE(sLog().find("Found Primary COM2 for Circuit0101\nFound Primary COM2 for Circuit0201\n"),
              std::string::npos);
}

TEST_F(Circuits, VirtualCircuitAlwaysUsesPort79AndUnknownOddTypesPort0) {
    // Port 5 is the number written in both records and comes first in the list, so binding by
    // record value or by list position would pick it. The virtual circuit must go to 79 and the
    // unknown type to 0.
    pPort(5);
    uff::SerialPortNode* p79 = pPort(79);
    uff::SerialPortNode* p0 = pPort(0);
    uff::CircuitNode* v = pCircuit("cir0101", Le{}.u16(20).u16(5).u16(5).b);
    uff::CircuitNode* odd = pCircuit("cir0102", Le{}.u16(7).u16(5).b);
    uff::vMatchCiruitsToPorts(log_);
    EXPECT_EQ(v->pPrimary, &p79->settings);
    EXPECT_EQ(v->uResourceKey, p79->resourceKey);
    EXPECT_EQ(odd->pPrimary, &p0->settings);
    EXPECT_EQ(odd->uResourceKey, p0->resourceKey);
}

TEST_F(Circuits, MissingPrimaryIsReportedAndLeftUnbound) {
    pPort(2);
    uff::CircuitNode* a = pCircuit("cir0101", vDirect(3, -1, 0));
    // The secondary, port 2, does exist here. Since the primary 3 is not found, the secondary is
    // not even looked up: the pair stays wholly unbound and the log never mentions a secondary.
    uff::CircuitNode* b = pCircuit("cir0102", vDirect(3, 2, 1));
    uff::CircuitNode* dh = pCircuit("cir0103", vDh232(1, 0));
    // Remembers the end of the port list, so that a placeholder port added by the pass would be
    // noticed by the comparisons below.
    uff::SerialPortNode* tail = uff::M.chan.serials.last();
    uff::vMatchCiruitsToPorts(log_);
    for (uff::CircuitNode* c : {a, b, dh}) {
        EXPECT_EQ(c->pPrimary, nullptr);
        EXPECT_EQ(c->pSecondary, nullptr);
        EXPECT_EQ(c->uResourceKey, 0u);
        EXPECT_TRUE(uff::bCircuitUnbound(*c));
    }
    // No port was invented and the DH port number is unchanged.
    EXPECT_EQ(uff::M.chan.serials.size(), 1u);
    EXPECT_EQ(uff::M.chan.serials.last(), tail);
    EXPECT_EQ(uff::uCirParam16(*dh, uff::CIR_P_DH232_PORT), 1);
    const std::string log = sLog(), con = sConsole();
    EXPECT_NE(log.find("ERROR: Circuit0101 found no matching Primary-3\n"), std::string::npos);
    EXPECT_NE(con.find("ERROR: Circuit0102 found no matching Primary\n"), std::string::npos);
    EXPECT_NE(con.find("ERROR: DH Circuit0103 found no matching Port COM1. Left unbound\n"), std::string::npos);
    EXPECT_EQ(log.find("Secondary"), std::string::npos);
    EXPECT_EQ(log.find("Virtual Port"), std::string::npos);
}

TEST_F(Circuits, EmptyPortListLeavesEveryPortCircuitUnbound) {
    uff::CircuitNode* a = pCircuit("cir0101", vDirect(2, -1, 0));
    uff::CircuitNode* dh = pCircuit("cir0102", vDh232(2, 0));
    uff::CircuitNode* bell = pCircuit("cir0103", vBell202(2, 0, 0, 0));
    // Runs the search over a list with no ports at all. The head must stay null, and each kind of
    // port circuit must end unbound with its own message.
    uff::vMatchCiruitsToPorts(log_);
    EXPECT_EQ(uff::M.chan.serials.size(), 0u);
    EXPECT_EQ(uff::M.chan.serials.head(), nullptr);
    for (uff::CircuitNode* c : {a, dh, bell}) EXPECT_TRUE(uff::bCircuitUnbound(*c));
    EXPECT_NE(sConsole().find("ERROR: Bell 202 Circuit0103 found no matching Port\n"), std::string::npos);
}

TEST_F(Circuits, InvalidAndNonePorts) {
    pPort(1);
    // 116 + 12 gives 128, which is rejected as a number before any search. The Bell 202 port is
    // not renumbered on decoding, so its message shows 25 as it stands in the record.
    uff::CircuitNode* dh = pCircuit("cir0101", vDh232(116, 0));  // renumbered to 128
    uff::CircuitNode* bell = pCircuit("cir0102", vBell202(25, 0, 0, 0));
    uff::CircuitNode* none = pCircuit("cir0103", vDirect(-1, -1, 0));
    uff::CircuitNode* pair = pCircuit("cir0104", vDirect(1, -1, 1));
    uff::vMatchCiruitsToPorts(log_);
    EXPECT_EQ(dh->pPrimary, nullptr);
    EXPECT_EQ(bell->pPrimary, nullptr);
    // NONE becomes COM1 in name only: nothing is linked.
    EXPECT_EQ(uff::lCirParam32(*none, uff::CIR_P_PRIMARY), 1);
    EXPECT_EQ(none->pPrimary, nullptr);
    // A redundant pair without a secondary is reported but keeps its primary; only a problem with
    // the primary leaves the circuit unbound.
    EXPECT_NE(pair->pPrimary, nullptr);
    EXPECT_EQ(pair->pSecondary, nullptr);
    const std::string con = sConsole(), log = sLog();
    EXPECT_NE(con.find("ERROR: Circuit0101 has Invalid Port = 128\n"), std::string::npos);
    EXPECT_NE(con.find("ERROR: Circuit0102 has Invalid Port = 25\n"), std::string::npos);
    EXPECT_NE(con.find("ERROR: Circuit0103 has Primary Port = NONE\n"), std::string::npos);
    EXPECT_NE(con.find("Setting it to COM1..."), std::string::npos);
    EXPECT_NE(log.find("ERROR: Circuit0103 has Primary Port = NONE\nSetting it to COM1...\n"), std::string::npos);
    EXPECT_NE(log.find("ERROR: Circuit0104 has Secondary Port = NONE\n"), std::string::npos);
}

TEST_F(Circuits, RedundantPairAndOnBoardNumbers) {
    pPort(1);
    uff::SerialPortNode* p2 = pPort(2);
    uff::SerialPortNode* p3 = pPort(3);
    uff::SerialPortNode* p13 = pPort(13);
    uff::CircuitNode* pair = pCircuit("cir0101", vDirect(2, 3, 1));
    // Same two ports as the pair above but with redundancy 0. Port 3 is present and still not
    // linked, because only an alternating circuit uses its secondary.
    uff::CircuitNode* dedicated = pCircuit("cir0102", vDirect(2, 3, 0));
    // 125 renumbers to 0x89: on-board ttyS9, which is device 9 + 4.
    uff::CircuitNode* onboard = pCircuit("cir0103", vDirect(125, -1, 0));
    uff::CircuitNode* lost = pCircuit("cir0104", vDirect(2, 9, 1));  // secondary renumbered to 21
    uff::vMatchCiruitsToPorts(log_);
    EXPECT_EQ(pair->pSecondary, &p3->settings);
    EXPECT_EQ(pair->uSecondaryKey, p3->resourceKey);
    EXPECT_EQ(dedicated->pSecondary, nullptr);
    EXPECT_EQ(dedicated->uSecondaryKey, 0u);
    EXPECT_EQ(onboard->pPrimary, &p13->settings);
    EXPECT_EQ(lost->pPrimary, &p2->settings);
    EXPECT_EQ(lost->pSecondary, nullptr);
    const std::string log = sLog();
    EXPECT_NE(log.find("Found Secondary COM3 for Circuit0101\n"), std::string::npos);
    // The search goes through the ports in list order and logs each one it passes: 1, 2 and 3 are
    // skipped with the wanted device 13 behind the slash, then COM13 matches. Creating the ports
    // in another order changes this text.
    EXPECT_NE(log.find("[0] Skipping ttyS1/13\n[1] Skipping ttyS2/13\n[2] Skipping ttyS3/13\n"
                       "Found Primary COM13 for Circuit0103\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: Circuit0104 found no matching Secondary-21\n"), std::string::npos);
    EXPECT_NE(sConsole().find("ERROR: Circuit0104 found no matching Secondary\n"), std::string::npos);
}

TEST_F(Circuits, CardChecksAndListTails) {
    pPort(2);
    pCircuit("cir0101", Le{}.u16(11).raw({1, 2, 3, 4, 5}).b);
    pCircuit("cir0102", vDhPlus(0, Bytes(8, 0)));
    pCircuit("cir0103", vDirect(2, -1, 0));
    uff::CircuitNode* lastC = uff::M.cir.circuits.last();
    uff::SerialPortNode* lastS = uff::M.chan.serials.last();
    // The fixture sets up no network cards, so both network circuits are only logged. The pass
    // must go on to the serial circuit and leave the ends of both lists where they were.
    uff::vMatchCiruitsToPorts(log_);
    const std::string log = sLog();
    EXPECT_NE(log.find("Modbus+ Chan[1] Cir[1] without Modbus+ Card\n"), std::string::npos);
    EXPECT_NE(log.find("DH+ Chan[1] Cir[2] without SD5136+ Card\n"), std::string::npos);
    EXPECT_EQ(uff::M.cir.circuits.last(), lastC);
    EXPECT_EQ(uff::M.chan.serials.last(), lastS);
}

// --------------------------------------------------------------- writer

// The circuit section split into its words.
struct Section {
    // Words in the order they are written: length, poll size, an optional command size, path
    // count. The length counts from the path count on, so it equals the size of fields plus 4.
    uint32_t L = 0, poll = 0, paths = 0;
    bool hasCmd = false;
    uint32_t cmd = 0;
    Bytes fields;
};
// The record does not say whether it has a command word, so the caller must know it. A wrong
// cmdWord moves every later value by four bytes and the path count is then read from the wrong
// place.
Section xSplit(const Bytes& b, bool cmdWord, size_t skip = 0) {
    Section s;
    saltrune::ByteReader r(b.data() + skip, b.size() - skip);
    s.L = r.u32();
    s.poll = r.u32();
    s.hasCmd = cmdWord;
    if (cmdWord) s.cmd = r.u32();
    s.paths = r.u32();
    s.fields.assign(b.begin() + static_cast<long>(skip + r.uPos()), b.end());
    return s;
}

TEST_F(Circuits, RecordsByteForByte) {
    // Each port has its own baud rate, so settings copied from the wrong port change the bytes.
    // Word length 7 on port 2 is also what the log line Wl=7 is checked against.
    uff::SerialPortNode* p2 = pPort(2, 19200, 7);
    uff::SerialPortNode* p3 = pPort(3, 9600, 8);
    uff::SerialPortNode* p16 = pPort(16, 38400, 8);
    uff::CircuitNode* single = pCircuit("cir0701", vDirect(2, -1, 0));
    uff::CircuitNode* pair = pCircuit("cir0702", vDirect(2, 3, 1));
    uff::CircuitNode* tcp = pCircuit("cir0703", vTcp(10, {192, 168, 1, 5}, 502, 120));
    uff::CircuitNode* list = pCircuit("cir0704", vServers(114, 30, 0x0102, {{10, 0, 0, 1}, {10, 0, 0, 2}, {10, 0, 0, 3}}));
    uff::CircuitNode* dhp = pCircuit("cir0705", vDhPlus(1, {1, 0, 0, 1, 0, 0, 0, 1}));
    uff::CircuitNode* dh = pCircuit("cir0706", vDh232(4, 1));  // becomes port 16
    uff::CircuitNode* bell = pCircuit("cir0707", vBell202(3, 4, 2, 1));
    uff::CircuitNode* null = pCircuit("cir0708", Le{}.u16(21).b);
    uff::CircuitNode* mbp = pCircuit("cir0709", Le{}.u16(11).raw({1, 2, 3, 4, 5}).b);
    uff::vMatchCiruitsToPorts(log_);

    struct Case {
        const char* what;
        uff::CircuitNode* c;
        int32_t protocol;
        bool cmdWord;
        uint32_t L, paths;
        Bytes fields;
    };
    // The Bell 202 record goes out without its type word: 24 of its 26 bytes, placed between the
    // key and the port settings.
    const Bytes modem = [&] {
        Bytes m = vBell202(3, 4, 2, 1);
        return Bytes(m.begin() + 2, m.end());
    }();
    // L can be checked by adding up. A serial circuit has 4 for the path count, 4 for the key, 4
    // for the port and 36 for the settings, which is 48. The redundant one has 4 + 4 + 4 + 4 and
    // twice 40, which is 96. Bell 202 has 4 + 4 + 24 + 36 = 68, without its command word.
    const std::vector<Case> cases = {
        {"serial", single, 12, false, 48, 1,
         Le{}.u32(p2->resourceKey).u32(2).settings(p2->settings).b},
        {"redundant", pair, 12, false, 96, 2,
         Le{}.u32(p2->resourceKey).u32(p3->resourceKey).u32(1).u32(2).settings(p2->settings).u32(3)
             .settings(p3->settings).b},
        {"tcp", tcp, 12, false, 24, 3,
         Le{}.u32(tcp->uResourceKey).u32(120).u32(8).raw({192, 168, 1, 5}).u16(502).u16(0).b},
        {"tcp list", list, 12, false, 40, 3,
         Le{}.u32(list->uResourceKey).u32(30).u32(24).raw({10, 0, 0, 1}).u32(0x0102).raw({10, 0, 0, 2})
             .u32(0x0102).raw({10, 0, 0, 3}).u32(0x0102).b},
        {"dh+", dhp, 12, false, 24, 5,
         Le{}.u32(0).u32(100).u32(200).u32(300).u32((1u << 1) | (1u << 3) | (1u << 6) | (1u << 10)).b},
        {"dh rs-232", dh, 12, false, 68, 1,
         Le{}.u32(p16->resourceKey).u32(16).settings(p16->settings).u32(500).u32(3).u32(700).u32(4).u32(1).b},
        {"bell 202", bell, 12, true, 68, 7, Le{}.u32(p3->resourceKey).raw(modem).settings(p3->settings).b},
        {"null", null, 12, false, 4, 0, {}},
        {"modbus plus", mbp, 12, false, 20, 4, Le{}.u32(mbp->uResourceKey).raw({1, 2, 3, 4, 5, 0, 0, 0}).u32(7).b},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        uff::RtuConfigNode* r = pRtu(k.c, k.protocol, 48, 0);
        const Bytes out = vWrite(r);
        Le want;
        want.u32(k.L).u32(48);
        // The expected command word is 0 because the RTU has no command bytes. It is present all
        // the same for Bell 202, even with protocol 12, where the other kinds in the table leave
        // it out.
        if (k.cmdWord) want.u32(0);
        want.u32(k.paths).raw(k.fields);
        EXPECT_EQ(out, want.b);
        // L counts exactly the bytes after the words before the path count.
        EXPECT_EQ(k.L, out.size() - (k.cmdWord ? 12 : 8));
    }
    const std::string log = sLog();
    EXPECT_NE(log.find("Single Circuit of 48 Bytes Wl=7\n"), std::string::npos);
    EXPECT_NE(log.find("Redundant Circuits of 96 Bytes\n"), std::string::npos);
    EXPECT_NE(log.find("Single Circuit of 68 Bytes Wl=8\n"), std::string::npos);
}

TEST_F(Circuits, CommandTableWordByKindAndProtocol) {
    pPort(2);
    uff::CircuitNode* serial = pCircuit("cir0101", vDirect(2, -1, 0));
    uff::CircuitNode* tcp = pCircuit("cir0102", vTcp(10, {1, 2, 3, 4}, 502, 0));
    uff::CircuitNode* list = pCircuit("cir0103", vServers(110, 0, 502, {{1, 2, 3, 4}}));
    uff::CircuitNode* dhp = pCircuit("cir0104", vDhPlus(0, Bytes(8, 0)));
    uff::CircuitNode* null = pCircuit("cir0105", Le{}.u16(21).b);
    uff::vMatchCiruitsToPorts(log_);
    struct Case {
        uff::CircuitNode* c;
        int32_t protocol;
        uint32_t cmdBytes;
        bool word;
    };
    // The word depends on kind and protocol together. A command size above 0 brings it in for
    // serial and TCP circuits. At size 0 some protocols still need it: 61 does on a serial line
    // but not over TCP, while 120 and 205 do on both. DH+ and null circuits never have it, even
    // with 36 command bytes.
    const Case cases[] = {
        {serial, 12, 0, false}, {serial, 174, 0, true}, {serial, 61, 0, true},  {serial, 12, 36, true},
        {serial, 205, 0, true}, {serial, 120, 0, true},
        {tcp, 120, 0, true},    {tcp, 61, 0, false},    {tcp, 205, 0, true},    {tcp, 12, 18, true},
        {list, 120, 0, true},   {list, 67, 0, false},   {dhp, 174, 36, false},  {null, 12, 36, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << k.c->uKind << " protocol " << k.protocol);
        const Bytes out = vWrite(pRtu(k.c, k.protocol, 16, k.cmdBytes));
        const Section s = xSplit(out, k.word);
        EXPECT_EQ(s.L, s.fields.size() + 4);
        // Path counts by kind: 1 for a serial circuit, 5 for DH+, 0 for null and 3 for both TCP
        // forms. If the command word were misplaced, this check would read that word instead.
        EXPECT_EQ(s.paths, uff::bCircuitNeedsPort(k.c->uKind) ? 1u : k.c->uKind == 128 ? 5u : k.c->uKind == 32 ? 0u : 3u);
        if (k.word) {
            EXPECT_EQ(s.cmd, k.cmdBytes);
        }
    }
}

TEST_F(Circuits, EtherNetIpSingleServerForcesThePortAndKeepsTheSlot) {
    // The word 0x0203 is a slot for type 14, and its low byte 3 is what goes out. The port field
    // gets 44818 instead, followed by slot, a zero byte and 126. Those last four bytes raise the
    // length from the 24 of a plain TCP record to 28.
    uff::CircuitNode* c = pCircuit("cir0101", vTcp(14, {10, 9, 8, 7}, 0x0203, 45));
    const Bytes want = Le{}.u32(28).u32(16).u32(3).u32(c->uResourceKey).u32(45).u32(8).raw({10, 9, 8, 7})
                           .u32(44818).u8(3).u8(0).u16(126).b;
    EXPECT_EQ(vWrite(pRtu(c, 63, 16)), want);
    // Writing changes the node: the forced port replaces the slot word. The slot must therefore be
    // kept elsewhere, or the second RTU would send 18, the low byte of 44818 (0xAF12), instead of
    // 3.
    EXPECT_EQ(uff::uCirParam32(*c, uff::CIR_P_TCP_PORT), 44818u);
    // A second RTU on the circuit gets the same slot, not the forced port's low byte.
    EXPECT_EQ(vWrite(pRtu(c, 64, 16)), want);
    // Each write adds its port to the collection and equal ports are not merged, so two RTUs on
    // one circuit give two entries of 44818.
    EXPECT_EQ(uff::M.wNumKX500portC, 2);
    EXPECT_EQ(uff::auPortC[0], 44818);
    EXPECT_EQ(uff::auPortC[1], 44818);
}

TEST_F(Circuits, CspSingleServerKeepsItsPortAndLengthMatches) {
    uff::CircuitNode* c = pCircuit("cir0101", vTcp(10, {10, 9, 8, 7}, 2222, 45));
    const Bytes out = vWrite(pRtu(c, 66, 16));
    // Protocol 66 adds no slot bytes, so the length stays 24, the same as for an ordinary TCP
    // circuit. The port already is 2222 and goes out as a full 32-bit word.
    const Bytes want =
        Le{}.u32(24).u32(16).u32(3).u32(c->uResourceKey).u32(45).u32(8).raw({10, 9, 8, 7}).u32(2222).b;
    EXPECT_EQ(out, want);
    const Bytes log = vReadBytes(log_);
    EXPECT_NE(std::string(log.begin(), log.end()).find("\n\rNot forcing CSP Port to 2222 @Line 5976\n\r"),
              std::string::npos);
    EXPECT_EQ(uff::M.wNumKX500portC, 1);
    EXPECT_EQ(uff::auPortC[0], 2222);
}

TEST_F(Circuits, ServerListWithEtherNetIpAndPortCollection) {
    uff::CircuitNode* c = pCircuit("cir0101", vServers(114, 20, 5, {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}));
    const Bytes out = vWrite(pRtu(c, 63, 24));
    // The forced port is repeated behind every address, but the slot and 126 come once, after the
    // whole list. The list size counts the 8 bytes written per server, 3 x 8 = 24, not the 13 of
    // the object. L is 16 + 24 + 4 = 44.
    const Bytes want = Le{}.u32(44).u32(24).u32(3).u32(c->uResourceKey).u32(20).u32(24).raw({1, 1, 1, 1})
                           .u32(44818).raw({2, 2, 2, 2}).u32(44818).raw({3, 3, 3, 3}).u32(44818).u16(5).u16(126).b;
    EXPECT_EQ(out, want);
    uff::CircuitNode* csp = pCircuit("cir0102", vServers(110, 20, 9000, {{1, 1, 1, 1}}));
    // Protocol 66 collects 2222 for this list although its port is 9000. The next write, with
    // protocol 12, collects 9000 again, so for a list the forced value must not be stored back
    // into the node.
    vWrite(pRtu(csp, 66, 24));
    vWrite(pRtu(csp, 12, 24));
    ASSERT_EQ(uff::M.wNumKX500portC, 3);
    EXPECT_EQ(uff::auPortC[0], 44818);
    EXPECT_EQ(uff::auPortC[1], 2222);
    EXPECT_EQ(uff::auPortC[2], 9000);
}

TEST_F(Circuits, KindsWithoutRecordAndExtensionBlocks) {
    const Bytes ext = {0xAA, 0xBB, 0xCC};
    uff::CircuitNode* bits = pCircuit("cir0101", Le{}.u16(5).raw(Bytes(24, 0)).b);
    uff::RtuConfigNode* r = pRtu(bits, 12);
    // Kind 16 has no circuit record, not even the length word, so the output is empty. An
    // extension block does not depend on the kind and is still written.
    EXPECT_EQ(vWrite(r), Bytes{});
    r->ext = ext;
    EXPECT_EQ(vWrite(r), ext);
    EXPECT_NE(sLog().find("UNKNOWN Circuit Type 16 Bytes\n"), std::string::npos);

    uff::CircuitNode* null = pCircuit("cir0102", Le{}.u16(21).b);
    // For these three protocols the extension is left out although it is set, and only the null
    // record follows. With protocol 12, below, the same block comes ahead of the length word.
    for (int32_t p : {990, 991, 992}) {
        uff::RtuConfigNode* internal = pRtu(null, p, 0);
        internal->ext = ext;
        EXPECT_EQ(vWrite(internal), (Le{}.u32(4).u32(0).u32(0).b)) << p;
    }
    uff::RtuConfigNode* modbus = pRtu(null, 12, 0);
    modbus->ext = ext;
    EXPECT_EQ(vWrite(modbus), (Le{}.raw(ext).u32(4).u32(0).u32(0).b));
}

TEST_F(Circuits, VirtualPlcRecord) {
    uff::RtuConfigNode* r = pRtu(nullptr, 999, 16);
    // There is no circuit node behind this record, so the kind is set by hand and the writer must
    // not follow the null pointer. The name is built from the channel, and 0x107 must give 07: the
    // high byte has to be masked off first. L is 4 + 4 + 32 = 40.
    r->uCircuitKind = 8;
    r->lChannel = 0x107;  // channel in the low byte
    EXPECT_EQ(vWrite(r), (Le{}.u32(40).u32(16).u32(5).u32(3).text("Kalvet07", 32).b));
}

TEST_F(Circuits, UnboundCircuitGetsNoRecord) {
    pPort(1);
    uff::CircuitNode* serial = pCircuit("cir0701", vDirect(2, -1, 0));
    uff::CircuitNode* dh = pCircuit("cir0702", vDh232(3, 0));
    uff::CircuitNode* bell = pCircuit("cir0703", vBell202(3, 0, 0, 0));
    uff::vMatchCiruitsToPorts(log_);
    const Bytes ext = {1, 2};
    for (uff::CircuitNode* c : {serial, dh, bell}) {
        // Protocol 174 and 18 command bytes would normally call for a command word. An unbound
        // circuit must write none of the section, since a lone length or command word would shift
        // everything that follows in the file.
        uff::RtuConfigNode* r = pRtu(c, 174, 16, 18);
        EXPECT_EQ(vWrite(r), Bytes{});
        r->ext = ext;
        EXPECT_EQ(vWrite(r), ext);  // the file goes on with the poll table
    }
    const std::string con = sConsole();
    // Two messages per circuit, because each is written twice in the loop: once without and once
    // with the extension block.
    EXPECT_EQ(uCount(con, "ERROR: Rtu00017 Circuit0701 has no port; no circuit record written\n"), 2u);
    EXPECT_EQ(uCount(con, "ERROR: Rtu00017 Circuit0702 has no port"), 2u);
    EXPECT_EQ(uCount(sLog(), "ERROR: Rtu00017 Circuit0703 has no port"), 2u);
}

TEST_F(Circuits, RedundantPairWithoutSecondaryWritesZeroSettings) {
    uff::SerialPortNode* p2 = pPort(2);
    uff::CircuitNode* c = pCircuit("cir0101", vDirect(2, 9, 1));  // secondary renumbered to 21
    uff::vMatchCiruitsToPorts(log_);
    // Baud, stop and word are cleared one by one, so that the expected block does not depend on
    // the defaults of the type.
    SerialSettings zero;
    zero.baud = 0;
    zero.stop = 0;
    zero.word = 0;
    // The record keeps its full 96 bytes so that a reader finds the fields in their usual places.
    // The absent secondary has key 0 and zero settings, but its renumbered port, 9 + 12 = 21, is
    // still written.
    const Bytes want = Le{}.u32(96).u32(16).u32(2).u32(p2->resourceKey).u32(0).u32(1).u32(2).settings(p2->settings)
                           .u32(21).settings(zero).b;
    EXPECT_EQ(vWrite(pRtu(c, 12, 16)), want);
    EXPECT_NE(sLog().find("ERROR: Rtu00017 Circuit0101 has no secondary port"), std::string::npos);
}

}  // namespace
