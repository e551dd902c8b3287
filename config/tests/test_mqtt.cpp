// Objects and files of the mqtt family: what the client and publish objects
// put into the model, their reports, and the client files read back with
// the record the client itself reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "build/build_steps.hpp"
#include "build/writers.hpp"
#include "build/writers_pending.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "mqtt/mqtt_rows.hpp"
#include "mqtt/mqtt_steps.hpp"
#include "mqtt/mqtt_writers.hpp"
#include "saltrune/files/mqtt_client_config.hpp"
#include "saltrune/files/solvane_config.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

// One row of the connect table: 4 address bytes and a 9-byte interface name, 13 bytes in the
// object.
struct Connect {
    std::array<uint8_t, 4> addr;
    const char* iface;
};

// A login block: marker, account, password, then for URL markers the URL
// length (urlLen, or 128 per URL when negative) and the URLs.
Bytes vLoginBlock(const char* marker, const char* account, const char* password,
                  const std::vector<std::string>& urls = {}, int64_t urlLen = -1) {
    Le b;
    // These three fields make the fixed 267 bytes of a login block. A marker of 9 characters fills
    // its field and leaves no NUL.
    b.text(marker, 9).text(account, 129).text(password, 129);
    const std::string m(marker);
    // A length given by the caller is written whatever the marker is. Passing 0 therefore adds
    // four zero bytes even to a plain block, while the default leaves them out unless the marker
    // calls for URLs.
    if (m == MQTT_MARKER_LOGIN_URLS || m == MQTT_MARKER_V311_URLS || urlLen >= 0) {
        b.u32(static_cast<uint32_t>(urlLen >= 0 ? urlLen : static_cast<int64_t>(urls.size() * 128)));
        for (const auto& u : urls) b.text(u.c_str(), 128);
    }
    return b.b;
}

// A client object (mqclient, mqxclient and the customer client share it).
Bytes vClient(const std::vector<Connect>& connects, const Bytes& login = {}, const char* brokerLogin = "gw-${SERIAL}",
              const char* topic = "site/${GATEWAY}/will", uint16_t mode = 0, uint32_t failover = 1500,
              uint16_t port = 1883, int64_t connectBytes = -1) {
    // The fixed part is 3052 bytes, with the broker login at offset 10 and the connect rows after
    // the table length. A connectBytes that disagrees with the rows lets a test declare a table
    // longer than the object holds.
    Le b;
    b.u16(mode).u32(5000).u32(60000).text(brokerLogin, 32).text(topic, 2000).text("offline", 1000);
    b.u32(failover).u16(port);
    b.u32(static_cast<uint32_t>(connectBytes >= 0 ? connectBytes : static_cast<int64_t>(connects.size() * 13)));
    for (const auto& c : connects) b.raw(Bytes(c.addr.begin(), c.addr.end())).text(c.iface, 9);
    b.raw(login);
    return b.b;
}

// Record fields may be full and carry no NUL, so the search for the end stops at the field's
// width.
std::string sText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// Gives each test its own directory for the written files and a known system name and number, from
// which default client identifiers are made. Tests feed objects to the bodies, which fill the
// model M, then run the build steps and read the files back.
class MqttTest : public uff_test::ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a literal.
        char tmpl[] = "/tmp/uff_mqtt_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The path is a global, so the old value is kept and put back in TearDown; otherwise later
        // tests would look into a removed directory.
        oldUuid_ = g_sUuidPath;
        g_sUuidPath = (dir_ / "uuid").string();  // absent unless a test writes it
        g_iWriteFailures = 0;
        std::strcpy(M.sys.SaltruneSys.name, "NorthWell");
        M.sys.SaltruneSys.number = 42;
    }
    void TearDown() override {
        g_sUuidPath = oldUuid_;
        // The error_code overload makes a failed removal return quietly; the other form would
        // throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ModelFixture::TearDown();
    }

    // The returned object is dropped here. Tests that look at it after the body has run call
    // xObject themselves and keep the reference.
    void vRun(ObjectBody body, const char* name, Bytes bytes) { body(xObject(name, std::move(bytes))); }

    // A missing file gives an empty result, the same as a file with no bytes.
    Bytes vFile(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        if (!in) return {};
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    unsigned uMode(const std::string& name) {
        // The mask leaves the permission bits and drops the file type. A file that is not there
        // gives 0, which no expected mode equals.
        struct stat st {};
        if (::stat((dir_ / name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
    MqttClientFile xRead(const std::string& name, MqttClientFile::Form form, bool* ok) {
        const Bytes b = vFile(name);
        MqttClientFile f;
        saltrune::ByteReader r(b.data(), b.size());
        *ok = !b.empty() && f.bRead(r, form);
        return f;
    }
    // Runs the two steps that turn the model into files, with the test directory as both roots and
    // the fixture's log, which sLog() reads. It may be called again in one test to write the files
    // anew from the current model.
    void vSteps() {
        BuildRun b;
        b.R = dir_.string();
        b.I = b.R;
        b.log = log_;
        vStepMqttClients(b);
        vStepSolvaPublish(b);
    }
    std::string R() const { return dir_.string(); }

    fs::path dir_;
    std::string oldUuid_;
};

// The bytes in front of the first host record. The host count is the last of them, and each host
// after it takes 11 bytes: adaptor, delay, address and port.
constexpr size_t FIXED = ModuleConfigHeader::SIZE + MqttClientConfig::SIZE;

// ============================================================ the records

TEST(MqttRecords, LayoutMarkersAndWhatTheyCarry) {
    // The marker alone decides the layout, and the layout decides which parts follow the hosts.
    // Matching is case-sensitive, and a marker without its last character, as in "xA1b3C5d",
    // counts as plain.
    struct Case {
        const char* marker;
        MqttLayout layout;
        bool login, urls;
    } cases[] = {
        {"00000000", MqttLayout::Plain, false, false},
        {"", MqttLayout::Plain, false, false},
        {"A1b3C5d7", MqttLayout::Login, true, false},
        {"2A4b6C8d", MqttLayout::LoginUrls, true, true},
        {"A14bC58d", MqttLayout::V311Urls, true, true},
        {"xA1b3C5d", MqttLayout::Plain, false, false},
        {"a1b3c5d7", MqttLayout::Plain, false, false},
    };
    for (const auto& c : cases) {
        char m[9] = {};
        // Copying into a zeroed field gives each marker a NUL and defined bytes behind it, as the
        // call is told to look at all 9.
        std::memcpy(m, c.marker, std::strlen(c.marker));
        EXPECT_EQ(eMqttLayout(m, sizeof m), c.layout) << c.marker;
        EXPECT_EQ(bCarriesLogin(c.layout), c.login) << c.marker;
        EXPECT_EQ(bCarriesUrls(c.layout), c.urls) << c.marker;
    }
    // A marker field without a NUL is read over its 9 bytes, never beyond.
    const char full[10] = "xA1b3C5d7";
    // The marker is found although it starts at the second byte, so it may stand anywhere within
    // the field.
    EXPECT_EQ(eMqttLayout(full, 9), MqttLayout::Login);
}

TEST(MqttRecords, ClientFileRoundTripPerForm) {
    MqttClientFile f;
    std::strcpy(f.rec.acLogin, "id");
    std::strcpy(f.rec.acWillTopic, "t");
    f.rec.lKeepAlive = 60000;
    f.hosts = {MqttHostRecord{1, 1500, {10, 0, 0, 1}, 1883}, MqttHostRecord{0, 3000, {10, 0, 0, 2}, 8883}};
    std::strcpy(f.login.acAccount, "user");
    std::strcpy(f.login.acPassword, "pw");
    // Here extra is what follows the two hosts. ByMarker writes only the parts the marker calls
    // for, while Always writes the 267-byte login and the 4-byte URL length for any marker. For
    // "2A4b6C8d" with two URLs that makes 267 + 4 + 256 = 527 bytes.
    struct Case {
        const char* marker;
        MqttClientFile::Form form;
        int32_t len;
        size_t extra;
    } cases[] = {
        {"00000000", MqttClientFile::Form::ByMarker, 0, 0},
        {"A1b3C5d7", MqttClientFile::Form::ByMarker, 0, 267},
        {"2A4b6C8d", MqttClientFile::Form::ByMarker, 256, 267 + 4 + 256},
        {"A14bC58d", MqttClientFile::Form::ByMarker, 0, 267 + 4},
        {"00000000", MqttClientFile::Form::Always, 0, 267 + 4},
        {"A14bC58d", MqttClientFile::Form::Always, 128, 267 + 4 + 128},
        {"00000000", MqttClientFile::Form::Always, 5000, 267 + 4},
        {"00000000", MqttClientFile::Form::Always, -1, 267 + 4},
    };
    for (const auto& c : cases) {
        MqttClientFile w = f;
        std::strcpy(w.login.acMarker, c.marker);
        w.lUrlLength = c.len;
        // The table must agree with the length field. Lengths such as 5000 and -1 are stored but
        // bring no table, and the check comes before the cast because -1 would turn into a huge
        // size.
        w.url.assign(MqttClientFile::bTableFollows(c.len) ? static_cast<size_t>(c.len) : 0, 'u');
        const Bytes b = w.vFile(c.form);
        ASSERT_EQ(b.size(), FIXED + 2 * 11 + c.extra) << c.marker << " " << c.len;
        EXPECT_EQ(b[FIXED - 1], 2) << "host count";
        MqttClientFile back;
        saltrune::ByteReader r(b.data(), b.size());
        ASSERT_TRUE(back.bRead(r, c.form)) << c.marker << " " << c.len;
        EXPECT_EQ(back.hosts, w.hosts);
        // A form without a URL length field reads back as 0, whatever was set before writing.
        EXPECT_EQ(back.lUrlLength, w.bHasUrlLength(c.form) ? c.len : 0);
        EXPECT_EQ(back.url, w.url);
        EXPECT_EQ(back.vFile(c.form), b) << "read back, the file writes the same bytes";
        // One byte less never reads.
        MqttClientFile cut;
        // Cutting one byte must fail for each form, which shows that the reader needs the exact
        // size and does not fill up a missing tail.
        saltrune::ByteReader rs(b.data(), b.size() - 1);
        EXPECT_FALSE(cut.bRead(rs, c.form)) << c.marker << " " << c.len;
    }
}

// Starts from one valid file and spoils a single property in each copy, so every refusal has one
// cause.
TEST(MqttRecords, ReaderRefusesWhatNoWriterMakes) {
    MqttClientFile f;
    f.hosts = {MqttHostRecord{1, 0, {127, 0, 0, 1}, 1883}};
    std::strcpy(f.login.acMarker, "2A4b6C8d");
    f.lUrlLength = 128;
    f.url.assign(128, 'a');
    Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
    ASSERT_FALSE(b.empty());
    // A URL length above the table's room.
    Bytes big = b;
    // The URL length sits behind one 11-byte host and the 267-byte login block. Its low byte comes
    // first, so 0x01 and 0x10 make 4097; the upper two bytes are already zero.
    const size_t lenAt = FIXED + 11 + 267;
    big[lenAt] = 0x01;
    big[lenAt + 1] = 0x10;  // 4097
    MqttClientFile x;
    saltrune::ByteReader r1(big.data(), big.size());
    EXPECT_FALSE(x.bRead(r1, MqttClientFile::Form::ByMarker));
    // Bytes after the last part.
    Bytes more = b;
    more.push_back(0);
    saltrune::ByteReader r2(more.data(), more.size());
    EXPECT_FALSE(x.bRead(r2, MqttClientFile::Form::ByMarker));
    // A host count that runs past the file.
    Bytes hosts = b;
    // 200 hosts would need 2200 bytes, but only 11 + 267 + 4 + 128 = 410 follow the count.
    hosts[FIXED - 1] = 200;
    saltrune::ByteReader r3(hosts.data(), hosts.size());
    EXPECT_FALSE(x.bRead(r3, MqttClientFile::Form::ByMarker));
    // More hosts than the count byte holds are never written.
    f.hosts.resize(256);
    // An empty result is how the writer reports that it cannot make the file: 256 hosts do not fit
    // a one-byte count.
    EXPECT_TRUE(f.vFile(MqttClientFile::Form::ByMarker).empty());
}

// ====================================================== mqclient object

TEST_F(MqttTest, EmptyConnectTableGivesTheLocalDefaultHost) {
    // With no connect rows the body puts in one host of its own, which still takes the delay and
    // port from the object.
    vRun(vBodyMqClient, "mqclient", vClient({}, {}, "gw", "t", 0, 2500, 1884));
    const MqttClientRecord& r = M.mq.xGarvockPub;
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0], (MqttHostRecord{1, 2500, {127, 127, 127, 127}, 1884}));
    // This count is in bytes of host records, 11 for each host, and not in hosts.
    EXPECT_EQ(M.mq.wNumMqPub, 11);
    EXPECT_EQ(r.rec.bHostCount, 1);
    EXPECT_EQ(sText(r.rec.acLogin, 32), "gw");
    EXPECT_EQ(r.rec.lRetryPeriod, 5000);
    EXPECT_EQ(r.rec.lKeepAlive, 60000);
    EXPECT_EQ(r.rec.wSessionType, 0);
    EXPECT_EQ(r.login.eLayout(), MqttLayout::Plain);
}

TEST_F(MqttTest, InterfaceNameGivesTheAdaptorKind) {
    // An interface named PPP gives adaptor 0 and an Ethernet one gives 1. The delay and port are
    // stored once in the object and copied into every host.
    vRun(vBodyMqClient, "mqclient",
         vClient({{{192, 168, 1, 10}, "Ether1"}, {{10, 2, 3, 4}, "PPP1"}}, {}, "gw", "t", 1, 700, 8883));
    const auto& h = M.mq.xGarvockPub.hosts;
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0], (MqttHostRecord{1, 700, {192, 168, 1, 10}, 8883}));
    EXPECT_EQ(h[1], (MqttHostRecord{0, 700, {10, 2, 3, 4}, 8883}));
    EXPECT_EQ(M.mq.wNumMqPub, 22);
    const std::string con = sConsole();
    EXPECT_NE(con.find("@@mqclient@@"), std::string::npos);
    EXPECT_NE(con.find("\n     Ferrab-Hesketh MQ Client\n"), std::string::npos);
    EXPECT_NE(con.find("\n  Connect Mode: Non-Persistant"), std::string::npos);
    EXPECT_NE(con.find("\n  FailoverTime: 700 msec"), std::string::npos);
    EXPECT_NE(con.find("\n  IP Port Numb: 8883"), std::string::npos);
    // The report gives the size in the object, two rows of 13 bytes, while the model counts 22
    // bytes for the same hosts.
    EXPECT_NE(con.find("\n  Connect Tbl : 26 bytes"), std::string::npos);
    EXPECT_NE(con.find("\n    IP Address  : 192.168.001.010   on Ether1"), std::string::npos);
    EXPECT_NE(con.find("\n    IP Address  : 010.002.003.004   on PPP1"), std::string::npos);
}

TEST_F(MqttTest, LoginBlockByMarker) {
    // Covers the three known markers, the all-zero one and an unknown one. The expected text is a
    // whole block, so it also fixes the order and spacing of the report lines.
    struct Case {
        const char* marker;
        std::vector<std::string> urls;
        MqttLayout stored;
        const char* line;  // the marker line of the report, or null for none
    } cases[] = {
        {"A1b3C5d7", {}, MqttLayout::Login, "\n  V.3.1 Marker   : A1b3C5d7\n  Account   : acct\n  Password  : ********\n"},
        {"2A4b6C8d", {"broker.one", "10.0.0.9"}, MqttLayout::LoginUrls,
         "\n  V.3.1 Marker     : 2A4b6C8d\n  Account          : acct\n  Password         : ********\n"
         "\n URL Size          : 256\n URL[0]            : <broker.one>\n URL[1]            : <10.0.0.9>"},
        {"A14bC58d", {"b3"}, MqttLayout::V311Urls,
         "\n  V.3.1.1 Marker   : A14bC58d\n  Account          : acct\n  Password         : ********\n"
         "\n URL Size          : 128\n URL[0]            : <b3>"},
        {"00000000", {}, MqttLayout::Plain, nullptr},
        {"Zq9", {}, MqttLayout::Plain, nullptr},
    };
    for (const auto& c : cases) {
        // The fixture resets between tests, not between rows of a table, so each row clears the
        // model and the captured output itself.
        vResetModel();
        vClearStreams();
        vRun(vBodyMqClient, "mqclient", vClient({}, vLoginBlock(c.marker, "acct", "s3cret!", c.urls)));
        const MqttClientRecord& r = M.mq.xGarvockPub;
        EXPECT_EQ(r.login.eLayout(), c.stored) << c.marker;
        const std::string con = sConsole();
        EXPECT_EQ(con.find("s3cret!"), std::string::npos) << "the password is masked";
        if (!c.line) {
            EXPECT_EQ(con.find("Marker"), std::string::npos) << c.marker;
            // An unknown marker such as "Zq9" is treated like no login: the stored marker is
            // emptied and nothing about it is printed.
            EXPECT_EQ(r.login.acMarker[0], 0) << c.marker;
            continue;
        }
        EXPECT_NE(con.find(c.line), std::string::npos) << c.marker << "\n" << con;
        EXPECT_EQ(sText(r.login.acAccount, 129), "acct");
        EXPECT_EQ(sText(r.login.acPassword, 129), "s3cret!");
        // Despite its name this field holds the byte length of the URL table: two URLs give 256,
        // and a login without URLs gives 0.
        EXPECT_EQ(M.mq.lMQttV3_1_1, static_cast<int32_t>(c.urls.size() * 128)) << c.marker;
        for (size_t n = 0; n < c.urls.size(); ++n)
            EXPECT_EQ(sText(reinterpret_cast<const char*>(M.mq.asURL_Table.data()) + n * 128, 128), c.urls[n]);
    }
}

// With this option the record's login is left empty, while the report still shows the configured
// text. The empty field matters later, since the default identifier is put only into an empty
// login.
TEST_F(MqttTest, LoginSysnameEmptiesTheStoredLoginOnly) {
    S._alCustFlags[OPT_MQ_LOGIN_SYSNAME] = 1;
    vRun(vBodyMqClient, "mqclient", vClient({}, {}, "configured"));
    vRun(vBodyMqXClient, "mqxclient1", vClient({}, {}, "xconfigured"));
    EXPECT_EQ(M.mq.xGarvockPub.rec.acLogin[0], 0);
    EXPECT_EQ(M.mq.xGarvockXPub[0].rec.acLogin[0], 0);
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n  Broker Login : configured"), std::string::npos);
    EXPECT_NE(con.find("\n  Broker Login : xconfigured"), std::string::npos);
}

TEST_F(MqttTest, ShortClientObjectIsDumpedAndNotConfigured) {
    // 2999 bytes are fewer than the 3052 of the fixed part, so the body dumps the object and fills
    // in no host.
    vRun(vBodyMqClient, "mqclient", Bytes(2999, 0xAB));
    EXPECT_EQ(M.mq.wNumMqPub, 0);
    EXPECT_TRUE(M.mq.xGarvockPub.hosts.empty());
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n    UNKNOWN PUBLISH TABLE\n   AB AB "), std::string::npos);
    // The dump shows 20 bytes to a row, so 2999 bytes need 150 rows, the last one short by a byte.
    EXPECT_EQ(uff_test::uCount(con, "\n   AB"), 150u);
}

TEST_F(MqttTest, AbbreviatedReportPrintsNothingAndFillsTheSame) {
    S.AbbrOut = 1;
    // The object is kept by reference because the body reports back through its bSkipPause member.
    UffObject& o = xObject("mqclient", vClient({{{1, 2, 3, 4}, "Eth0"}}, vLoginBlock("A1b3C5d7", "a", "p")));
    vBodyMqClient(o);
    EXPECT_TRUE(o.bSkipPause);
    EXPECT_EQ(sConsole(), "");
    EXPECT_EQ(M.mq.wNumMqPub, 11);
    EXPECT_EQ(M.mq.xGarvockPub.login.eLayout(), MqttLayout::Login);
}

// ==================================================== mqxclient objects

TEST_F(MqttTest, ExtraClientsFillTheirRecordsInOrder) {
    // Slots are filled in order of arrival, and the digit in the name is kept beside them as the
    // instance: 3 goes to slot 0 and 7 to slot 1. Lengths, hosts and URL tables are then indexed
    // by slot.
    vRun(vBodyMqXClient, "mqxclient3", vClient({}, vLoginBlock("2A4b6C8d", "a0", "p", {"first"})));
    vRun(vBodyMqXClient, "mqxclient7", vClient({{{9, 9, 9, 9}, "Ether2"}, {{8, 8, 8, 8}, "ppp0"}},
                                               vLoginBlock("A14bC58d", "a1", "p", {"u0", "u1"})));
    const MqttModel& mq = M.mq;
    EXPECT_EQ(mq.wNumMqXPub, 2);
    EXPECT_EQ(mq._awMqXInstance[0], 3);
    EXPECT_EQ(mq._awMqXInstance[1], 7);
    EXPECT_EQ(mq.wNumMqXPubSize[0], 11);
    EXPECT_EQ(mq.wNumMqXPubSize[1], 22);
    EXPECT_EQ(mq.lMQttXV3_1_1[0], 128);
    EXPECT_EQ(mq.lMQttXV3_1_1[1], 256);
    EXPECT_EQ(sText(reinterpret_cast<const char*>(mq.asURL_Table0.data()), 128), "first");
    // Each URL has a slot of 128 bytes, so the second one starts at offset 128.
    EXPECT_EQ(sText(reinterpret_cast<const char*>(mq.asURL_Table1.data()) + 128, 128), "u1");
    EXPECT_EQ(sText(mq.xGarvockXPub[1].login.acAccount, 129), "a1");
    EXPECT_EQ(M.mq.wNumMqPub, 0) << "the main client is not touched";
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n     Tarsel OPC-MQ X-Client\n"), std::string::npos);
    EXPECT_NE(con.find("\n  FailoverTime: 1500 seconds"), std::string::npos);
    EXPECT_NE(con.find("\n URL0[0]            : <first>"), std::string::npos);
    EXPECT_NE(con.find("\n URL1[1]            : <u1>"), std::string::npos);
}

TEST_F(MqttTest, ThirdExtraClientIsRefused) {
    // The instance is read from the digit, and text after it is ignored, so "mqxclient2x" counts
    // as 2. There are two slots, so the third object is reported and leaves both as they were.
    for (const char* n : {"mqxclient1", "mqxclient2x", "mqxclient5"}) vRun(vBodyMqXClient, n, vClient({}));
    EXPECT_EQ(M.mq.wNumMqXPub, 2);
    EXPECT_EQ(M.mq._awMqXInstance[1], 2);
    EXPECT_NE(sConsole().find("ERROR: @@mqxclient5@@ is a third extra client"), std::string::npos);
}

TEST_F(MqttTest, ShortExtraClientKeepsOnlyItsInstance) {
    vRun(vBodyMqXClient, "mqxclient4", Bytes(100, 1));
    EXPECT_EQ(M.mq.wNumMqXPub, 0);
    // The instance is noted before the size is judged, but the count does not move, so the slot is
    // not taken as filled.
    EXPECT_EQ(M.mq._awMqXInstance[0], 4);
    EXPECT_NE(sConsole().find("UNKNOWN PUBLISH TABLE"), std::string::npos);
}

// ================================================= tables past the object

TEST_F(MqttTest, TablesPastTheObjectTakeWhatFits) {
    // A connect table claiming 10 entries with 2 in the object.
    Bytes b = vClient({{{1, 1, 1, 1}, "E1"}, {{2, 2, 2, 2}, "E2"}}, {}, "gw", "t", 0, 1, 1, 130);
    // The table claims 130 / 13 = 10 rows, but the object ends after 26 bytes, so two rows are
    // taken and the difference is reported.
    vRun(vBodyMqClient, "mqclient", b);
    EXPECT_EQ(M.mq.xGarvockPub.hosts.size(), 2u);
    EXPECT_NE(sConsole().find("ERROR: @@mqclient@@ connect table of 130 bytes, 2 entries used"), std::string::npos);

    // URL table declared above its 3072-byte room.
    vClearStreams();
    // 26 URLs of 128 bytes make 3328 bytes. The room of 3072 takes 24 of them, and the rest are
    // dropped with an error line.
    std::vector<std::string> urls(26, "h");
    vRun(vBodyMqClient, "mqclient", vClient({}, vLoginBlock("2A4b6C8d", "a", "p", urls)));
    EXPECT_EQ(M.mq.lMQttV3_1_1, 3072);
    EXPECT_NE(sConsole().find("ERROR: @@mqclient@@ URL table of 3328 bytes, 3072 bytes used"), std::string::npos);

    // URL table declared past the object: whole entries only.
    vClearStreams();
    Bytes cut = vClient({}, vLoginBlock("A14bC58d", "a", "p", {"x", "y"}, 1024));
    // The declared length is 1024, but two URLs take 256 bytes and 10 are cut off. The 246 left
    // hold one whole entry, so the stored length is 128.
    cut.resize(cut.size() - 10);
    vRun(vBodyMqClient, "mqclient", cut);
    EXPECT_EQ(M.mq.lMQttV3_1_1, 128);

    // A login block cut by the object's end keeps the bytes there are.
    vClearStreams();
    Bytes lb = vClient({}, vLoginBlock("A1b3C5d7", "acct", "pw"));
    // Of the 267 bytes 67 remain: the 9-byte marker and 58 bytes of the account. The account text
    // fits in those, and the password field is gone completely.
    lb.resize(lb.size() - 200);
    vRun(vBodyMqClient, "mqclient", lb);
    EXPECT_EQ(M.mq.xGarvockPub.login.eLayout(), MqttLayout::Login);
    EXPECT_EQ(sText(M.mq.xGarvockPub.login.acAccount, 129), "acct");
    // The model is not reset between these parts, and the run before stored a password. An empty
    // one here shows that the old record was cleared.
    EXPECT_EQ(M.mq.xGarvockPub.login.acPassword[0], 0);
    EXPECT_NE(sConsole().find("ERROR: @@mqclient@@ login block cut"), std::string::npos);
}

TEST_F(MqttTest, MoreConnectEntriesThanAHostCountHolds) {
    // The host count is a single byte in the file, so 255 of the 300 rows are kept, giving 255 *
    // 11 = 2805 bytes of host records.
    std::vector<Connect> many(300, Connect{{1, 2, 3, 4}, "Eth"});
    vRun(vBodyMqClient, "mqclient", vClient(many));
    EXPECT_EQ(M.mq.xGarvockPub.hosts.size(), 255u);
    EXPECT_EQ(M.mq.wNumMqPub, 255 * 11);
    EXPECT_NE(sConsole().find("ERROR: @@mqclient@@ connect table of 300 entries, 255 used"), std::string::npos);
}

// =================================================== customer client

TEST_F(MqttTest, CustomerClientReportByMarker) {
    // The report of this client names the login form in words. The last row fills all 9 marker
    // bytes without a NUL and is printed as unknown, although its first 8 characters are a known
    // marker.
    struct Case {
        Bytes login;
        const char* expect;
    } cases[] = {
        {vLoginBlock("00000000", "", ""), "\n  MQtt Option  :  MQtt 3.0 w/o USER/PASSWD or URLs\n"},
        {vLoginBlock("A1b3C5d7", "usr", "pw1", {}, 0),
         "\n  MQtt Option  :  MQtt 3.1 w/ USER/PASSWD w/o URLs\n  User Name    : usr\n  Password     : ********"},
        {vLoginBlock("2A4b6C8d", "usr", "pw1", {"b.one", "b.two"}),
         " MQtt 3.1 w/ USER/PASSWD and URLs\n  User Name    : usr\n  Password     : ********"
         "\n  URL-tbl Len : 256 bytes\n  URL Name or Address\n   b.one\n   b.two"},
        {vLoginBlock("A14bC58d", "usr", "pw1", {"b.one"}),
         " MQtt 3.1.1 w/ USER/PASSWD and URLs\n  User Name    : usr\n  Password     : ********"
         "\n  URL-tbl Len  : 128 bytes\n    URL Name or Address\n    b.one"},
        {vLoginBlock("A1b3C5d7x", "usr", "pw1", {}, 0), "\n  MQtt Option  :  UNKNOWN MQtt OPTION A1b3C5d7x\n"},
    };
    for (const auto& c : cases) {
        vResetModel();
        vClearStreams();
        vRun(vBodyTarsClient, "mqttclient0", vClient({{{10, 0, 0, 5}, "Ether1"}}, c.login));
        const std::string con = sConsole();
        EXPECT_EQ(M.mq.wNumTarsPub, 1);
        EXPECT_NE(con.find("\n     Tarsel 4th MQtt Client\n"), std::string::npos);
        EXPECT_NE(con.find("\n    IP-Addr          Interface\n    010.000.000.005  Ether1"), std::string::npos) << con;
        EXPECT_NE(con.find(c.expect), std::string::npos) << con;
        // The password must stay out of the report in each form, including the one whose marker is
        // unknown.
        EXPECT_EQ(con.find("pw1"), std::string::npos);
    }
}

TEST_F(MqttTest, CustomerClientTooSmallIsStillHanded) {
    // Unlike the main client, an object that is too small still counts here; the report just adds
    // an error line.
    vRun(vBodyTarsClient, "mqxclient2", Bytes(2000, 0));
    EXPECT_EQ(M.mq.wNumTarsPub, 1);
    EXPECT_NE(sConsole().find("\n  ERROR: Object too Small? : 2000 bytes\n"), std::string::npos);
}

TEST_F(MqttTest, CustomerClientLoginSysname) {
    S._alCustFlags[OPT_MQ_LOGIN_SYSNAME] = 1;
    UffObject& o = xObject("mqxclient2", vClient({}, vLoginBlock("00000000", "", "", {}, 0), "cust"));
    vBodyTarsClient(o);
    EXPECT_EQ(M.mq.xTarselPub.rec.acLogin[0], 0);
    // Offset 10 is where the broker login starts, after the 2-byte mode and two 4-byte times. The
    // login is emptied in the model's record, not in the loaded bytes.
    EXPECT_EQ(o.pData[10], 'c') << "the loaded object is never edited";
    EXPECT_NE(sConsole().find("\n  Broker Login : cust"), std::string::npos);
}

// ==================================================== publish objects

TEST_F(MqttTest, MqPublishPlainForm) {
    Le b;
    // The last value is the size of the host table, 22 bytes for two records. Here the hosts lie
    // in the object in the same order as in the model: adaptor, delay, address, port.
    b.u16(0).u32(30).u32(45).text("plain", 32).text("wt", 2000).text("wm", 1000).u32(22);
    b.u8(1).u32(5).raw({10, 1, 1, 1}).u16(1883).u8(0).u32(9).raw({10, 1, 1, 2}).u16(1884);
    // Bytes after the declared host table are not taken for hosts, so the count stays at two.
    b.raw(Bytes(20, 0));
    vRun(vBodyMqPublish, "mqpublish", b.b);
    const MqttClientRecord& r = M.mq.xGarvockPub;
    EXPECT_EQ(M.mq.wNumMqPub, 22);
    ASSERT_EQ(r.hosts.size(), 2u);
    EXPECT_EQ(r.hosts[1], (MqttHostRecord{0, 9, {10, 1, 1, 2}, 1884}));
    EXPECT_EQ(r.rec.lRetryPeriod, 30);
    EXPECT_EQ(sText(r.rec.acLogin, 32), "plain");
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n    IBM MQidp PUBLISHER"), std::string::npos);
    EXPECT_NE(con.find("\n  Broker Login: [plain]"), std::string::npos);
    EXPECT_NE(con.find("\n     Broker IP/Port :  10.  1.  1.  1/( 1883)  LAN/WAN Delay @ 5 seconds"), std::string::npos);
    EXPECT_NE(con.find("\n     Broker IP/Port :  10.  1.  1.  2/( 1884)  Dialup Delay @ 9 seconds"), std::string::npos);
}

TEST_F(MqttTest, MqPublishShorterThanItsLayout) {
    // 3050 bytes: reported as a bad table; texts reach the record, the host
    // table has no whole entry inside the object.
    Le b;
    // The table declares 11 bytes, but 4 are present, so no host is whole. The texts in front of
    // it are complete and are still taken over.
    b.u16(0).u32(30).u32(45).text("lg", 32).text("wt", 2000).text("wm", 1000).u32(11).raw({1, 5, 0, 0});
    ASSERT_EQ(b.b.size(), 3050u);
    vRun(vBodyMqPublish, "mqpublish", b.b);
    EXPECT_EQ(sText(M.mq.xGarvockPub.rec.acLogin, 32), "lg");
    EXPECT_EQ(sText(M.mq.xGarvockPub.rec.acWillTopic, 2000), "wt");
    EXPECT_TRUE(M.mq.xGarvockPub.hosts.empty());
    EXPECT_EQ(M.mq.wNumMqPub, 0);
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n    BAD PUBLISH TABLE"), std::string::npos);
    EXPECT_NE(con.find("ERROR: @@mqpublish@@ host table of 11 bytes, 0 hosts used"), std::string::npos);

    // Far shorter: nothing read past the object.
    vClearStreams();
    // The first two bytes are the mode, and the third is the low byte of the retry period. The
    // missing bytes count as zero, which gives 7, and the login stored by the run before is
    // emptied.
    vRun(vBodyMqPublish, "mqpublish", Bytes{0, 0, 7});
    EXPECT_EQ(M.mq.xGarvockPub.rec.lRetryPeriod, 7);
    EXPECT_EQ(M.mq.xGarvockPub.rec.acLogin[0], 0);
}

TEST_F(MqttTest, PublishIbmMqFormHasNoBuiltInLogin) {
    Le b;
    // A "publish" object can have several forms, and these 22 bytes are read as two brokers
    // followed by five words. The 12 becomes the delay of both hosts and the 30 the keep-alive.
    b.raw({10, 0, 0, 1}).u16(1414).raw({10, 0, 0, 2}).u16(1415).u16(1).u16(12).u16(99).u16(30).u16(1);
    vRun(vBodyPublish, "publish", b.b);
    const MqttClientRecord& r = M.mq.xGarvockPub;
    EXPECT_EQ(M.mq.wNumMqPub, 22);
    ASSERT_EQ(r.hosts.size(), 2u);
    EXPECT_EQ(r.rec.bHostCount, 2);
    EXPECT_EQ(r.hosts[0], (MqttHostRecord{0, 12, {10, 0, 0, 1}, 1414}));
    EXPECT_EQ(r.hosts[1], (MqttHostRecord{0, 12, {10, 0, 0, 2}, 1415}));
    EXPECT_EQ(r.rec.acLogin[0], 0) << "an empty login: the writer gives the unit's identifier";
    // The object holds no will texts, so the body puts these fixed ones in.
    EXPECT_EQ(sText(r.rec.acWillTopic, 2000), "Goodbye");
    EXPECT_EQ(sText(r.rec.acWillMessage, 1000), ", World");
    EXPECT_EQ(r.rec.lKeepAlive, 30);
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n    IBM MQ PUBLISHER\n  PrimeBroker :  10.  0.  0.  1\n  Primer Port : 1414"), std::string::npos);
    EXPECT_NE(con.find("\n  Broker Will : Publish Network Error"), std::string::npos);
    EXPECT_EQ(con.find("MQIpdp"), std::string::npos);
}

TEST_F(MqttTest, PublishDrummelBraskForm) {
    Le b;
    // Two commands of 34 bytes make the table length of 68. The times in this form are in seconds
    // and reach the record in milliseconds: 5 becomes 5000 and 20 becomes 20000.
    b.u16(0).u16(5).u16(60).u16(20).u32(68).text("cmd/a", 34).text("cmd/b", 34);
    // The delay of 30 becomes 30000 in each host. The connect rows are the 13-byte kind, so the
    // interface name again picks the adaptor.
    b.u32(30).u16(1883).u32(26).raw({172, 16, 0, 1}).text("Ether1", 9).raw({172, 16, 0, 2}).text("ppp0", 9);
    b.text("dbwill", 2000).text("gone", 1000);
    vRun(vBodyPublish, "publish", b.b);
    const MqttClientRecord& r = M.mq.xGarvockPub;
    ASSERT_EQ(r.hosts.size(), 2u);
    EXPECT_EQ(r.hosts[0], (MqttHostRecord{1, 30000, {172, 16, 0, 1}, 1883}));
    EXPECT_EQ(r.hosts[1].bAdaptor, 0);
    EXPECT_EQ(r.rec.acLogin[0], 0);
    EXPECT_EQ(r.rec.lRetryPeriod, 5000);
    EXPECT_EQ(r.rec.lKeepAlive, 20000);
    EXPECT_EQ(sText(r.rec.acWillTopic, 2000), "dbwill");
    EXPECT_EQ(M.mq.wNumMqPub, 22);
    const std::string con = sConsole();
    EXPECT_NE(con.find("\n  CMD Table   : 68 bytes \n      Subscribe (0) : cmd/a\n      Subscribe (1) : cmd/b"),
              std::string::npos);
    EXPECT_NE(con.find("\n  LastWillTopic : dbwill\n  LastWillPayld : gone"), std::string::npos);

    // A command table claiming more than the object holds.
    vClearStreams();
    Bytes big = b.b;
    // Four 2-byte words come first, so offset 8 is the low half of the command table length, and
    // 68 turns into 65535. All later fields lie behind that table, so the body reports the error
    // and leaves no hosts, not even those of the run before.
    big[8] = 0xFF;
    big[9] = 0xFF;
    vRun(vBodyPublish, "publish", big);
    EXPECT_TRUE(M.mq.xGarvockPub.hosts.empty());
    EXPECT_NE(sConsole().find("ERROR: @@publish@@ command table of 65535 bytes"), std::string::npos);
}

TEST_F(MqttTest, PublishSolvaneForms) {
    // An object of 4 bytes is the short form, holding just the two times.
    vRun(vBodyPublish, "publish", Le().u16(300).u16(1500).b);
    EXPECT_EQ(M.mq.wNumSolva, 1);
    EXPECT_EQ(M.mq.xSolvaPub.uTimeToLive, 300u);
    EXPECT_EQ(M.mq.xSolvaPub.uAckTimeout, 1500u);
    EXPECT_NE(sConsole().find("\n    SOLVANE PUBLISHER\n  Time To Live: 300 seconds\n  ACK Timeout : 1500 msec"),
              std::string::npos);

    // The longer form has 10 fixed bytes, then a length and the data. The stored length is limited
    // both by the 256 bytes of room and by what the object holds, so 300 gives 256, and 50 with 20
    // bytes present gives 20.
    struct Case {
        Bytes obj;
        uint32_t len;
        bool error;
    } cases[] = {
        {Le().u16(1).u16(2).u32(3).u16(4).u32(6).raw({1, 2, 3, 4, 5, 6}).b, 6, false},
        {Le().u16(1).u16(2).u32(3).u16(4).b, 0, false},  // 10 bytes: no length inside
        {Le().u16(1).u16(2).u32(3).u16(4).u32(300).raw(Bytes(300, 7)).b, 256, true},
        {Le().u16(1).u16(2).u32(3).u16(4).u32(50).raw(Bytes(20, 7)).b, 20, true},
    };
    for (const auto& c : cases) {
        vResetModel();
        vClearStreams();
        vRun(vBodyPublish, "publish", c.obj);
        EXPECT_EQ(M.mq.wNumSolva, 1);
        EXPECT_EQ(M.mq.xSolvaPub.uDataLength, c.len);
        EXPECT_EQ(M.mq.xSolvaPub.uParam1, 3u);
        EXPECT_EQ(M.mq.xSolvaPub.uParam2, 4u);
        const std::string con = sConsole();
        // This heading is printed for the longer form although its values are stored and the
        // publisher is counted.
        EXPECT_NE(con.find("\n    UNKNOWN PUBLISH TABLE"), std::string::npos);
        EXPECT_EQ(con.find("ERROR: @@publish@@ publish data") != std::string::npos, c.error) << c.len;
    }
}

// ================================================ dispatch by the walk

TEST_F(MqttTest, WalkSendsEachNameToItsBody) {
    // The short "mqpublish" comes first because it shares a record with "mqclient"; the later
    // object must set the final host bytes. The customer client is given its own login so that a
    // mix-up of bodies would show.
    std::vector<uff_test::Obj> objs = {
        {"mqpublish", Bytes(10, 0)},
        {"publish", Le().u16(7).u16(8).b},
        {"mqclient", vClient({})},
        {"mqttclient0", vClient({}, {}, "cust")},
        {"mqxclient9", vClient({})},
    };
    Bytes file = uff_test::vBuildUff(objs);
    // A return of 0 means that the walk went through the whole container. The checks below see the
    // model, so they depend on each name having reached its body.
    EXPECT_EQ(ParseUff(file.data(), file.size(), static_cast<uint32_t>(objs.size())), 0);
    EXPECT_EQ(M.mq.wNumSolva, 1);
    EXPECT_EQ(M.mq.xSolvaPub.uTimeToLive, 7u);
    EXPECT_EQ(M.mq.wNumMqPub, 11);
    EXPECT_EQ(M.mq.wNumTarsPub, 1);
    EXPECT_EQ(sText(M.mq.xTarselPub.rec.acLogin, 32), "cust");
    EXPECT_EQ(M.mq.wNumMqXPub, 1);
    EXPECT_EQ(M.mq._awMqXInstance[0], 9);
}

// ============================================================ the files

TEST_F(MqttTest, MainClientFileSizeFollowsTheMarker) {
    // The main client's file has a size that depends on its login: nothing extra for a plain one,
    // and up to 267 + 4 + 384 = 655 bytes with three URLs.
    struct Case {
        Bytes login;
        size_t extra;
    } cases[] = {
        {vLoginBlock("00000000", "", ""), 0},
        {{}, 0},
        {vLoginBlock("A1b3C5d7", "acct", "pw"), 267},
        {vLoginBlock("2A4b6C8d", "acct", "pw", {"u1", "u2", "u3"}), 267 + 4 + 384},
        {vLoginBlock("A14bC58d", "acct", "pw", {}), 267 + 4},
    };
    for (const auto& c : cases) {
        vResetModel();
        vClearStreams();
        // The reset also takes away the name that SetUp stored.
        std::strcpy(M.sys.SaltruneSys.name, "NorthWell");
        vRun(vBodyMqClient, "mqclient", vClient({{{10, 0, 0, 1}, "Ether1"}, {{10, 0, 0, 2}, "Ether2"}}, c.login));
        // Removing the file first makes sure that the bytes read below were written for this row.
        fs::remove(dir_ / "MqttLegacyClient.1.cfg");
        vSteps();
        const Bytes b = vFile("MqttLegacyClient.1.cfg");
        EXPECT_EQ(b.size(), FIXED + 22 + c.extra);
        // The file can hold an account and a password, so nobody but its owner may read it.
        EXPECT_EQ(uMode("MqttLegacyClient.1.cfg"), 0600u);
        bool ok = false;
        const MqttClientFile f = xRead("MqttLegacyClient.1.cfg", MqttClientFile::Form::ByMarker, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(f.hosts.size(), 2u);
        EXPECT_EQ(f.hosts[1], (MqttHostRecord{1, 1500, {10, 0, 0, 2}, 1883}));
        // Asking for a URL that the table does not hold gives an empty string.
        EXPECT_EQ(f.sUrl(2), c.extra == 267 + 4 + 384 ? "u3" : "");
        const std::string log = sLog();
        EXPECT_NE(log.find("\nMQttClientPort=1883\n"), std::string::npos);
        // The step logs the port, but the account and password must not appear in the log.
        EXPECT_EQ(log.find("acct"), std::string::npos);
        EXPECT_EQ(log.find("pw"), std::string::npos);
    }
}

TEST_F(MqttTest, TemplateKeysFilledBeforeTheFile) {
    M.sys._pLongSaltruneName = "North Well Site";
    M.sSerialNumber = "SN123";
    // The keys stay in the model as they were read and are filled in by the build step. Both
    // ${GATEWAY} and ${SALTRUNE} give the long system name, and ${SERIAL} gives the serial number.
    vRun(vBodyMqClient, "mqclient",
         vClient({}, {}, "${GATEWAY}-${SERIAL}", "a/${SALTRUNE}/${SERIAL}/${GROUP}/${GATEWAY}"));
    vSteps();
    bool ok = false;
    const MqttClientFile f = xRead("MqttLegacyClient.1.cfg", MqttClientFile::Form::ByMarker, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sText(f.rec.acLogin, 32), "North Well Site-SN123");
    // No publisher: ${GROUP} stays; the first of two ${GATEWAY}... keys is the only one replaced each.
    EXPECT_EQ(sText(f.rec.acWillTopic, 2000), "a/North Well Site/SN123/${GROUP}/North Well Site");
}

TEST_F(MqttTest, TemplateReplacementNeverOverrunsItsField) {
    // The result would be 3 + 40 = 43 characters, and the field holds 31 and a NUL. The
    // replacement is then left out as a whole, so the key stays and nothing is cut.
    M.sys._pLongSaltruneName = std::string(40, 'L');
    vRun(vBodyMqClient, "mqclient", vClient({}, {}, "id-${GATEWAY}"));
    vSteps();
    bool ok = false;
    const MqttClientFile f = xRead("MqttLegacyClient.1.cfg", MqttClientFile::Form::ByMarker, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sText(f.rec.acLogin, 32), "id-${GATEWAY}") << "a 43-character login does not fit 32 bytes";
}

TEST_F(MqttTest, DefaultClientIdentifier) {
    // The name and number are joined with an underscore and cut, so the 30-character name gives
    // its first 22 characters and no number. A uuid of 36 characters is cut to 31, which leaves
    // room for the NUL in the 32-byte login.
    struct Case {
        bool linux3;
        const char* uuid;
        const char* name;
        const char* expect;
    } cases[] = {
        {false, nullptr, "NorthWell", "NorthWell_42"},
        {false, nullptr, "AVeryLongSystemName_0123456789", "AVeryLongSystemName_01"},
        {true, "0f8fad5b-d9cb-469f-a165-70867728950e\n", "NorthWell", "0f8fad5b-d9cb-469f-a165-7086772"},
        {true, nullptr, "NorthWell", "NorthWell_42"},  // no uuid: as without the option
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The last row has the option set but no uuid, so the file from the row before must be
        // gone by then.
        fs::remove(g_sUuidPath, ec);
        if (c.uuid) std::ofstream(g_sUuidPath) << c.uuid;
        S._alCustFlags[OPT_LINUX_3_XX] = c.linux3;
        std::memset(M.sys.SaltruneSys.name, 0, sizeof M.sys.SaltruneSys.name);
        std::strcpy(M.sys.SaltruneSys.name, c.name);
        char login[32] = {};
        vDefaultClientId(login);
        EXPECT_EQ(std::string(login), c.expect);
        // A login that is already set is left alone; the default is put only into an empty one.
        char kept[32] = "configured";
        vDefaultClientId(kept);
        EXPECT_EQ(std::string(kept), "configured");
    }
}

TEST_F(MqttTest, IbmMqPublishGetsTheDefaultIdentifierInItsFile) {
    Le b;
    b.raw({10, 0, 0, 1}).u16(1414).raw({10, 0, 0, 2}).u16(1415).u16(0).u16(12).u16(99).u16(30).u16(0);
    vRun(vBodyPublish, "publish", b.b);
    // The object body left the login empty, and the step fills it just before writing, from the
    // name and number set by the fixture.
    vSteps();
    bool ok = false;
    const MqttClientFile f = xRead("MqttLegacyClient.1.cfg", MqttClientFile::Form::ByMarker, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sText(f.rec.acLogin, 32), "NorthWell_42");
    EXPECT_EQ(f.hosts.size(), 2u);
}

TEST_F(MqttTest, CustomerFileHasOneLocalHostAndAlwaysItsLogin) {
    // This file always carries the login block and the URL length, even for a plain marker. A
    // length of 5000 is kept in the file as it is, but no table follows it.
    struct Case {
        Bytes login;
        int32_t len;
        size_t table;
    } cases[] = {
        {vLoginBlock("00000000", "", "", {}, 0), 0, 0},
        {vLoginBlock("00000000", "", ""), 0, 0},  // no URL length in the object
        {vLoginBlock("A14bC58d", "acct", "pw", {"c1", "c2"}), 256, 256},
        {vLoginBlock("2A4b6C8d", "acct", "pw", {}, 5000), 5000, 0},
    };
    for (const auto& c : cases) {
        vResetModel();
        vClearStreams();
        std::strcpy(M.sys.SaltruneSys.name, "NorthWell");
        M.sys.SaltruneSys.number = 42;
        // The two addresses given here must not reach the file. The empty broker login makes the
        // step put in the default identifier.
        vRun(vBodyTarsClient, "mqttclient0",
             vClient({{{10, 9, 9, 9}, "Ether1"}, {{10, 8, 8, 8}, "PPP0"}}, c.login, "", "t", 1, 4000, 1999));
        fs::remove(dir_ / "MQttc0.1.cfg");
        vSteps();
        const Bytes b = vFile("MQttc0.1.cfg");
        EXPECT_EQ(b.size(), FIXED + 11 + 267 + 4 + c.table);
        EXPECT_EQ(uMode("MQttc0.1.cfg"), 0600u);
        bool ok = false;
        const MqttClientFile f = xRead("MQttc0.1.cfg", MqttClientFile::Form::Always, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(f.hosts.size(), 1u);
        // The file names the local host alone, with the delay and port taken from the object.
        EXPECT_EQ(f.hosts[0], (MqttHostRecord{1, 4000, {127, 0, 0, 1}, 1999}));
        EXPECT_EQ(f.lUrlLength, c.len);
        EXPECT_EQ(f.rec.wSessionType, 1);
        EXPECT_EQ(f.rec.lRetryPeriod, 5000);
        EXPECT_EQ(sText(f.rec.acLogin, 32), "NorthWell_42");
        EXPECT_NE(sLog().find("\nMQttc0_ClientPort=1999\n"), std::string::npos);
        if (c.table) {
            EXPECT_EQ(f.sUrl(1), "c2");
        }
    }
}

TEST_F(MqttTest, ExtraClientFilesNamedByInstance) {
    M.sSerialNumber = "S9";
    vRun(vBodyMqXClient, "mqxclient3", vClient({}, vLoginBlock("A1b3C5d7", "x0-${SERIAL}", "p")));
    vSteps();
    EXPECT_FALSE(vFile("MqttLegacyClientX3.1.cfg").empty());
    // The unused second slot must not leave a file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "one object, one file";

    // The model is not reset, so this object goes into the second slot and the next run writes
    // both files. Their names carry the instance, 3 and 8, and not the slot.
    vRun(vBodyMqXClient, "mqxclient8", vClient({{{1, 1, 1, 1}, "E"}}, vLoginBlock("A14bC58d", "a", "p", {"z"})));
    vSteps();
    bool ok = false;
    const MqttClientFile f0 = xRead("MqttLegacyClientX3.1.cfg", MqttClientFile::Form::ByMarker, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(sText(f0.login.acAccount, 129), "x0-S9") << "the account of the login block takes keys";
    // The 11 bytes are the one default host that an empty connect table gives.
    EXPECT_EQ(vFile("MqttLegacyClientX3.1.cfg").size(), FIXED + 11 + 267);
    const MqttClientFile f1 = xRead("MqttLegacyClientX8.1.cfg", MqttClientFile::Form::ByMarker, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(f1.hosts, (std::vector<MqttHostRecord>{{1, 1500, {1, 1, 1, 1}, 1883}}));
    EXPECT_EQ(f1.sUrl(0), "z");
    EXPECT_EQ(uMode("MqttLegacyClientX8.1.cfg"), 0600u);
}

TEST_F(MqttTest, SolvaneFile) {
    // The name has 20 characters, and the record's field holds 16.
    std::strcpy(M.sys.SaltruneSys.name, "ABCDEFGHIJKLMNOPQRST");
    M.rtu.uSystemChan = 3;
    M.rtu.wSegmentRtuAddr = 77;
    vRun(vBodyPublish, "publish", Le().u16(1).u16(2).u32(3).u16(4).u32(3).raw({9, 8, 7}).b);
    vSteps();
    const Bytes b = vFile("Solvane.1.cfg");
    // The file has one fixed size, however little of the data area is used.
    ASSERT_EQ(b.size(), SolvanePublisherConfig::SIZE);
    SolvanePublisherConfig c;
    saltrune::ByteReader r(b.data(), b.size());
    ASSERT_TRUE(c.bRead(r));
    EXPECT_TRUE(c.bValid());
    // The cut name fills its field and has no NUL, so the string is built with an explicit length.
    EXPECT_EQ(std::string(c.acSystemName, 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(c.uSystemChan, 3);
    EXPECT_EQ(c.wSegmentRtuAddr, 77);
    EXPECT_EQ(c.pub.uTimeToLive, 1u);
    EXPECT_EQ(c.pub.uParam2, 4u);
    EXPECT_EQ(c.pub.uDataLength, 3u);
    EXPECT_EQ(c.pub.abData[2], 7);
    // Only three data bytes were given, and the rest of the area is zero.
    EXPECT_EQ(c.pub.abData[3], 0);
}

TEST_F(MqttTest, UncreatableFileIsSkipped) {
    vRun(vBodyMqClient, "mqclient", vClient({}));
    BuildRun b;
    // The root directory does not exist. The step must not create it or throw; it counts the
    // failure in the global that SetUp set to zero.
    b.R = (dir_ / "missing").string();
    b.log = log_;
    vStepMqttClients(b);
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    EXPECT_GT(g_iWriteFailures, 0);
}

}  // namespace
