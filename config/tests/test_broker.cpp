// Objects and files of the broker family: what the broker and access-list
// objects put into the model and the report, and the texts of the broker's
// password, access-list, configuration and start files.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "broker/broker_rows.hpp"
#include "broker/broker_text.hpp"
#include "broker/broker_writers.hpp"
#include "build/writers_pending.hpp"
#include "build/writers.hpp"
#include "front/front.hpp"
#include "model/model.hpp"
#include "model_fixture.hpp"
#include "uff_builder.hpp"

namespace fs = std::filesystem;

namespace {

using uff_test::Bytes;
using uff_test::Le;
using namespace uff;

// ------------------------------------------------------------ object builders

struct Bridge {
    // The defaults describe a bridge with one address and neither client identifier nor login. A
    // test names just the fields it is about in a designated initialiser, and C++ wants those in
    // declaration order, so moving a member here breaks the calls that set several.
    const char* name = "B1";
    const char* a1 = "broker.example";
    uint16_t p1 = 1883;
    const char* a2 = "";
    uint16_t p2 = 0;
    const char* a3 = "";
    uint16_t p3 = 0;
    const char* id = "";
    const char* user = "";
    const char* pass = "";
    // The tests expect proto 1 as MQtt3.1 in the report and as mqttv311 in the configuration. A
    // flag of 1 becomes "true" there, while keep and restart go out as the plain numbers of
    // keepalive_interval and restart_timeout.
    uint16_t proto = 1, unsub = 0, rr = 1, clean = 1, keep = 60, restart = 30;
};

// Lays the fields out in the order and at the fixed widths of the object's bridge record. The
// widths add up to 12 + 3 * (96 + 2) + 96 + 2 * 128 + 6 * 2 = 670 bytes, the record size vBroker
// multiplies by, so a width changed here must be changed there as well.
Bytes vBridge(const Bridge& b) {
    return Le{}
        .text(b.name, 12)
        .text(b.a1, 96)
        .u16(b.p1)
        .text(b.a2, 96)
        .u16(b.p2)
        .text(b.a3, 96)
        .u16(b.p3)
        .text(b.id, 96)
        .text(b.user, 128)
        .text(b.pass, 128)
        .u16(b.proto)
        .u16(b.unsub)
        .u16(b.rr)
        .u16(b.clean)
        .u16(b.keep)
        .u16(b.restart)
        .b;
}

// By default a topic belongs to every connection through the link "ALL". The local prefix "."
// stands for an empty prefix: the report shows it as it is, while the configuration file gets a
// pair of quotes.
struct Topic {
    const char* link = "ALL";
    const char* pattern = "site/#";
    const char* dir = "both";
    uint16_t qos = 1;
    const char* local = ".";
    const char* remote = "up/";
};

// One topic record is 12 + 128 + 8 + 2 + 128 + 128 = 406 bytes long, the factor vBroker uses for
// the topic table's length.
Bytes vTopic(const Topic& t) {
    return Le{}.text(t.link, 12).text(t.pattern, 128).text(t.dir, 8).u16(t.qos).text(t.local, 128).text(t.remote, 128).b;
}

// Describes a whole broker object, with bridging on, no password file, no access list and both
// tables empty. The tables hold pointers to texts, so strings given to them must outlive the call
// to vBroker.
struct Broker {
    uint16_t bridging = 1, passwd = 0;
    uint32_t limit = 4096;
    uint8_t bind[4] = {127, 0, 0, 1};
    uint16_t port = 1883;
    const char* logDest = "syslog";
    int16_t facility = 5;
    const char* logType = "notice";
    uint16_t logConnect = 1;
    const char* acl = "none";
    std::vector<Bridge> bridges;
    std::vector<Topic> topics;
    // The announced table length can be set apart from the records really appended, which is how a
    // test builds an object whose counts disagree with its contents.
    long bridgeBytes = -1;  // -1: as many as given
    long topicBytes = -1;
};

// Writes the 70 bytes of plain settings, then each table as a 32-bit length in bytes followed by
// its records. With both tables empty the object is 70 + 4 + 4 = 78 bytes, the bridge length
// ending at byte 74 and the topic length at byte 78.
Bytes vBroker(const Broker& b) {
    Le o;
    o.u16(b.bridging).u16(b.passwd).u32(b.limit);
    for (uint8_t x : b.bind) o.u8(x);
    // The cast keeps the bit pattern of a negative facility: -1 goes out as 0xFFFF and must come
    // back as -1 in the record.
    o.u16(b.port).text(b.logDest, 8).u16(static_cast<uint16_t>(b.facility)).text(b.logType, 12).u16(b.logConnect);
    o.text(b.acl, 32);
    // The length counts bytes and not records. Two bridges announce 1340 unless the test gives its
    // own figure, and the records below are appended in either case.
    o.u32(static_cast<uint32_t>(b.bridgeBytes < 0 ? 670 * b.bridges.size() : static_cast<size_t>(b.bridgeBytes)));
    for (const Bridge& x : b.bridges) o.raw(vBridge(x));
    o.u32(static_cast<uint32_t>(b.topicBytes < 0 ? 406 * b.topics.size() : static_cast<size_t>(b.topicBytes)));
    for (const Topic& t : b.topics) o.raw(vTopic(t));
    return o.b;
}

// One access-list entry. Kind 0 makes the text a password; 1, 2 and 3 make it a topic the user may
// read, write or both; other kinds are reported as unknown with their number.
struct Acl {
    const char* user;
    uint16_t kind;
    const char* text;
};

// Builds the list as a 32-bit length in bytes and records of 16 + 2 + 128 = 146 bytes. A
// non-negative announced value replaces the computed length, so that the list can claim more than
// it holds.
Bytes vAclList(const std::vector<Acl>& entries, long announced = -1) {
    Le o;
    o.u32(static_cast<uint32_t>(announced < 0 ? 146 * entries.size() : static_cast<size_t>(announced)));
    for (const Acl& e : entries) o.text(e.user, 16).u16(e.kind).text(e.text, 128);
    return o.b;
}

// Turns a salt taken from the password file back into bytes, so that a test can repeat the hash.
// Text that cannot be decoded gives an empty string, which the size check of the salt then
// catches.
std::string sBase64Decode(const std::string& s) {
    std::vector<unsigned char> out(s.size());
    // Decoding writes three bytes for each four characters, so a buffer as long as the text has
    // room to spare: the 16 characters of a salt give 12 bytes.
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    size_t len = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as data, so one byte is taken off for each trailing '='.
    // For "AQ==" it reports 3 bytes and 1 remains.
    for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) --len;  // padding decodes as zeros
    return std::string(reinterpret_cast<const char*>(out.data()), len);
}

bool bHas(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Gives each test a scratch directory in which the writers put their files and look for
// global.txt. Objects go into the global model through vMosquitto and vAcl, the writers then work
// from that model, and sFile reads back what they wrote.
class BrokerTest : public uff_test::ModelFixture {
protected:
    // The base class sets up first, since the tests rely on its model and streams. The path of the
    // uuid source is a global, so the old value is kept for TearDown.
    void SetUp() override {
        ModelFixture::SetUp();
        char tmpl[] = "/tmp/uff_broker_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The counter is global and only grows during a run; from zero, a test can expect an exact
        // number of failed files.
        g_iWriteFailures = 0;
        oldUuid_ = g_sUuidPath;
        // Pointing the source into the scratch directory keeps the machine's own identifier out of
        // the results.
        g_sUuidPath = (dir_ / "uuid").string();  // absent unless a test writes it
    }
    // Undoes SetUp in reverse: the global path first, then the files, then the base class. The
    // error code keeps remove_all from throwing when something cannot be deleted.
    void TearDown() override {
        g_sUuidPath = oldUuid_;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        ModelFixture::TearDown();
    }

    std::string R() const { return dir_.string(); }
    // Returns the whole file as bytes. A file that cannot be opened gives "(missing)" and not an
    // empty text, so a comparison with an expected empty file cannot pass by accident.
    std::string sFile(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        if (!in) return "(missing)";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The stream is a temporary and closes at the end of the statement, so the text is complete on
    // disk before a writer reads it.
    void vPut(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
    // Gives the permission bits alone. A file that does not exist gives 0, which differs from the
    // 0600 the tests expect.
    unsigned uMode(const std::string& name) {
        struct stat st {};
        if (::stat((dir_ / name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777;
    }
    // strncpy fills the rest of the field with NULs, so a shorter name leaves nothing of a longer
    // one behind. A name as wide as the field would get no NUL.
    void vSystemName(const char* name) { std::strncpy(M.sys.SaltruneSys.name, name, sizeof M.sys.SaltruneSys.name); }

    // Takes the object the way the decoder does. The name matters for the report, whose heading
    // repeats it between the @@ marks.
    void vMosquitto(const Broker& b, const char* name = "mosquitto") { vBodyMosquitto(xObject(name, vBroker(b))); }
    void vAcl(const std::vector<Acl>& e, long announced = -1) { vBodyMqttAclList(xObject("mqttaclist", vAclList(e, announced))); }

    // The bridge part of mosquitto0.conf: from its heading to the closing comments.
    std::string sBridgePart() {
        // The part starts with the newline before its heading and ends after the last line before
        // "#include_dir". Searches such as "\nconnection B1\n" therefore also match at its edges.
        const std::string c = sFile("mosquitto0.conf");
        const size_t a = c.find("\n### Bridging");
        const size_t e = c.find("#include_dir\n");
        if (a == std::string::npos || e == std::string::npos) return "(no bridge part)";
        return c.substr(a, e - a);
    }

    fs::path dir_;
    std::string oldUuid_;
};

// ------------------------------------------------------------ the broker object

TEST_F(BrokerTest, BrokerObjectIntoTheModelAndTheReport) {
    Broker b;
    b.passwd = 1;
    b.facility = -1;
    b.bind[0] = 10;
    b.bind[3] = 200;
    b.bridges = {Bridge{.name = "B1", .id = "gw-${LINK}", .user = "remote", .pass = "hunter22"}};
    // The second topic names its connection and the first keeps "ALL". Two records of 406 bytes
    // make the 812 checked below in the model and in the report.
    b.topics = {Topic{}, Topic{.link = "B1", .pattern = "cmd/#", .dir = "in", .qos = 2}};
    vMosquitto(b);

    // Without a record the dereference below would be undefined, so the test stops here if none
    // was made.
    ASSERT_TRUE(M.brk.pxMos0.has_value());
    EXPECT_EQ(M.brk.wNumMosquitto, 1);
    const BrokerRecord& r = *M.brk.pxMos0;
    EXPECT_EQ(r.wBridging, 1);
    EXPECT_EQ(r.wPasswdFile, 1);
    EXPECT_EQ(r.uSizeLimit, 4096u);
    EXPECT_EQ(r.abBind[0], 10);
    EXPECT_EQ(r.abBind[3], 200);
    EXPECT_EQ(r.wPort, 1883);
    EXPECT_EQ(r.sLogDest, "syslog");
    EXPECT_EQ(r.iLogFacility, -1);
    EXPECT_EQ(r.sLogType, "notice");
    EXPECT_EQ(r.sAclFile, "none");
    EXPECT_EQ(r.uBridgeBytes, 670u);
    ASSERT_EQ(r.bridges.size(), 1u);
    EXPECT_EQ(r.bridges[0].sName, "B1");
    EXPECT_EQ(r.bridges[0].servers[0].sAddress, "broker.example");
    EXPECT_EQ(r.bridges[0].servers[0].wPort, 1883);
    EXPECT_EQ(r.bridges[0].sClientId, "gw-${LINK}");
    EXPECT_EQ(r.bridges[0].sPassword, "hunter22");
    EXPECT_EQ(r.bridges[0].wKeepAlive, 60);
    EXPECT_EQ(r.bridges[0].wRestart, 30);
    EXPECT_EQ(r.uTopicBytes, 812u);
    ASSERT_EQ(r.topics.size(), 2u);
    EXPECT_EQ(r.topics[1].sLink, "B1");
    EXPECT_EQ(r.topics[1].sPattern, "cmd/#");
    EXPECT_EQ(r.topics[1].wQos, 2);
    EXPECT_EQ(r.topics[0].sLocalPrefix, ".");
    EXPECT_EQ(r.topics[0].sRemotePrefix, "up/");

    const std::string s = sConsole();
    // The lines are searched one by one and include their column spacing, so a change in the
    // widths of the report shows up here. The password column holds eight asterisks whatever the
    // length of the password.
    for (const char* line : {"\n\n@@mosquitto@@ ", "\n\n  Mosquitto Broker Config\n\n\tMode        : Standalone",
                             "\n\tPasswordFile : /home/mosquitto/mqtt_passwd\n", "\n\tBind Addr   : 10.0.0.200\n",
                             "\n\tLog Facility : Local--1\n", "\n\tLog Connect? : Yes\n",
                             "\n\tBridgeTable : 670 bytes\n",
                             "\n\t  B1 broker.example:1883   :0   :0 gw-${LINK} remote ********\n",
                             "\n\t\t  MQtt3.1  NO   Yes   Yes      60    30",
                             "\n\tSHARED Topic Table : 812 bytes",
                             "\n\t       ALL   site/#     both   1        .      up/",
                             "\n\t        B1    cmd/#       in   2        .      up/"})
        EXPECT_TRUE(bHas(s, line)) << line << "\n" << s;
    // The password is in the model, as checked above, but neither the report nor the debug output
    // may show it.
    EXPECT_FALSE(bHas(s, "hunter22"));
    EXPECT_FALSE(bHas(sDbg(), "hunter22"));
}

// A second broker object raises the counter but leaves pxMos0 alone. Its report has its own name
// in the heading and the first one's values below: port 1883 and not 2883, and the mode belonging
// to bridging 1 although it has 0.
TEST_F(BrokerTest, SecondBrokerIsCountedAndReportedWithTheFirstsSettings) {
    Broker first, second;
    second.port = 2883;
    second.bridging = 0;
    vMosquitto(first);
    // Drops the first object's report, which would otherwise satisfy the searches for port and
    // mode on its own.
    vClearStreams();
    vMosquitto(second, "mosquitto2");
    EXPECT_EQ(M.brk.wNumMosquitto, 2);
    EXPECT_EQ(M.brk.pxMos0->wPort, 1883);
    const std::string s = sConsole();
    EXPECT_TRUE(bHas(s, "@@mosquitto2@@"));
    EXPECT_TRUE(bHas(s, "\n\tListen Port : 1883")) << s;
    EXPECT_TRUE(bHas(s, "Mode        : Standalone")) << s;
}

// Checks how the decoder handles table lengths that do not match the object: it keeps the whole
// records that are there, corrects the stored length to them and reports one error.
TEST_F(BrokerTest, BrokerTablesRunningPastTheObject) {
    struct Case {
        const char* what;
        size_t bridges, topics;      // records present
        long bridgeBytes, topicBytes;  // announced (-1: what is present)
        bool cutTail;                // the object loses its last 100 bytes
        size_t wantBridges, wantTopics;
        uint32_t wantBridgeBytes, wantTopicBytes;
        int errors;
    };
    // A bridge length of 700 is more than one record of 670, so the walk takes the second one too,
    // keeps 700 and reports nothing. An announced 2010 bytes with one record present is cut to
    // 670. Once the bridge table runs past the end, no topics are read, as the last case shows
    // with a topic record in place.
    const Case cases[] = {
        {"exact", 2, 1, -1, -1, false, 2, 1, 1340, 406, 0},
        {"empty tables", 0, 0, -1, -1, false, 0, 0, 0, 0, 0},
        {"bridge count too big", 1, 0, 3 * 670, -1, false, 1, 0, 670, 0, 1},
        {"count not a multiple walks on", 2, 0, 700, -1, false, 2, 0, 700, 0, 0},
        {"topic count too big", 1, 2, -1, 5 * 406, false, 1, 2, 670, 812, 1},
        {"last topic cut", 1, 2, -1, -1, true, 1, 1, 670, 406, 1},
        {"huge counts", 1, 1, 0xFFFFFFF0L, -1, false, 1, 0, 670, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A second broker would only be counted and the first one's record kept, so each round
        // must begin with an empty model.
        vResetModel();
        vClearStreams();
        Broker b;
        b.bridges.assign(c.bridges, Bridge{});
        b.topics.assign(c.topics, Topic{});
        b.bridgeBytes = c.bridgeBytes;
        b.topicBytes = c.topicBytes;
        Bytes obj = vBroker(b);
        // The last 100 bytes belong to the second topic. Its remaining 306 bytes are not a whole
        // record, so one topic of 406 bytes is expected.
        if (c.cutTail) obj.resize(obj.size() - 100);
        vBodyMosquitto(xObject("mosquitto", obj));
        ASSERT_TRUE(M.brk.pxMos0);
        EXPECT_EQ(M.brk.pxMos0->bridges.size(), c.wantBridges);
        EXPECT_EQ(M.brk.pxMos0->topics.size(), c.wantTopics);
        EXPECT_EQ(M.brk.pxMos0->uBridgeBytes, c.wantBridgeBytes);
        EXPECT_EQ(M.brk.pxMos0->uTopicBytes, c.wantTopicBytes);
        // Counting the errors, and not only looking for one, makes sure that a bad table is
        // reported once and not once for each missing record.
        EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR: @@mosquitto@@"), static_cast<size_t>(c.errors)) << sConsole();
    }
}

TEST_F(BrokerTest, ShortBrokerObjectsReadAsZerosWithOneError) {
    // The cuts fall on an empty object, inside the first field, inside the log destination (bytes
    // 14 to 21), one byte short of the bridge length's end at 74 and one byte short of the topic
    // length's end at 78. A record is still made each time.
    for (size_t n : {0u, 1u, 20u, 73u, 77u}) {
        SCOPED_TRACE(n);
        vResetModel();
        vClearStreams();
        Bytes obj = vBroker(Broker{});
        obj.resize(n);
        vBodyMosquitto(xObject("mosquitto", obj));
        ASSERT_TRUE(M.brk.pxMos0);
        EXPECT_TRUE(M.brk.pxMos0->bridges.empty());
        EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR:"), 1u) << sConsole();
    }
}

// ------------------------------------------------------------ the access list

TEST_F(BrokerTest, AccessListIntoTheModelAndTheReport) {
    // The entries cover a password, two known topic kinds and the unknown kind 7, which is kept in
    // the model as it is and reported as "None-07".
    vAcl({{"alice", 0, "s3cret"}, {"alice", 2, "site/alice/#"}, {"bob", 7, "odd"}, {"carl", 3, "x/y"}});
    EXPECT_EQ(M.brk.wNumACLlist, 1);
    EXPECT_EQ(M.brk.uAclBytes, 4u * 146);
    ASSERT_EQ(M.brk.acl.size(), 4u);
    EXPECT_EQ(M.brk.acl[0].sText, "s3cret");
    EXPECT_EQ(M.brk.acl[2].wKind, 7);
    const std::string s = sConsole();
    EXPECT_TRUE(bHas(s, "\n\n  MQtt ACL Passwd/ACL-List Config 4 entries\n\n  UserName : Type     : Password or Topic(127 chars)"))
        << s;
    EXPECT_TRUE(bHas(s, "\n     alice : Passwrd  : ********"));
    EXPECT_TRUE(bHas(s, "\n     alice : Write    : site/alice/#"));
    EXPECT_TRUE(bHas(s, "\n       bob : None-07  : odd"));
    EXPECT_TRUE(bHas(s, "\n      carl : ReadWrit : x/y\n"));
    // The password is stored in the model but shown as asterisks; the check covers the whole
    // report and not just alice's line.
    EXPECT_FALSE(bHas(s, "s3cret"));

    // A second list is counted and reported; the first stays.
    vAcl({{"dave", 1, "z"}});
    EXPECT_EQ(M.brk.wNumACLlist, 2);
    EXPECT_EQ(M.brk.acl.size(), 4u);
}

TEST_F(BrokerTest, AccessListRunningPastTheObject) {
    // The list announces 1460 bytes but holds 292. Both records are used, the stored length is
    // corrected to 292, and the error names both the announced bytes and the records taken.
    vAcl({{"a", 1, "t1"}, {"b", 1, "t2"}}, 10 * 146);
    EXPECT_EQ(M.brk.acl.size(), 2u);
    EXPECT_EQ(M.brk.uAclBytes, 2u * 146);
    EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR: @@mqttaclist@@ access list of 1460 bytes, 2 records used"), 1u)
        << sConsole();
    vResetModel();
    // Two bytes cannot hold even the 32-bit length, so the list must stay empty.
    vBodyMqttAclList(xObject("mqttaclist", {1, 2}));
    EXPECT_TRUE(M.brk.acl.empty());
}

// ------------------------------------------------------------ mqtt_passwd0, mqtt_acl0

TEST_F(BrokerTest, PasswordHashHasTheBrokersForm) {
    // A fixed salt makes the hash repeatable, so it can be compared with a constant. Its 12 bytes
    // encode to 16 characters without padding.
    const uint8_t salt[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(sPasswordHash("secret", salt),
              "$7$101$AQIDBAUGBwgJCgsM$ElKF/yT2lAwrOIqDbqwyDkdEWWjEv9xNCPp7zaw7NgKePlIs4CqOpY89+U/jSu9Z0ymojy1xkdWS2VfMzvRKZw==");
    const std::string a = sNewPasswordHash("secret"), b = sNewPasswordHash("secret");
    EXPECT_NE(a, b) << "a fresh salt each time";
    // The pattern fixes the lengths as well as the alphabet: 16 characters for the salt, then 86
    // and two '=' for the 64 bytes of the hash.
    EXPECT_TRUE(std::regex_match(a, std::regex(R"(\$7\$101\$[A-Za-z0-9+/]{16}\$[A-Za-z0-9+/]{86}==)"))) << a;
}

TEST_F(BrokerTest, AccessListFilesGroupUsersAndHashPasswords) {
    // Entries of one user are scattered on purpose. In mqtt_acl0 the users come in the order of
    // their first entry, each with its topics gathered below it, while mqtt_passwd0 follows the
    // order of the password entries, which puts U2 before U1.
    vAcl({{"U1", 1, "a/${GATEWAY}/r"},
          {"U2", 0, "pw-two"},
          {"U2", 2, "b/w"},
          {"U1", 3, "c/${SITE}"},
          {"U1", 0, "pw-one"},
          {"U3", 7, "odd ${SITE}"},
          {"U1", 12, "late"}});
    vSystemName("GW_1");
    // The blank in the value becomes an underscore when it is put into a topic, hence North_field.
    // The topic of the unknown kind 7 is written as a comment and keeps its ${SITE} unexpanded.
    vPut("global.txt", "\nSITE=North field\n");
    // The first path is where the files go and the second is the root in which global.txt is
    // looked for; here they are the same directory.
    vWriteMQttACL(R(), R(), log_);

    EXPECT_EQ(sFile("mqtt_acl0"),
              "\nuser U1\ntopic read a/GW_1/r\ntopic readwrite c/North_field\n#topic unknown=12 late\n"
              "\nuser U2\ntopic write b/w\n"
              "\nuser U3\n#topic unknown=7 odd ${SITE}\n");

    const std::string pw = sFile("mqtt_passwd0");
    std::smatch m;
    // Groups 1 and 2 are the salt and hash of U2, groups 3 and 4 those of U1. The full match also
    // rules out further lines in the file.
    const std::regex line(R"(U2:\$7\$101\$([^$]+)\$([^\n]+)\nU1:\$7\$101\$([^$]+)\$([^\n]+)\n)");
    ASSERT_TRUE(std::regex_match(pw, m, line)) << pw;
    // The salts are new in each run, so the file cannot be compared with a constant. Hashing the
    // known passwords again with the salts found in the file must give the same lines.
    const std::string salt2 = sBase64Decode(m[1]), salt1 = sBase64Decode(m[3]);
    ASSERT_EQ(salt1.size(), 12u);
    EXPECT_EQ(sPasswordHash("pw-two", std::span(reinterpret_cast<const uint8_t*>(salt2.data()), salt2.size())),
              "$7$101$" + m[1].str() + "$" + m[2].str());
    EXPECT_EQ(sPasswordHash("pw-one", std::span(reinterpret_cast<const uint8_t*>(salt1.data()), salt1.size())),
              "$7$101$" + m[3].str() + "$" + m[4].str());
    EXPECT_EQ(uMode("mqtt_passwd0"), 0600u);
    // The 1022 bytes are the size of the access list in the model, 7 entries of 146, and not the
    // length of the password file.
    EXPECT_TRUE(bHas(sLog(), "Opening " + R() + "/mqtt_passwd0 1022 bytes\n")) << sLog();

    // The clear passwords reach no file and no report.
    for (const std::string& s : {sFile("mqtt_acl0"), pw, sLog(), sDbg(), sConsole()}) {
        EXPECT_FALSE(bHas(s, "pw-one"));
        EXPECT_FALSE(bHas(s, "pw-two"));
    }
}

TEST_F(BrokerTest, PasswordsStayOutOfTheAccessListWhenTheirFileFails) {
    vAcl({{"U1", 0, "pw-one"}, {"U1", 1, "t"}});
    // A directory of that name makes the open fail even in a privileged run, which a removed write
    // permission would not.
    fs::create_directory(dir_ / "mqtt_passwd0");  // cannot be created as a file
    vWriteMQttACL(R(), R(), log_);
    EXPECT_EQ(sFile("mqtt_acl0"), "\nuser U1\ntopic read t\n");
    // One failure is counted for the password file, while the access list is still written and
    // holds the topic line alone.
    EXPECT_EQ(g_iWriteFailures, 1);
}

// Writing an access list changes the broker's record: the password setting becomes 2 and the
// list's path the installed one. vWriteMQttACL therefore has to run before vWriteMosquitto, which
// reads both values from the record.
TEST_F(BrokerTest, AccessListPointsTheBrokerAtTheInstalledFiles) {
    Broker b;
    b.passwd = 0;
    b.acl = "none";
    vMosquitto(b);
    vAcl({{"U1", 1, "t"}});
    vWriteMQttACL(R(), R(), log_);
    EXPECT_EQ(M.brk.pxMos0->wPasswdFile, 2);
    EXPECT_EQ(M.brk.pxMos0->sAclFile, "/etc/mqtt_acl0");
    vWriteMosquitto(R(), R(), log_);
    const std::string c = sFile("mosquitto0.conf");
    EXPECT_TRUE(bHas(c, "\n\nallow_anonymous false\npassword_file /etc/mqtt_passwd0\n#psk_file\n\nacl_file /etc/mqtt_acl0\n"))
        << c;
}

TEST_F(BrokerTest, TextsThatWouldAddDirectivesAreRefused) {
    // A line break in a user or a text would start a new directive in the file, so such an entry
    // is dropped whole. Four of the six have one, the carriage return of U4 included, and each is
    // reported once.
    vAcl({{"U1", 1, "ok/1"},
          {"U1", 1, "bad\ntopic readwrite #"},
          {"U2\nuser root", 3, "x"},
          {"U3", 0, "pw"},
          {"U3\n", 0, "pw"},
          {"U4", 9, "c\rd"}});
    vWriteMQttACL(R(), R(), log_);
    // U3 has only a password and so gets no heading here; the dropped entries leave no heading for
    // U2 or U4 either.
    EXPECT_EQ(sFile("mqtt_acl0"), "\nuser U1\ntopic read ok/1\n");
    const std::string pw = sFile("mqtt_passwd0");
    EXPECT_EQ(uff_test::uCount(pw, "\n"), 1u) << pw;
    // Searching backwards from position 0 can only match at the start, so this tests the prefix of
    // the one line that is left.
    EXPECT_EQ(pw.rfind("U3:$7$", 0), 0u) << pw;
    EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR: "), 4u) << sConsole();

    vResetModel();
    vClearStreams();
    Broker b;
    // The faulty bridge stands between two good ones, so B3 shows that the walk goes on after a
    // refusal.
    b.bridges = {Bridge{.name = "B1"}, Bridge{.name = "B2", .pass = "x\npassword_file /tmp/mine"},
                 Bridge{.name = "B3"}};
    b.topics = {Topic{}, Topic{.pattern = "t\nlistener 1884"}};
    vMosquitto(b);
    // The errors counted below must come from the writer, so whatever the decoder printed is
    // cleared first.
    vClearStreams();
    vWriteMosquitto(R(), R(), log_);
    // B2 is refused before its topics are tried. The bad "ALL" topic is thus reported under B1 and
    // B3 only, which with the line for B2 makes three errors.
    const std::string part = sBridgePart();
    EXPECT_TRUE(bHas(part, "\nconnection B1\n"));
    EXPECT_FALSE(bHas(part, "B2"));
    EXPECT_TRUE(bHas(part, "\nconnection B3\n"));
    EXPECT_FALSE(bHas(sFile("mosquitto0.conf"), "/tmp/mine"));
    EXPECT_FALSE(bHas(sFile("mosquitto0.conf"), "listener 1884"));
    // One line for the bridge, one per connection for the bad topic.
    EXPECT_EQ(uff_test::uCount(sConsole(), "ERROR: "), 3u) << sConsole();
}

// ------------------------------------------------------------ mosquitto0.conf

TEST_F(BrokerTest, ConfigurationText) {
    // The whole file is compared, so the order of the lines counts too. The values are picked to
    // take the non-default ways: a log type of "all" gives six log_type lines, password setting 1
    // gives the path under /home/mosquitto, and unsub 1 gives "true".
    Broker b;
    b.passwd = 1;
    b.acl = "/etc/my_acl";
    b.logType = "all";
    // Three filled addresses make one address line of host and port pairs. The port of the first
    // is left out here and comes from the default 1883.
    b.bridges = {Bridge{.name = "up",
                        .a1 = "10.0.0.1",
                        .a2 = "10.0.0.2",
                        .p2 = 8883,
                        .a3 = "10.0.0.3",
                        .p3 = 1884,
                        .id = "${GATEWAY}-${LINK}",
                        .user = "ru",
                        .pass = "remote-pass-9",
                        .unsub = 1}};
    // The remote prefix "." is written as a pair of quotes while the local "l/" goes out as it is,
    // and ${GATEWAY} in the pattern becomes the system name.
    b.topics = {Topic{.link = "up", .pattern = "s/${GATEWAY}/#", .dir = "out", .qos = 0, .local = "l/", .remote = "."}};
    vMosquitto(b);
    vSystemName("GW_7");
    vWriteMosquitto(R(), R(), log_);
    EXPECT_EQ(sFile("mosquitto0.conf"),
              "#sys_interval 10\npid_file /tmp/log/mosquitto0.pid\n#user mosquitto\n#max_inflight_messages 20\n"
              "#max_queued_messages 100\n#queue_qos0_messages false\nmessage_size_limit 4096\n"
              "#allow_zero_length_clientid true\n#auto_id_prefix\npersistent_client_expiration 1h\n"
              "#allow_duplicate_messages false\n#upgrade_outgoing_qos false\nbind_address 127.0.0.1\nport 1883\n"
              "#max_connections -1\n#protocol mqtt\n#http_dir\n#use_username_as_clientid\n#listener\n"
              "#max_connections -1\n#mount_point\n#protocol mqtt\n#http_dir\n#use_username_as_clientid\n"
              "#autosave_interval 1800\n#autosave_on_changes false\n#persistence false\n"
              "#persistence_file mosquitto.db\n#persistence_location\nlog_dest syslog\n\n"
              "log_facility 5\n"
              "log_type error\nlog_type warning\nlog_type notice\nlog_type information\nlog_type subscribe\n"
              "log_type unsubscribe\n"
              "#websockets_log_level 0\nconnection_messages true\n#log_timestamp true\n#clientid_prefixes\n"
              "#auth_plugin\n\n"
              "allow_anonymous false\npassword_file /home/mosquitto/mqtt_passwd0\n#psk_file\n\n"
              "acl_file /etc/my_acl\n# auth_opt_db_host\n# auth_opt_db_port\n# auth_opt_db_username\n"
              "# auth_opt_db_password\n"
              "\n### Bridging Connections 670, Topic 406 byts ###\n"
              "\nconnection up\naddress 10.0.0.1:1883 10.0.0.2:8883 10.0.0.3:1884 \n"
              "## topic  direction QOS  local-prefix  remote-prefix"
              "\ntopic s/GW_7/# out 0 l/ \"\""
              "\nremote_clientid GW_7-up"
              "\nremote_username ru"
              "\nremote_password remote-pass-9"
              "\nbridge_protocol_version mqttv311\nbridge_attempt_unsubscribe true\nround_robin true"
              "\ncleansession true\n#notifications true\n#notification_topic\n#local_clientid\n"
              "\nkeepalive_interval 60\nrestart_timeout 30\n#idle_timeout 60\n#threshold 10\n#try_private true\n"
              "#include_dir\n## rsmb options - unlikely to be supported\n#ffdc_output\n#max_log_entries\n"
              "#trace_level\n#trace_output\n");
    // The file holds the bridge's password in clear, so only its owner may read it.
    EXPECT_EQ(uMode("mosquitto0.conf"), 0600u);
    EXPECT_EQ(M.brk.pxMos0->bridges[0].sClientId, "GW_7-up");  // expanded in the record
    const std::string log = sLog();
    EXPECT_TRUE(bHas(log, "Opening " + R() + "/mosquitto0.conf\n")) << log;
    EXPECT_TRUE(bHas(log, "Calling pMatGlob\n"));
    EXPECT_TRUE(bHas(log, "mosquitto_bridging 1\n"));
    EXPECT_FALSE(bHas(log, "GlobalText="));  // no global.txt in the root
    // The password belongs in the configuration but must not appear in the log of the same run.
    EXPECT_FALSE(bHas(log, "remote-pass-9"));
}

// The log types build on one another: "error" is always there, and "warning", "notice" and
// "information" each add one line to those before it. Of the tested values only "all" adds
// subscribe and unsubscribe, and the unknown "debug" leaves "error" alone.
TEST_F(BrokerTest, LogSettings) {
    struct Case {
        int16_t facility;
        const char* type;
        uint16_t connect;
        const char* want;
    };
    // Most wanted texts end with "#websockets", the line after the log types, so an extra type
    // would break the match. Facility 0 is written as a real value; -1 turns the line into a
    // comment.
    const Case cases[] = {
        {-1, "all", 0,
         "#log_facility -1\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         "log_type subscribe\nlog_type unsubscribe\n#websockets_log_level 0\nconnection_messages false\n"},
        {3, "information", 1,
         "\nlog_facility 3\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n#websockets"},
        {0, "notice", 1, "\nlog_facility 0\nlog_type error\nlog_type warning\nlog_type notice\n#websockets"},
        {7, "warning", 1, "\nlog_facility 7\nlog_type error\nlog_type warning\n#websockets"},
        {7, "debug", 1, "\nlog_facility 7\nlog_type error\n#websockets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        vResetModel();
        Broker b;
        b.facility = c.facility;
        b.logType = c.type;
        b.logConnect = c.connect;
        vMosquitto(b);
        vWriteMosquitto(R(), R(), log_);
        EXPECT_TRUE(bHas(sFile("mosquitto0.conf"), c.want)) << sFile("mosquitto0.conf");
    }
}

TEST_F(BrokerTest, AccessWithoutPasswordFile) {
    // Without a password file the anonymous and password lines are comments, and so is acl_file
    // although a path is set.
    Broker b;
    b.passwd = 0;
    b.acl = "/etc/none_here";
    vMosquitto(b);
    vWriteMosquitto(R(), R(), log_);
    EXPECT_TRUE(bHas(sFile("mosquitto0.conf"),
                     "\n#allow_anonymous true\n#password_file none\n#psk_file\n\n#acl_file /etc/none_here\n"));
}

TEST_F(BrokerTest, BridgingOffCommentsEveryBridgeLine) {
    // The links test how topics are shared out: "ALL" goes to both connections, and "B2B3" shows
    // that a link may hold several names run together, since it reaches B2.
    Broker b;
    b.bridging = 0;
    // A second address that starts with '.' ends the list, so the third one, "x", is left out
    // although it is filled in.
    b.bridges = {Bridge{.name = "B1", .user = "u", .pass = "p"}, Bridge{.name = "B2", .a2 = ".", .a3 = "x"}};
    b.topics = {Topic{.link = "B1", .pattern = "only/b1"}, Topic{.link = "ALL", .pattern = "all/#"},
                Topic{.link = "B2B3", .pattern = "b2/b3"}};
    vMosquitto(b);
    vWriteMosquitto(R(), R(), log_);
    const std::string part = sBridgePart();
    std::istringstream in(part);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank lines and the section heading are skipped; what remains must start with '#', since
        // one live line would mean a setting for a connection that is switched off.
        if (line.empty() || line.rfind("###", 0) == 0) continue;
        ++lines;
        EXPECT_EQ(line[0], '#') << line;
    }
    // Guards the loop above: had the part not been found or been nearly empty, there would have
    // been little or nothing to check.
    EXPECT_GT(lines, 30u);
    // "ALL" under both connections, the others under theirs only.
    EXPECT_EQ(uff_test::uCount(part, "\n#topic all/# both 1 \"\" up/"), 2u) << part;
    EXPECT_EQ(uff_test::uCount(part, "#topic only/b1 "), 1u);
    EXPECT_EQ(uff_test::uCount(part, "#topic b2/b3 "), 1u);
    // The topics of a connection follow its own heading, so the position relative to "#connection
    // B2" tells which connection a topic was written under.
    EXPECT_LT(part.find("only/b1"), part.find("#connection B2"));
    EXPECT_GT(part.find("b2/b3"), part.find("#connection B2"));
    // No second address when it starts with '.', and then no third either.
    EXPECT_TRUE(bHas(part, "\n#address broker.example:1883 \n")) << part;
    // No client identifier: an empty commented line; no user: neither user nor password.
    EXPECT_TRUE(bHas(part, "\n#connection B2\n#address broker.example:1883 \n## topic  direction QOS  local-prefix  "
                           "remote-prefix\n#topic all/# both 1 \"\" up/\n#topic b2/b3 both 1 \"\" up/\n#\n#\n#\n#bridge_"))
        << part;
    EXPECT_TRUE(bHas(part, "\n#remote_username u\n#remote_password p\n#bridge_protocol_version mqttv311"));
    EXPECT_TRUE(bHas(sLog(), "mosquitto_bridging 0\n"));
}

TEST_F(BrokerTest, ClientIdentifierExpansions) {
    // The wanted text is a regular expression because the identifier made without a uuid source is
    // different from run to run and only its form, two numbers joined by an underscore, can be
    // checked.
    struct Case {
        std::string id;
        const char* uuid;  // null: no uuid source
        std::string want;  // regex
    };
    // Of the uuid file only the first line is used, with dashes and blanks turned into
    // underscores. The identifier field is 96 wide: 85 letters and "a_b" make 88 and fit, while 85
    // and a uuid of 20 characters make 105, so the key is left as it stands.
    const Case cases[] = {
        {"${GATEWAY}:${LINK}", nullptr, "GW_9:lnk"},
        {"${UUID}", "0f1e2d3c-4b5a-6978 x\nsecond line\n", "0f1e2d3c_4b5a_6978_x"},
        {"id-${UUID}", nullptr, "id-[0-9]+_[0-9]+"},
        {"${LINK}${LINK}", nullptr, "lnk\\$\\{LINK\\}"},  // the first only
        {std::string(85, 'i') + "${UUID}", "a-b", std::string(85, 'i') + "a_b"},
        {std::string(85, 'i') + "${UUID}", "0123456789abcdef0123", std::string(85, 'i') + "\\$\\{UUID\\}"},  // no room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        vResetModel();
        vSystemName("GW_9");
        std::error_code ec;
        // Removes the uuid of an earlier round, so that the cases with a null uuid really run
        // without a source.
        fs::remove(g_sUuidPath, ec);
        if (c.uuid) vPut("uuid", c.uuid);
        Broker b;
        b.bridges = {Bridge{.name = "lnk", .id = c.id.c_str()}};
        vMosquitto(b);
        vWriteMosquitto(R(), R(), log_);
        std::smatch m;
        // The match object keeps iterators into the searched text, so the file's contents need a
        // variable that lives as long as the match is used.
        const std::string conf = sFile("mosquitto0.conf");
        ASSERT_TRUE(std::regex_search(conf, m, std::regex("\nremote_clientid ([^\n]*)\n"))) << conf;
        EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.want))) << m[1];
    }
}

TEST_F(BrokerTest, GlobalTextIsReadFromTheRootInBothModes) {
    // With boot files the output goes to a subdirectory while global.txt stays in the root;
    // without them both are the same directory. The expanded topics must be equal either way.
    for (bool boot : {false, true}) {
        SCOPED_TRACE(boot);
        vResetModel();
        vClearStreams();
        const std::string I = boot ? R() + "/init.vexil" : R();
        fs::create_directories(I);
        // XSITE ends with the key that is looked for, so a plain search for "SITE=" would take
        // "wrong" as the value.
        vPut("global.txt", "\nXSITE=wrong\nSITE=North field\n");
        Broker b;
        b.bridges = {Bridge{}};
        b.topics = {Topic{.pattern = "t/${SITE}/#"}};
        vMosquitto(b);
        vAcl({{"U1", 1, "a/${SITE}"}});
        vWriteMQttACL(I, R(), log_);
        vWriteMosquitto(I, R(), log_);
        std::ifstream conf(I + "/mosquitto0.conf"), acl(I + "/mqtt_acl0");
        std::stringstream c, a;
        c << conf.rdbuf();
        a << acl.rdbuf();
        EXPECT_TRUE(bHas(c.str(), "\ntopic t/North_field/# both 1")) << c.str();
        EXPECT_EQ(a.str(), "\nuser U1\ntopic read a/North_field\n");
        EXPECT_TRUE(bHas(sLog(), "\nGlobalText=" + R() + "/global.txt\n"));
        // The log may name the text and the key being replaced, but not the value put in.
        EXPECT_TRUE(bHas(sLog(), "\nCall ReplcStr t/${SITE}/# ${SITE} "));
        EXPECT_FALSE(bHas(sLog(), "North")) << "the values stay out of the log";
    }
}

TEST_F(BrokerTest, StartScript) {
    vMosquitto(Broker{});
    vWriteMosquitto(R(), R(), log_);
    const std::string s = sFile("S98mosquitto0");
    // The kernel looks for the interpreter line in the first bytes of a script, so it has to be at
    // position 0 and not merely somewhere in the text.
    EXPECT_EQ(s.rfind("#!/bin/sh\n", 0), 0u);
    for (const char* part : {"export LD_LIBRARY_PATH=$LD_LIBRARY_PATH:/usr/saltrune/bin/\n",
                             "/home/saltrune/MOSQUITTO_ERR.txt", "killall mosquitto\n    exit 0\n",
                             "echo \"Adding user for mosquitto\"\n    adduser mosquitto 2>>$ERRFILE\n",
                             "echo \"Adding group for mosquitto\"\n    addgroup mosquitto 2>>$ERRFILE\n",
                             "killall mosquitto >/dev/null\n    usleep 500000\n", "cd /usr/saltrune/bin\n",
                             "mosquitto -c /home/mosquitto/mosquitto0.conf -d 2>/dev/null\nDummy=$?\n",
                             "echo \"Error code $Dummy starting mosquitto \"", "echo \"Started mosquitto0\""})
        EXPECT_TRUE(bHas(s, part)) << part;
    // The script is valid shell.
    EXPECT_EQ(std::system(("sh -n " + R() + "/S98mosquitto0").c_str()), 0);
}

TEST_F(BrokerTest, NoBrokerFileWithoutBrokerRecord) {
    // The model is still empty here. Having no broker is no error for the writer; it simply makes
    // neither the configuration nor the start script.
    vWriteMosquitto(R(), R(), log_);
    EXPECT_FALSE(fs::exists(dir_ / "mosquitto0.conf"));
    EXPECT_FALSE(fs::exists(dir_ / "S98mosquitto0"));
}

TEST_F(BrokerTest, FilesThatCannotBeCreatedAreSkipped) {
    Broker b;
    b.bridges = {Bridge{}};
    vMosquitto(b);
    vAcl({{"U1", 0, "pw"}, {"U1", 1, "t"}});
    const std::string missing = R() + "/no/such";
    vWriteMQttACL(missing, R(), log_);
    vWriteMosquitto(missing, R(), log_);
    // The four are the password file, the access list, the configuration and the start script, so
    // one failed open does not keep the next file from being tried.
    EXPECT_EQ(g_iWriteFailures, 4);
    // The log line comes even though the configuration could not be opened, which shows that the
    // writer went on.
    EXPECT_TRUE(bHas(sLog(), "mosquitto_bridging 1\n"));
}

// ------------------------------------------------------------ the walk and the build

TEST_F(BrokerTest, WalkTakesBothObjects) {
    // Here the objects pass through the file walk and not straight into their decoders. The first
    // name has a capital letter and must be recognised all the same.
    const Bytes file = uff_test::vBuildUff({{"Mosquitto", vBroker(Broker{})},
                                            {"mqttaclist", vAclList({{"U1", 1, "t"}})},
                                            {"zz9", {0}}});
    Bytes image = file;
    EXPECT_EQ(ParseUff(image.data(), image.size(), 3), 0);
    EXPECT_EQ(M.brk.wNumMosquitto, 1);
    EXPECT_EQ(M.brk.wNumACLlist, 1);
    EXPECT_TRUE(bHas(sConsole(), "@@Mosquitto@@"));
    // The 78 bytes are the broker object with two empty tables: 70 of settings and two 32-bit
    // lengths.
    EXPECT_TRUE(bHas(sConsole(), "@@Mosquitto@@      78 bytes @ 188\n\n  Mosquitto Broker Config")) << sConsole();
    EXPECT_TRUE(bHas(sConsole(), "MQtt ACL Passwd/ACL-List Config 1 entries"));
}

// ------------------------------------------------------------ pMatchGlobal

TEST_F(BrokerTest, GlobalKeysMatchAtLineStartsOnly) {
    struct Case {
        const char* text;
        const char* global;
        // An empty string is a match whose value is empty, as for "ID=", and must be told apart
        // from null.
        const char* value;  // null: no match
    };
    // A key counts at the start of the text or right after a newline, so "SID=7" and "A=x ID=3" do
    // not hold ID. A value may end with the text itself. In "a b\tc" the blank becomes an
    // underscore and the tab ends the value, which leaves "a_b".
    const Case cases[] = {
        {"${ID}", "SID=7\n", nullptr},
        {"${ID}", "SID=7\nID=8\n", "8"},
        {"${ID}", "ID=first", "first"},
        {"${ID}", "\nXID=1\nID=2\n", "2"},
        {"${ID}", "A=x ID=3\n", nullptr},
        {"${ID}", "A=ID=3\n", nullptr},
        {"${ID}", "\nID=\n", ""},
        {"x/${SITE}/y", "\nSITE=a b\tc\n", "a_b"},
        {"${SITE}", "empty:empty", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + c.global);
        const char* value = nullptr;
        const char* key = pMatchGlobal(c.text, &value, c.global, nullptr);
        if (!c.value) {
            EXPECT_EQ(key, nullptr);
            // The value is set for a match only, so a case that expects none must stop before
            // reading it.
            continue;
        }
        ASSERT_NE(key, nullptr);
        EXPECT_STREQ(value, c.value);
    }
}

TEST_F(BrokerTest, TemplateExpansionStaysInsideItsBuffer) {
    // The name is 25 characters long, which the sizes below are built around.
    vSystemName("GATEWAY_NAME_THAT_IS_LONG");
    struct Case {
        const char* text;
        size_t cap;
        std::string want;
    };
    const std::string v(100, 'v');
    const std::string global = "\nK=" + v + "\n";
    // Each key is replaced or left on its own. With both put in, the last text needs 25 + 1 + 100
    // characters and a NUL, 127 bytes: that fits 128, but in 120 only the gateway is replaced and
    // ${K} stays.
    const Case cases[] = {
        {"a/${GATEWAY}", 64, "a/GATEWAY_NAME_THAT_IS_LONG"},
        {"a/${GATEWAY}", 20, "a/${GATEWAY}"},  // would not fit: unchanged
        {"${K}", 64, "${K}"},
        {"${K}", 128, v},  // the whole value
        {"${GATEWAY}/${K}", 128, "GATEWAY_NAME_THAT_IS_LONG/" + v},
        {"${GATEWAY}/${K}", 120, "GATEWAY_NAME_THAT_IS_LONG/${K}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Eight marked bytes follow the part the function is told about; a write past the limit
        // changes one of them without leaving the vector.
        std::vector<char> buf(c.cap + 8, '\x5a');
        std::strcpy(buf.data(), c.text);
        vExpandTemplate(buf.data(), c.cap, global.c_str(), nullptr, false);
        EXPECT_EQ(std::string(buf.data()), c.want);
        for (size_t i = c.cap; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x5a') << "written past the buffer at " << i;
    }
}

}  // namespace
