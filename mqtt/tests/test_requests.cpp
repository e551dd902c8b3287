// The client's queue server, driven with module messages as the main loop
// hands them over: configuration, publishes (sizes, refusals, the file form
// and its spool folders), status, connection and queue queries,
// subscriptions, the host walk and the control codes. The connection thread
// is never started; its state is set by hand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diag_capture.hpp"
#include "hex_bytes.hpp"
#include "request_forms.hpp"
#include "requests.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/module.hpp"
#include "saltrune/sys_path.hpp"

using namespace mqtt;

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using modbus_test::Bytes;
using modbus_test::bytesOf;

// The queue id the server under test is given. Replies must carry it in iReplyId, while requests
// carry FROM or OTHER there, so a reply that merely kept the request's id fails the checks.
constexpr int32_t OWN = 4242;
constexpr int32_t FROM = 77;
constexpr int32_t OTHER = 78;
constexpr long MT_PUBLISHER = 1879;
// Stands for "no length given": ask then takes the send size that fits the payload. Tests pass a
// real length to send a message shorter or longer than its body.
constexpr size_t NO_LEN = static_cast<size_t>(-1);

// The server's clock hook reads this value, so time stands still during a test. SetUp puts it back
// to 5000.
int32_t g_lNow = 5000;
int32_t lFakeClock() { return g_lNow; }

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27. Neighbouring bytes differ, and
// the sequence repeats only after 256 bytes, so a payload shifted by one does not compare equal.
Bytes pattern(size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Wants the whole line to match; bAnyHolds below is content with a part of one.
bool bHas(const Lines& lines, const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); }

bool bAnyHolds(const Lines& lines, const std::string& s) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

// A publish request's payload: head, topic, NUL, payload.
Bytes publishBody(std::string_view sTopic, const Bytes& payload, uint8_t bQos = 0, uint8_t bPrio = 0,
                  uint8_t bRetain = 0, int32_t lLength = -1) {
    // lLength of 0 or more replaces the true payload size, so a test can send a length word that
    // disagrees with its bytes. -1 means the true size.
    const uint16_t L = lLength >= 0 ? static_cast<uint16_t>(lLength) : static_cast<uint16_t>(payload.size());
    // The length goes out low byte first: 5 bytes of payload give 05 00. With the topic's NUL the
    // fixed part is 6 bytes, and the 12 bytes of message head bring the send size to 18 + topic +
    // payload.
    Bytes b = {static_cast<uint8_t>(L), static_cast<uint8_t>(L >> 8), bQos, bPrio, bRetain};
    b.reserve(b.size() + sTopic.size() + 1 + payload.size());
    b.insert(b.end(), sTopic.begin(), sTopic.end());
    b.push_back(0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes fileBody(const std::string& sPath, uint8_t bQos = 0, uint8_t bPrio = 0) {
    // The length word is 0xFEF1 here, low byte first, which marks the file form: what follows the
    // head is a path and no payload. Read as a plain length it is 254 * 256 + 241 = 65265, the
    // number a refused file request logs.
    Bytes b = {0xF1, 0xFE, bQos, bPrio, 0};
    b.reserve(b.size() + sPath.size() + 1);
    b.insert(b.end(), sPath.begin(), sPath.end());
    b.push_back(0);
    return b;
}

Bytes cString(const std::string& s) {
    Bytes b = bytesOf(s);
    b.push_back(0);
    return b;
}

// The value goes through uint16_t before the shift, so a negative handle keeps its bit pattern: -1
// becomes FF FF.
Bytes le16(int16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8)}; }
Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// A configuration the server accepts. The tests rely on its numbers: the keep-alive of 60000 leads
// to the limit that ConnectionInformation expects, and the port tells two files apart.
MqttClientFile xClientFile(uint16_t wPort = 1883, uint8_t bHosts = 1) {
    MqttClientFile f;
    std::strcpy(f.rec.acLogin, "unit-7");
    f.rec.lRetryPeriod = 20000;
    f.rec.lKeepAlive = 60000;
    for (uint8_t i = 0; i < bHosts; ++i) {
        MqttHostRecord h;
        h.bAdaptor = 1;
        h.abAddress = {10, 0, 0, static_cast<uint8_t>(i + 1)};
        h.wPort = wPort;
        f.hosts.push_back(h);
    }
    return f;
}

// Gives each test its own scratch root, a fresh server and one message buffer, m_. A request goes
// through ask, which returns the reply's size and leaves the reply in m_; bRefused and bAnswered
// then judge size and buffer together. A test that needs a queue or subscriptions calls
// vConfigured first.
class RequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mqreqXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Must come before the sSysPath calls below, so that the spool folders are made under the
        // scratch root and not in the unit's real tree.
        setenv("SALTRUNE_ROOT", root_.c_str(), 1);
        for (const char* d : SPOOL_DIRS) fs::create_directories(saltrune::sSysPath(d));
        fs::create_directories(root_ + "/usr/saltrune/config");
        fs::create_directories(root_ + "/etc");
        saltrune::vParseVersion(_sVersion, &_uVersion, &_uRevision);
        vOpenCapturedDiag("MQREQ");
        // Both the diagnostic layer and _lDiagLevel go to the dump level, because many tests look
        // for lines and hex dumps that a lower level could hold back.
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = DIAG_DUMP;
        g_lNow = 5000;
        vNewServer();
    }
    // Also called within a test that needs several configurations, since one server takes just
    // one. stops_ and the files under the root stay as they are.
    void vNewServer() {
        started_.clear();
        ClientServer::Hooks h;
        // Stands in for the thread's start: it notes the control area it was given and runs
        // nothing. bThreadStarts_ is read at the time of the call, so a test may change it after
        // SetUp.
        h.startThread = [this](MqttTca& t) {
            started_.push_back(&t);
            return bThreadStarts_;
        };
        h.stop = [this] { ++stops_; };
        h.clock = lFakeClock;
        server_ = std::make_unique<ClientServer>(OWN, "SN1", h);
    }
    void TearDown() override {
        // The server goes first, while its root folder and SALTRUNE_ROOT still exist.
        server_.reset();
        unsetenv("SALTRUNE_ROOT");
        fs::remove_all(root_);
        // The levels are globals that outlive the fixture. DiagnosticLevels changes them, so they
        // are put back for whatever test runs next.
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = DIAG_DUMP;
    }

    // One request as the main loop hands it over: the buffer holds older
    // bytes, the receive brought uLen, the loop cleared what lies behind.
    size_t ask(uint32_t uCmd, const Bytes& payload, int32_t iFrom = FROM, size_t uLen = NO_LEN) {
        // Stale bytes of 0xA5 make it visible when the server reads something the request did not
        // set, or leaves a reply field unwritten.
        std::memset(&m_, 0xA5, sizeof m_);
        m_.lType = MT_PUBLISHER;
        m_.uCmd = uCmd;
        m_.iReplyId = iFrom;
        // A body larger than the buffer is cut here, so the copy cannot run past abData.
        std::copy_n(payload.begin(), std::min(payload.size(), sizeof m_.abData), m_.abData);
        // uLen changes only the size the server is told; the body is copied in full either way. A
        // test can thus put a NUL or a handle just behind the end of the message.
        const size_t len = uLen == NO_LEN ? uSendLen(payload.size()) : uLen;
        m_.vClearBehind(len);
        // Request and reply share m_, so a test must read one reply before it asks again. A result
        // of 0 means there is nothing to send back.
        return server_->uServe(&m_, len);
    }
    // Runs f and returns the lines logged meanwhile. An ASSERT inside f leaves only f and not the
    // test, which is why several tests store the size in n and assert on it afterwards.
    template <class F>
    Lines logOf(F f) {
        return captureDiag("MQREQ", f);
    }

    // A refusal is 16 bytes: the 12 of the message head and one word with the error code. The code
    // is 7 for a known command that could not be carried out and 1 for an unknown one.
    bool bRefused(size_t uSize, int32_t code = 7) const {
        return uSize == 16 && saltrune::bRefusedReply(m_) && m_.iWord0() == code &&
               m_.iReplyId == OWN && m_.lType == MT_PUBLISHER;
    }
    // A success repeats the command with MSG_REPLY set, under the requester's message type. Pass
    // uWant where the reply is not the usual 12 + 4 bytes, such as 52 for the connection
    // information.
    bool bAnswered(size_t uSize, uint32_t uCmd, size_t uWant = 16) const {
        return uSize == uWant && m_.uCmd == (uCmd | MSG_REPLY) && m_.iReplyId == OWN && m_.lType == MT_PUBLISHER;
    }
    int16_t w16(size_t off) const {
        // Low byte first, then cast to a signed value: FF FF gives 65535 and so -1, the status of
        // a handle that is not in the queue.
        return static_cast<int16_t>(m_.abData[off] | (m_.abData[off + 1] << 8));
    }

    // Give a second name to keep two configurations side by side; the same name overwrites the
    // earlier file.
    std::string sConfigFile(const MqttClientFile& f, const std::string& sName = "MqttLegacyClient.1.cfg") {
        const std::string p = root_ + "/usr/saltrune/config/" + sName;
        const Bytes b = f.vFile(MqttClientFile::Form::ByMarker);
        // The stream is a temporary that closes at the end of this statement, so the bytes are on
        // file before the server opens the path.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return p;
    }
    size_t configure(const std::string& sPath) { return ask(CMD_CONFIGURE, cString(sPath), FROM); }
    // Returns nothing because ASSERT macros can only be used in a void function.
    void vConfigured(const MqttClientFile& f = xClientFile()) {
        ASSERT_TRUE(bAnswered(configure(sConfigFile(f)), CMD_CONFIGURE));
        ASSERT_NE(server_->pTca(), nullptr);
    }
    // Valid only after a successful configuration; until then pTca() is null.
    OutgoingQueue& queue() { return *server_->pTca()->queue; }

    // A file under the scratch root, its path as a requester names it.
    std::string sFile(const std::string& sRel, const Bytes& content) {
        const std::string p = root_ + sRel;
        // Makes missing folders on the way, which also allows a topic with a slash in it to become
        // part of a path.
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
        return p;
    }

    std::string root_;
    std::unique_ptr<ClientServer> server_;
    // The control areas passed to the start hook since the last vNewServer. Its size tells how
    // often a thread was asked for.
    std::vector<MqttTca*> started_;
    // What the start hook returns; false plays a thread that cannot be created.
    bool bThreadStarts_ = true;
    // How often the server called its stop hook.
    int stops_ = 0;
    ModuleMessage m_{};
};

// ---- configuration ----

TEST_F(RequestsTest, ConfigureStartsTheThreadOnceAndASecondIsRefused) {
    ASSERT_EQ(server_->pTca(), nullptr);
    const std::string p = sConfigFile(xClientFile(1883));
    ASSERT_TRUE(bAnswered(configure(p), CMD_CONFIGURE));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m_.abData)), p);  // the request echoed
    MqttTca* t = server_->pTca();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(started_.size(), 1u);
    // The thread and the server must work on the same control area, since queue, state and
    // subscriptions are shared through it.
    EXPECT_EQ(started_[0], t);
    EXPECT_EQ(t->iOwnQid, OWN);
    EXPECT_EQ(t->wState, CONN_DOWN);
    ASSERT_NE(t->queue, nullptr);
    EXPECT_EQ(t->queue->wCapacity(), 32);
    EXPECT_FALSE(server_->bEndProcess());

    // The second file differs in its port, 8883 against 1883, so the port check below would show a
    // refused file that had still replaced the first.
    const std::string p2 = sConfigFile(xClientFile(8883), "MqttLegacyClientX0.1.cfg");
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(configure(p2))); });
    EXPECT_TRUE(bHas(lines, "Already configured, " + p2 + " refused"));
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(server_->pTca(), t);
    EXPECT_EQ(t->file.hosts[0].wPort, 1883);
    EXPECT_FALSE(server_->bEndProcess());
}

TEST_F(RequestsTest, RefusedConfigurationLeavesTheModuleUnconfigured) {
    MqttClientFile noHosts = xClientFile();
    noHosts.hosts.clear();
    const std::string sNoHosts = sConfigFile(noHosts, "nohosts.cfg");
    const std::string sMissing = root_ + "/usr/saltrune/config/missing.cfg";
    struct Case {
        const char* sName;
        Bytes body;
        // Null for the missing file, whose line contains the scratch path; it is put together in
        // the loop.
        const char* sLine;
    } cases[] = {
        {"missing file", cString(sMissing), nullptr},
        {"no hosts", cString(sNoHosts), "No hosts configured"},
        {"path without NUL", bytesOf("abc"), "Failed to open (no path) config."},
    };
    for (const Case& c : cases) {
        Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_CONFIGURE, c.body))) << c.sName; });
        EXPECT_TRUE(bHas(lines, c.sLine ? c.sLine : "Failed to open " + sMissing + " config.")) << c.sName;
        EXPECT_EQ(server_->pTca(), nullptr) << c.sName;
        EXPECT_TRUE(started_.empty()) << c.sName;
        // These refusals are recoverable: the process stays up and waits for another
        // configuration, unlike the wrong revision in the next test.
        EXPECT_FALSE(server_->bEndProcess()) << c.sName;
    }
    // A later good configuration is taken.
    vConfigured();
    EXPECT_EQ(started_.size(), 1u);
}

TEST_F(RequestsTest, WrongRevisionEndsTheProcess) {
    MqttClientFile f = xClientFile();
    // Revision 34 lies above the 18 that this build accepts, as the second log line states.
    f.header = {1, 34};
    const std::string p = sConfigFile(f);
    // The requester still gets its refusal; ending the process is only flagged, for the main loop
    // to act on.
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(configure(p))); });
    EXPECT_TRUE(server_->bEndProcess());
    EXPECT_EQ(server_->pTca(), nullptr);
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(bHas(lines, "Config file " + p + " wrong version/revision"));
    EXPECT_TRUE(bHas(lines, "Revision 34 must be equal or below 18"));
}

TEST_F(RequestsTest, ThreadThatDoesNotStartEndsTheProcessWithoutReply) {
    bThreadStarts_ = false;
    // Starts at 1 so that the 0 checked below has to come from the server.
    size_t n = 1;
    Lines lines = logOf([&] { n = configure(sConfigFile(xClientFile())); });
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(server_->bEndProcess());
    EXPECT_TRUE(bHas(lines, "Could  not create I/O pthread"));
}

// Until a configuration is accepted: zeros, refusals and status 0.
TEST_F(RequestsTest, RequestsBeforeConfiguration) {
    // The request itself is well formed, so the refusal comes from the absent queue. The 0 in the
    // log is the handle that was not given.
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, publishBody("a/b", bytesOf("x"))))); });
    EXPECT_TRUE(bHas(lines, "Error adding publish msg to queue (0)"));
    // The file exists in a spool folder and can be read, so here too only the queue is lacking.
    const std::string sSpool = sFile("/tmp/saltrune/early", bytesOf("e"));
    lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, fileBody(sSpool)))); });
    EXPECT_TRUE(bHas(lines, "Error adding publish msg to queue (0)"));

    EXPECT_TRUE(bAnswered(ask(CMD_MQ_PUB_STATUS, le16(1)), CMD_MQ_PUB_STATUS));
    // 0 means there is no queue at all. Once configured, an unknown handle gets -1 instead.
    EXPECT_EQ(w16(0), 0);
    EXPECT_TRUE(bRefused(ask(CMD_MQ_QUE_STAT, {})));
    EXPECT_TRUE(bRefused(ask(CMD_MQ_FLUSH, {})));
    lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_SUBSCRIBE, cString("a/#")))); });
    EXPECT_TRUE(bHas(lines, "Cannot add subscription (no list)"));
    lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_UNSUBSCRIBE, le16(0)))); });
    EXPECT_TRUE(bHas(lines, "Cannot unsubscribe (no list)"));
    lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_UNSUB_ALL, {}))); });
    EXPECT_TRUE(bHas(lines, "Cannot unsubscribe (no list)"));
    // Accepted even without a control area to mark, whereas the queue and subscription requests
    // are refused.
    EXPECT_TRUE(bAnswered(ask(CMD_MQ_NEXT_HOST, {}), CMD_MQ_NEXT_HOST));
    EXPECT_EQ(m_.iWord0(), 0);

    // 52 bytes are the 12 of the head and 40 of information, all zero here; the module status
    // below is 12 + 312 = 324.
    ASSERT_TRUE(bAnswered(ask(CMD_MQ_CONN_INFO, {}), CMD_MQ_CONN_INFO, 52));
    EXPECT_TRUE(std::all_of(m_.abData, m_.abData + 40, [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(bAnswered(ask(CMD_MOD_STAT, {}), CMD_MOD_STAT, 324));
    EXPECT_TRUE(std::all_of(m_.abData, m_.abData + 312, [](uint8_t b) { return b == 0; }));
}

// ---- publishing ----

TEST_F(RequestsTest, PublishSizesAndRefusals) {
    vConfigured();
    // 255 characters is the longest topic a publish may have; the one of 256 is refused with its
    // length in the log.
    const std::string sTopic255(255, 't');
    const std::string sTopic256(256, 't');
    struct Case {
        const char* sName;
        std::string sTopic;
        // The largest payload is MSG_PAYLOAD_MAX - 7, because the 5 bytes of head, a topic of one
        // character and its NUL take the other 7.
        Bytes payload;
        // For topic site/a and payload hello the right size is 18 + 6 + 5 = 29; a delta of -1
        // sends 28 and must be refused. The size has to match exactly, in both directions.
        int iDelta;  // send size against 18 + T + L
        const char* sRefusal;  // null: queued
        uint8_t bQos = 0, bPrio = 0;
        int32_t lLength = -1;  // the length word, when it lies
    } cases[] = {
        {"exact size", "site/a", bytesOf("hello"), 0, nullptr},
        {"QoS 2 priority 2", "site/a", bytesOf("hello"), 0, nullptr, 2, 2},
        {"one byte of payload", "s", {0x00}, 0, nullptr},
        {"topic of 255", sTopic255, bytesOf("p"), 0, nullptr},
        {"largest message", "t", pattern(MSG_PAYLOAD_MAX - 7), 0, nullptr},
        {"one short", "site/a", bytesOf("hello"), -1, "Cannot publish (invalid publish packet): 5"},
        {"one long", "site/a", bytesOf("hello"), 1, "Cannot publish (invalid publish packet): 5"},
        // It would shift the payload by one: the topic would hold a NUL.
        {"one long, payload from a zero", "site/a", {0, 'e', 'l'}, 1, "Cannot publish (invalid publish packet): 3"},
        {"NUL inside the topic", std::string("ab\0cd", 5), bytesOf("x"), 0,
         "Cannot publish (invalid publish packet): 1"},
        {"topic from a NUL", std::string("\0abc", 4), bytesOf("x"), 0, "Cannot publish (invalid publish packet): 1"},
        {"length 0", "site/a", bytesOf("hello"), 0, "cannot publish (invalid payload length): 0", 0, 0, 0},
        {"length past the bytes", "site/a", bytesOf("hello"), 0, "cannot publish (invalid payload length): 100", 0, 0,
         100},
        {"empty topic", "", bytesOf("hello"), 0, "cannot publish (invalid payload length): 5"},
        {"topic of 256", sTopic256, bytesOf("p"), 0, "Cannot publish (topic of 256 characters): 1"},
        {"QoS 3", "site/a", bytesOf("hello"), 0, "Cannot publish (QoS 3, priority 0)", 3, 0},
        {"priority 3", "site/a", bytesOf("hello"), 0, "Cannot publish (QoS 0, priority 3)", 0, 3},
        {"QoS 255", "site/a", bytesOf("hello"), 0, "Cannot publish (QoS 255, priority 0)", 255, 0},
        // No broker takes a wildcard in a topic name.
        {"topic with +", "a/+/b", bytesOf("x"), 0, "Cannot publish (wildcard in topic a/+/b)"},
        {"topic with #", "a/#", bytesOf("x"), 0, "Cannot publish (wildcard in topic a/#)"},
        {"topic with # inside", "a#b", bytesOf("x"), 0, "Cannot publish (wildcard in topic a#b)"},
    };
    for (const Case& c : cases) {
        const Bytes body = publishBody(c.sTopic, c.payload, c.bQos, c.bPrio, 1, c.lLength);
        const size_t uLen = 18 + c.sTopic.size() + c.payload.size() + c.iDelta;
        // Checks the test's own arithmetic, so that a wrong size formula here is not taken for a
        // fault of the server.
        ASSERT_EQ(uSendLen(body.size()), 18 + c.sTopic.size() + c.payload.size());
        size_t n = 0;
        Lines lines = logOf([&] { n = ask(CMD_MQ_PUBLISH, body, FROM, uLen); });
        if (c.sRefusal) {
            EXPECT_TRUE(bRefused(n)) << c.sName;
            EXPECT_TRUE(bHas(lines, c.sRefusal)) << c.sName;
            // The malformed ones are shown in hex (the retain byte is 01).
            const bool bDump = std::string(c.sRefusal).find("invalid") != std::string::npos;
            // Checked in both directions: refusals for size or length dump the message, while
            // those for topic, QoS or priority must not. The retain flag is 1 in all cases, so a
            // dump is sure to contain "01 ".
            EXPECT_EQ(bAnyHolds(lines, "01 "), bDump) << c.sName;
            // A refused request must not leave a half-filled entry behind.
            EXPECT_EQ(queue().wCheckQue(), 0) << c.sName;
            continue;
        }
        ASSERT_TRUE(bAnswered(n, CMD_MQ_PUBLISH)) << c.sName;
        const int16_t h = w16(0);
        EXPECT_GT(h, 0) << c.sName;
        // The reply packs the handle into bytes 0 and 1, the connection state into byte 2 and a
        // zero into byte 3.
        EXPECT_EQ(m_.abData[2], CONN_DOWN) << c.sName;
        EXPECT_EQ(m_.abData[3], 0) << c.sName;
        Outgoing o;
        ASSERT_TRUE(queue().bGetNextMsg(1000, o)) << c.sName;
        EXPECT_EQ(o.wHandle, h);
        EXPECT_EQ(o.sTopic(), c.sTopic) << c.sName;
        EXPECT_EQ(o.payload, c.payload) << c.sName;
        EXPECT_EQ(o.wQos, c.bQos) << c.sName;
        EXPECT_EQ(o.wRetain, 1) << c.sName;
        // The priority is not part of Outgoing, so it is read from the slot. The entry stays in
        // slot 0 after being fetched.
        EXPECT_EQ(queue().xEntry(0).wPriority, c.bPrio) << c.sName;
        // Frees slot 0 for the next case, which looks for its entry there again.
        queue().vDeleteByHandle(h);
    }
}

TEST_F(RequestsTest, PublishReplyCarriesTheConnectionState) {
    vConfigured();
    server_->pTca()->wState = CONN_UP;
    ASSERT_TRUE(bAnswered(ask(CMD_MQ_PUBLISH, publishBody("a", bytesOf("1"))), CMD_MQ_PUBLISH));
    // The first handle of a new queue is 1, which keeps 0 free to mean failure.
    EXPECT_EQ(w16(0), 1);
    EXPECT_EQ(m_.abData[2], CONN_UP);
    EXPECT_EQ(m_.abData[3], 0);
}

TEST_F(RequestsTest, FullQueueRefusesThePublish) {
    vConfigured();
    // Nothing takes entries out, as no thread runs, so 32 publishes fill the queue to its capacity
    // and the next one finds no slot.
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(bAnswered(ask(CMD_MQ_PUBLISH, publishBody("a", bytesOf("1"))), CMD_MQ_PUBLISH));
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, publishBody("a", bytesOf("1"))))); });
    EXPECT_TRUE(bHas(lines, "ERROR: MQtt Que Buffer full @-32 slots"));
    EXPECT_TRUE(bHas(lines, "Error adding publish msg to queue (0)"));
}

TEST_F(RequestsTest, PublishStatusFollowsTheEntry) {
    vConfigured();
    // Uses EXPECT and not ASSERT because the lambda returns a value.
    auto status = [&](int16_t h) {
        EXPECT_TRUE(bAnswered(ask(CMD_MQ_PUB_STATUS, le16(h)), CMD_MQ_PUB_STATUS));
        return w16(0);
    };
    ask(CMD_MQ_PUBLISH, publishBody("q0", bytesOf("a"), 0));
    const int16_t h0 = w16(0);
    ask(CMD_MQ_PUBLISH, publishBody("q1", bytesOf("b"), 1));
    const int16_t h1 = w16(0);
    // The status values seen in this test are 2 for waiting, 1 for sent but not acknowledged, and
    // -1 for no longer in the queue.
    EXPECT_EQ(status(h0), 2);
    EXPECT_EQ(status(h1), 2);

    // The connection thread's part: QoS 0 sent and deleted, QoS 1 sent.
    Outgoing o;
    ASSERT_TRUE(queue().bGetNextMsg(1000, o));
    ASSERT_EQ(o.wHandle, h0);
    // QoS 0 has no acknowledgement to wait for, so the entry goes as soon as it is sent.
    queue().vDeleteByHandle(h0);
    ASSERT_TRUE(queue().bGetNextMsg(1000, o));
    // The packet id 9 is what ties the entry to its PUBACK; the delete below finds it by that id
    // and the awaited state, not by its handle.
    queue().vMarkSent(h1, 9, ENTRY_AWAIT_PUBACK);
    EXPECT_EQ(status(h0), -1);
    EXPECT_EQ(status(h1), 1);
    queue().bDeleteByID(9, ENTRY_AWAIT_PUBACK);
    EXPECT_EQ(status(h1), -1);
    EXPECT_EQ(status(1234), -1);
    // A request without its handle asks for none, whatever the buffer
    // holds behind the send size.
    ask(CMD_MQ_PUBLISH, publishBody("q2", bytesOf("c")));
    const int16_t h2 = w16(0);
    // uSendLen(0) is the bare head of 12 bytes. The handle h2 is in the queue, so any answer but
    // -1 would mean the server had read past the message.
    EXPECT_TRUE(bAnswered(ask(CMD_MQ_PUB_STATUS, le16(h2), FROM, uSendLen(0)), CMD_MQ_PUB_STATUS));
    EXPECT_EQ(w16(0), -1);
}

// ---- file publishes ----

TEST(FileTopic, FromThePath) {
    // A plain TEST without the fixture, so it has to set up the diagnostic capture and levels
    // itself.
    vOpenCapturedDiag("MQREQ");
    vVxDiagSet(DIAG_DUMP);
    _lDiagLevel = DIAG_DUMP;
    struct Case {
        // If the path contains a double tilde, the topic is what follows the first one; otherwise
        // it is the part after the last slash. Each tilde left in it becomes a slash, so
        // 1201~~tags~x gives tags/x and x~~b~~c gives b//c. A path that ends in a slash and has no
        // double tilde comes back whole, with an error line.
        const char* sPath;
        const char* sTopic;
    } cases[] = {
        {"/tmp/saltrune/1201~~tags~x", "tags/x"},
        {"/home/saltrune/data.csv", "data.csv"},
        {"/tmp/", "/tmp/"},
        {"data.csv", "data.csv"},
        {"/a/b~c", "b/c"},
        {"/a/x~~b~~c", "b//c"},
        {"/a~~/b", "/b"},
        {"/x/y~~", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(sFileTopic(c.sPath), c.sTopic) << c.sPath;
    const Lines lines = captureDiag("MQREQ", [] { sFileTopic("/tmp/"); });
    EXPECT_TRUE(bHas(lines, "ERROR: FILE Topic with trailing SLASH /tmp/"));
}

TEST_F(RequestsTest, FilePublishesFromTheSpoolFolders) {
    vConfigured();
    const std::string sInside = sFile("/home/saltrune/inside.csv", bytesOf("in"));
    // A link between two spool folders: its target is inside as well, so it counts as allowed
    // further down.
    fs::create_symlink(sInside, root_ + "/tmp/saltrune/ok-link");
    struct Case {
        const char* sPath;  // under the scratch root
        // An empty file is accepted although a direct publish of length 0 is refused. 65535 bytes
        // is the largest file taken; the next test shows 65536 failing.
        Bytes content;
        const char* sTopic;
    } cases[] = {
        {"/tmp/saltrune/1201~~tags~x", bytesOf("v=1"), "tags/x"},
        {"/home/saltrune/data.csv", bytesOf("1,2\n3,4\n"), "data.csv"},
        {"/tmp/sdcard1/log/today.txt", pattern(5000), "today.txt"},
        {"/usr/saltrune/q_file/q~~plant~line~1", bytesOf("x"), "plant/line/1"},
        {"/tmp/saltrune/empty", {}, "empty"},
        {"/tmp/saltrune/largest", pattern(65535), "largest"},
    };
    for (const Case& c : cases) {
        const std::string p = sFile(c.sPath, c.content);
        size_t n = 0;
        // QoS 1 and priority 2 differ from the defaults, so they can be recognised in the reply
        // and in the entry.
        Lines lines = logOf([&] { n = ask(CMD_MQ_PUBLISH, fileBody(p, 1, 2)); });
        ASSERT_TRUE(bAnswered(n, CMD_MQ_PUBLISH)) << c.sPath;
        EXPECT_TRUE(bHas(lines, "PUB-FILE [" + p + "]")) << c.sPath;
        EXPECT_GT(w16(0), 0);
        // Bytes 2 and 3 carry the connection state and a zero in the reply to a direct publish, so
        // a requester must know which form it sent.
        EXPECT_EQ(m_.abData[2], 1);  // the request's QoS and priority stay
        EXPECT_EQ(m_.abData[3], 2);
        Outgoing o;
        ASSERT_TRUE(queue().bGetNextMsg(1000, o)) << c.sPath;
        EXPECT_EQ(o.sTopic(), c.sTopic) << c.sPath;
        EXPECT_EQ(o.payload, c.content) << c.sPath;
        EXPECT_EQ(o.wQos, 1);
        queue().vDeleteByHandle(o.wHandle);
    }
    // A topic from the path that no broker takes.
    const std::string sWild = sFile("/tmp/saltrune/w~~plant~#", bytesOf("x"));
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, fileBody(sWild)))); });
    EXPECT_TRUE(bHas(lines, "Cannot publish (wildcard in topic plant/#)"));
    // A topic from the path that no queue entry holds.
    const std::string sLongTopic = std::string(200, 'a') + "/" + std::string(55, 'b');
    // The topic is 200 + 1 + 55 = 256 characters, one too many. The slash splits it over a folder
    // and a file because a single name may not exceed 255 characters.
    const std::string sDeep = sFile("/tmp/saltrune/x~~" + sLongTopic, bytesOf("x"));
    EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, fileBody(sDeep))));
    // Covers both refusals above, the wildcard and the long topic.
    EXPECT_EQ(queue().wCheckQue(), 0);
    // Links and ".." count where they lead.
    for (const char* sRel : {"/tmp/saltrune/ok-link", "/tmp/saltrune/sub/../inside~~dots"}) {
        // Only the second path needs preparing. The folder sub has to exist, as the system cannot
        // resolve sub/.. without it.
        if (std::string(sRel).find("dots") != std::string::npos) {
            sFile("/tmp/saltrune/inside~~dots", bytesOf("d"));
            fs::create_directories(root_ + "/tmp/saltrune/sub");
        }
        EXPECT_TRUE(bAnswered(ask(CMD_MQ_PUBLISH, fileBody(root_ + sRel)), CMD_MQ_PUBLISH)) << sRel;
    }
}

TEST_F(RequestsTest, FilePublishesOutsideTheSpoolFoldersAreRefused) {
    vConfigured();
    const std::string sSecret = sFile("/etc/shadow", bytesOf("root:secret"));
    sFile("/usr/saltrune/config/broker.pw", bytesOf("pw"));
    // The link lies in a spool folder but leads out of it, and the target decides.
    fs::create_symlink(sSecret, root_ + "/tmp/saltrune/link~~x");
    // This folder's name begins with a spool folder's path, so a plain prefix comparison would
    // accept it. The folder has to match as a whole name.
    fs::create_directories(root_ + "/tmp/saltrune-evil");
    sFile("/tmp/saltrune-evil/x", bytesOf("e"));
    // A plain open of a FIFO for reading waits until a writer comes, which would hang the server;
    // only regular files may be read.
    ASSERT_EQ(mkfifo((root_ + "/tmp/saltrune/fifo").c_str(), 0600), 0);
    // One byte more than the largest file that is accepted.
    sFile("/tmp/saltrune/big", pattern(65536));
    const std::string sRoot = root_;
    struct Case {
        std::string sPath;
        int iErrno;  // of iReadSpoolFile
    } cases[] = {
        {sRoot + "/etc/shadow", EACCES},
        {sRoot + "/usr/saltrune/config/broker.pw", EACCES},
        {sRoot + "/tmp/saltrune/../../etc/shadow", EACCES},
        {sRoot + "/tmp/saltrune/link~~x", EACCES},
        {sRoot + "/tmp/saltrune-evil/x", EACCES},
        {sRoot + "/tmp/saltrune/", EACCES},
        {sRoot + "/tmp/saltrune/fifo", EACCES},
        {sRoot + "/tmp/saltrune/big", EFBIG},
        {sRoot + "/tmp/saltrune/missing", ENOENT},
        {"/etc/passwd", EACCES},  // the unit's own files outside the scratch root
    };
    for (const Case& c : cases) {
        size_t n = 0;
        Lines lines = logOf([&] { n = ask(CMD_MQ_PUBLISH, fileBody(c.sPath)); });
        EXPECT_TRUE(bRefused(n)) << c.sPath;
        EXPECT_TRUE(bHas(lines, "ERROR <" + c.sPath + "> not opened")) << c.sPath;
        // Starts with one byte in it, so the check for an empty result shows that a failed read
        // also clears what the caller had.
        Bytes out = {1};
        // Cleared so that the value compared below was set by this call.
        errno = 0;
        EXPECT_EQ(iReadSpoolFile(c.sPath.c_str(), out), -1) << c.sPath;
        EXPECT_EQ(errno, c.iErrno) << c.sPath;
        EXPECT_TRUE(out.empty()) << c.sPath;
    }
    EXPECT_EQ(queue().wCheckQue(), 0);
    // A path whose NUL lies past the send size, in the bytes a receive
    // brings beyond it.
    sFile("/tmp/saltrune/short", bytesOf("s"));
    const Bytes body = fileBody(root_ + "/tmp/saltrune/short");
    // Sending one byte less cuts off just the NUL, so the path has no end within the message,
    // although the file exists and would be taken otherwise.
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, body, FROM, uSendLen(body.size() - 1)))); });
    // 65265 is the file form's marker 0xFEF1, logged as if it were a length.
    EXPECT_TRUE(bHas(lines, "Cannot publish (invalid publish packet): 65265"));
}

// A refused path is never opened for reading: a device or FIFO outside the
// folders sees no open at all.
TEST_F(RequestsTest, FilesOutsideTheFoldersAreNotEvenOpened) {
    vConfigured();
    const std::string sDir = root_ + "/etc";
    // Written before the watch is set, because creating the file is an open too and would leave an
    // event behind.
    const std::string sSecret = sFile("/etc/device", bytesOf("d"));
    // Non-blocking, so that a read with no event waiting fails at once instead of stopping the
    // test.
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, sDir.c_str(), IN_OPEN), 0);
    char buf[4096];
    // Kernels that report an open of a bare path handle cannot tell.
    const int probe = open(sSecret.c_str(), O_PATH | O_CLOEXEC);
    close(probe);
    // An event here means that even a handle without read access is reported, so the test could
    // not tell a harmless look at the path from a real open and skips itself.
    if (read(in, buf, sizeof buf) > 0) {
        close(in);
        GTEST_SKIP() << "this kernel reports O_PATH opens";
    }
    EXPECT_TRUE(bRefused(ask(CMD_MQ_PUBLISH, fileBody(sSecret))));
    // A negative result means that no event came in since the probe: the folder saw no open while
    // the request was refused.
    EXPECT_LT(read(in, buf, sizeof buf), 0);
    close(in);
}

// ---- queue queries ----

TEST_F(RequestsTest, QueueQueriesWantExactly12Bytes) {
    vConfigured();
    for (uint32_t cmd : {CMD_MQ_CONN_INFO, CMD_MQ_QUE_STAT, CMD_MQ_FLUSH}) {
        // The right size is the bare head of 12 bytes; one more, one less and an added word must
        // all fail.
        for (size_t uLen : {size_t{13}, size_t{16}, size_t{11}}) {
            size_t n = 0;
            Lines lines = logOf([&] { n = ask(cmd, Bytes(4, 0), FROM, uLen); });
            EXPECT_TRUE(bRefused(n)) << std::hex << cmd << " " << uLen;
            // The three commands share one length check, so all of them log the line about
            // flushing.
            EXPECT_TRUE(bHas(lines, "Cannot flush queue - parameter length wrong")) << std::hex << cmd;
        }
    }
    for (int i = 0; i < 3; ++i) ask(CMD_MQ_PUBLISH, publishBody("a", bytesOf("1")));
    ASSERT_TRUE(bAnswered(ask(CMD_MQ_QUE_STAT, {}), CMD_MQ_QUE_STAT));
    // The first number is the entries in use, the second the capacity.
    EXPECT_EQ(w16(0), 3);
    EXPECT_EQ(w16(2), 32);
    EXPECT_TRUE(bAnswered(ask(CMD_MQ_FLUSH, {}), CMD_MQ_FLUSH));
    ASSERT_TRUE(bAnswered(ask(CMD_MQ_QUE_STAT, {}), CMD_MQ_QUE_STAT));
    EXPECT_EQ(w16(0), 0);
}

TEST_F(RequestsTest, ConnectionInformation) {
    MqttClientFile f = xClientFile();
    std::strcpy(f.login.acMarker, MQTT_MARKER_LOGIN_URLS);
    // Room for three names of 128 bytes each. Only the first character is set, and the zeros after
    // it end each name.
    f.lUrlLength = 3 * 128;
    f.url.assign(3 * 128, 0);
    for (int i = 0; i < 3; ++i) f.url[i * 128] = static_cast<uint8_t>('a' + i);
    MqttClientFile plain = xClientFile();
    struct Case {
        const char* sName;
        bool bUrls;
        int16_t wState;
        LinkView v;
        std::array<uint8_t, 4> abAddress;
        uint16_t uPort;
        const char* sAdaptor;
        int16_t wHostIndex;
    } cases[] = {
        {"just configured", false, CONN_DOWN, {}, {}, 0, "", -1},
        {"connected, Ethernet", false, CONN_UP, {1, 3, {192, 168, 1, 5}, 1883, 1, true, 0, {}}, {192, 168, 1, 5}, 1883,
         "Ether1", 1},
        {"connected, PPP", false, CONN_UP, {0, 2, {10, 1, 2, 3}, 8883, 0, true, 0, {}}, {10, 1, 2, 3}, 8883, "PPP1", 0},
        {"CONNECT sent", false, CONN_CONNECT_SENT, {0, 2, {10, 1, 2, 3}, 8883, 1, true, 0, {}}, {}, 0, "", 0},
        {"up without a session", false, CONN_UP, {0, 2, {10, 1, 2, 3}, 8883, 1, false, 0, {}}, {}, 0, "", 0},
        {"names, at the first", true, CONN_DOWN, {0, 4, {}, 0, 1, false, 0, {}}, {}, 0, "", 2},
        {"names, at the third", true, CONN_DOWN, {0, 4, {}, 0, 1, false, 2, {}}, {}, 0, "", 1},
    };
    for (const Case& c : cases) {
        // Each case needs a new server because a second configuration is refused.
        vNewServer();
        vConfigured(c.bUrls ? f : plain);
        MqttTca& t = *server_->pTca();
        t.wState = c.wState;
        // This case keeps the view that the configuration left behind, so it checks the starting
        // values: host index -1 and one session.
        if (std::strcmp(c.sName, "just configured") != 0) t.vShow(c.v);
        ASSERT_TRUE(bAnswered(ask(CMD_MQ_CONN_INFO, {}), CMD_MQ_CONN_INFO, 52)) << c.sName;
        saltrune::ByteReader r(m_.abData, 32);
        saltrune::MqttConnInfo ci;
        ASSERT_TRUE(ci.bRead(r));
        EXPECT_EQ(ci.wState, c.wState) << c.sName;
        // Address, port and adaptor are reported only when the state is CONN_UP and the view is
        // marked as linked. The cases with CONNECT sent and with no session each lack one of the
        // two and expect empty fields.
        EXPECT_EQ(ci.abAddress, c.abAddress) << c.sName;
        EXPECT_EQ(ci.uPort, c.uPort) << c.sName;
        EXPECT_EQ(std::string(ci.acAdaptor, strnlen(ci.acAdaptor, 16)), c.sAdaptor) << c.sName;
        // The name field spans payload bytes 8 to 23; everything behind the name must be zero, so
        // that no stale bytes reach the requester.
        EXPECT_TRUE(std::all_of(m_.abData + 8 + std::strlen(c.sAdaptor), m_.abData + 24, [](uint8_t b) { return !b; }));
        EXPECT_EQ(ci.wHostIndex, c.wHostIndex) << c.sName;
        EXPECT_EQ(ci.uSessions, std::strcmp(c.sName, "just configured") ? c.v.uSessions : 1) << c.sName;
        // 2.3 times the keep-alive of 60000 in xClientFile.
        EXPECT_EQ(ci.ulKeepAliveLimit, 138000u) << c.sName;
    }
}

TEST_F(RequestsTest, ModuleStatus) {
    vConfigured();
    MqttTca& t = *server_->pTca();
    LinkView v;
    v.uSessions = 5;
    v.abAddress = {172, 16, 0, 9};
    v.uPort = 1884;
    v.bLinked = true;
    v.stats.ulRecvBytes = 1000;
    v.stats.ulSentBytes = 2000;
    v.stats.ulRecvPackets = 10;
    v.stats.ulSentPackets = 20;
    v.stats.ulPubQos0 = 3;
    v.stats.ulPubQos1 = 4;
    v.stats.ulPubQos2 = 5;
    v.stats.ulLastSend = 1700000000;
    v.stats.ulLastRecv = 1700000001;
    std::strcpy(v.stats.acLastRecvTopic, "in/topic");
    std::strcpy(v.stats.acLastPubTopic, "out/topic");
    t.vShow(v);
    // The view stays the same in both rounds. Address and port vanish when the state is not
    // CONN_UP, while the counters, times and topics are still reported.
    for (int16_t wState : {CONN_UP, CONN_CONNECT_SENT}) {
        t.wState = wState;
        size_t n = 0;
        Lines lines = logOf([&] { n = ask(CMD_MOD_STAT, {}); });
        ASSERT_TRUE(bAnswered(n, CMD_MOD_STAT, 324));
        EXPECT_TRUE(bHas(lines, "Module status of 0 being returned."));
        saltrune::ByteReader r(m_.abData, saltrune::MqttClientStatus::SIZE);
        saltrune::MqttClientStatus s;
        ASSERT_TRUE(s.bRead(r));
        const bool bUp = wState == CONN_UP;
        EXPECT_EQ(s.lState, wState);
        const std::array<uint8_t, 4> none{};
        EXPECT_EQ(s.abAddress, bUp ? v.abAddress : none);
        EXPECT_EQ(s.lPort, bUp ? 1884 : 0);
        EXPECT_EQ(s.lSessions, 5);
        EXPECT_EQ(s.ulRecvBytes, 1000u);
        EXPECT_EQ(s.ulSentBytes, 2000u);
        EXPECT_EQ(s.ulRecvPackets, 10u);
        EXPECT_EQ(s.ulSentPackets, 20u);
        EXPECT_EQ(s.ulPubQos0, 3u);
        EXPECT_EQ(s.ulPubQos1, 4u);
        EXPECT_EQ(s.ulPubQos2, 5u);
        EXPECT_EQ(s.ulLastSend, 1700000000u);
        EXPECT_EQ(s.ulLastRecv, 1700000001u);
        EXPECT_STREQ(s.acLastRecvTopic, "in/topic");
        EXPECT_STREQ(s.acLastPubTopic, "out/topic");
        // Offsets as the requesters read them (payload offset = message offset - 12).
        EXPECT_EQ(m_.abData[52], 'i');
        // 128 bytes after the first topic, which starts at 52. Requesters read these fields by
        // offset, so moving either of them breaks them.
        EXPECT_EQ(m_.abData[180], 'o');
    }
}

// ---- subscriptions ----

// What the publishers build with the shared builders is what the server takes.
TEST_F(RequestsTest, TheSharedRequestBuildersAreServed) {
    vConfigured();
    // The builders have already filled in command and body. This adds what the main loop would
    // supply and sends exactly n bytes, without passing through ask, which would overwrite m_.
    auto serve = [&](size_t n) {
        m_.lType = MT_PUBLISHER;
        m_.iReplyId = FROM;
        m_.vClearBehind(n);
        return server_->uServe(&m_, n);
    };
    const Bytes payload = bytesOf("12.5");
    size_t n = saltrune::uBuildMqttPublish(m_, "tank/level", payload, 1, 2, 1);
    ASSERT_EQ(n, 18u + 10 + 4);
    ASSERT_TRUE(bAnswered(serve(n), CMD_MQ_PUBLISH));
    EXPECT_EQ(queue().xEntry(0).wPriority, 2);
    Outgoing o;
    ASSERT_TRUE(queue().bGetNextMsg(1000, o));
    EXPECT_STREQ(o.acTopic, "tank/level");
    EXPECT_EQ(o.payload, payload);
    EXPECT_EQ(o.wQos, 1);
    EXPECT_EQ(o.wRetain, 1);

    const std::string sPath = sFile("/tmp/saltrune/7~~tank~file", bytesOf("filed"));
    n = saltrune::uBuildMqttPublishFile(m_, sPath, 0, 0, 0);
    // 12 bytes of head, 5 of publish head and the NUL make 18; the file form carries no payload
    // behind the path.
    ASSERT_EQ(n, 18 + sPath.size());
    ASSERT_TRUE(bAnswered(serve(n), CMD_MQ_PUBLISH));
    // Slot 1, because the first entry was fetched but not deleted and still holds slot 0.
    EXPECT_EQ(queue().xEntry(1).sTopic, "tank/file");
    EXPECT_EQ(queue().xEntry(1).uLength, 5);

    n = saltrune::MqttSubscribeRequest{"tank/#"}.uBuild(m_);
    // 12 bytes of head, 6 characters and the NUL.
    ASSERT_EQ(n, 13u + 6);
    ASSERT_TRUE(bAnswered(serve(n), CMD_MQ_SUBSCRIBE));
    EXPECT_EQ(w16(0), 0);
    EXPECT_EQ(server_->pTca()->subs.xSlot(0).sFilter, "tank/#");
    EXPECT_EQ(server_->pTca()->subs.xSlot(0).lMailbox, FROM);

    // What no server would take is never built.
    const Bytes big(MSG_PAYLOAD_MAX, 1);
    // A builder reports a request it will not build with length 0, so a caller has to check for
    // that before sending.
    EXPECT_EQ(saltrune::uBuildMqttPublish(m_, "", payload, 0, 0, 0), 0u);
    EXPECT_EQ(saltrune::uBuildMqttPublish(m_, std::string(256, 't'), payload, 0, 0, 0), 0u);
    EXPECT_EQ(saltrune::uBuildMqttPublish(m_, "t", {}, 0, 0, 0), 0u);
    // The payload alone would fill the message and leaves no room for head and topic.
    EXPECT_EQ(saltrune::uBuildMqttPublish(m_, "t", big, 0, 0, 0), 0u);
    EXPECT_EQ(saltrune::MqttSubscribeRequest{""}.uBuild(m_), 0u);
    EXPECT_EQ(saltrune::MqttSubscribeRequest{std::string_view("a\0b", 3)}.uBuild(m_), 0u);
}

TEST_F(RequestsTest, SubscribeAndUnsubscribe) {
    vConfigured();
    SubscriptionTable& s = server_->pTca()->subs;
    auto sub = [&](const std::string& f, int32_t from) {
        EXPECT_TRUE(bAnswered(ask(CMD_MQ_SUBSCRIBE, cString(f), from), CMD_MQ_SUBSCRIBE)) << f;
        return w16(0);
    };
    // Handles are slot numbers counted from 0. Filter and mailbox together identify a
    // subscription: the same pair gets its old handle back, while another mailbox gets a slot of
    // its own.
    EXPECT_EQ(sub("a/b", FROM), 0);
    EXPECT_EQ(sub("a/b", FROM), 0);  // the same subscriber: the same handle
    EXPECT_EQ(sub("a/b", OTHER), 1);
    EXPECT_EQ(sub("c/#", FROM), 2);
    // Reply id -1: delivery into files (the loop sends no reply).
    ask(CMD_MQ_SUBSCRIBE, cString("files/#"), -1);
    EXPECT_EQ(s.xSlot(3).lMailbox, -1);
    EXPECT_EQ(s.xSlot(3).sFilter, "files/#");
    // 509 characters is the longest filter taken; 510 is among the bad ones below.
    EXPECT_EQ(sub(std::string(509, 'f'), FROM), 4);
    EXPECT_EQ(s.xSlot(1).lMailbox, OTHER);
    EXPECT_EQ(s.xSlot(0).bState, SUB_TO_SUBSCRIBE);

    struct Bad {
        const char* sName;
        Bytes body;
        size_t uLen;
    } bad[] = {
        {"empty", {0}, NO_LEN},
        {"no NUL in the sent bytes", bytesOf("abcd"), NO_LEN},
        {"NUL past the send size", cString("abc"), uSendLen(3)},
        {"nothing", {}, NO_LEN},
        {"510 characters", cString(std::string(510, 'f')), NO_LEN},
    };
    for (const Bad& b : bad) {
        Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_SUBSCRIBE, b.body, FROM, b.uLen))) << b.sName; });
        EXPECT_TRUE(bHas(lines, "Cannot add subscription (invalid topic)")) << b.sName;
    }

    Lines lines = logOf([&] { EXPECT_TRUE(bAnswered(ask(CMD_MQ_UNSUBSCRIBE, le16(1)), CMD_MQ_UNSUBSCRIBE)); });
    EXPECT_TRUE(bHas(lines, "Unsubscribe to Handle=1"));
    EXPECT_EQ(w16(0), 1);
    // The server only marks the slot; the unsubscribing itself is left to the connection thread,
    // so the slot is still there.
    EXPECT_EQ(s.xSlot(1).bState, SUB_TO_UNSUBSCRIBE);
    // 13 bytes hold only half of the handle, as 14 are needed. Slot 2 must stay untouched.
    lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_UNSUBSCRIBE, le16(2), FROM, 13))); });
    EXPECT_TRUE(bHas(lines, "Cannot unsubscribe - parameter length wrong"));
    EXPECT_EQ(s.xSlot(2).bState, SUB_TO_SUBSCRIBE);
    // Handles 0 to 4 were given out above, so none of these three names a subscription.
    for (int16_t h : {int16_t{64}, int16_t{-1}, int16_t{40}}) {
        lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_UNSUBSCRIBE, le16(h)))) << h; });
        EXPECT_TRUE(bHas(lines, "Error removing subscription")) << h;
    }
}

TEST_F(RequestsTest, UnsubscribeAllTakesOnlyTheRequestersSubscriptions) {
    vConfigured();
    SubscriptionTable& s = server_->pTca()->subs;
    ask(CMD_MQ_SUBSCRIBE, cString("a"), FROM);
    ask(CMD_MQ_SUBSCRIBE, cString("b"), OTHER);
    ask(CMD_MQ_SUBSCRIBE, cString("c"), FROM);
    ask(CMD_MQ_SUBSCRIBE, cString("d"), -1);
    // Four extra bytes make the message 16 long instead of 12, and the request is refused before
    // any slot is marked.
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_MQ_UNSUB_ALL, Bytes(4, 0)))); });
    EXPECT_TRUE(bHas(lines, "Error removing subscriptions (parameter length wrong)"));
    EXPECT_EQ(s.xSlot(0).bState, SUB_TO_SUBSCRIBE);

    EXPECT_TRUE(bAnswered(ask(CMD_MQ_UNSUB_ALL, {}, FROM), CMD_MQ_UNSUB_ALL));
    EXPECT_EQ(s.xSlot(0).bState, SUB_TO_UNSUBSCRIBE);
    EXPECT_EQ(s.xSlot(1).bState, SUB_TO_SUBSCRIBE);
    EXPECT_EQ(s.xSlot(2).bState, SUB_TO_UNSUBSCRIBE);
    // A subscription with mailbox -1 delivers into files and belongs to no requester, so it
    // survives.
    EXPECT_EQ(s.xSlot(3).bState, SUB_TO_SUBSCRIBE);
}

// A filter a broker refuses would close the connection at every reconnect.
TEST_F(RequestsTest, SubscriptionFiltersFollowTheWildcardRules) {
    vConfigured();
    struct Case {
        const char* sFilter;
        // A plus sign must fill a whole level, and a hash must fill the last one: a/+ is fine,
        // a/b+ is not, and neither is a/#/b. Empty levels are allowed, as in a//#.
        bool bTaken;
    } cases[] = {
        {"#", true},       {"+", true},         {"+/+/#", true},    {"a//#", true},  {"/", true},
        {"a/+", true},     {"dev/_DEVMAN_", true}, {"a/#/b", false}, {"a#", false},   {"a/b#", false},
        {"a/b+", false},   {"+a/b", false},     {"##", false},      {"a/++", false},
    };
    for (const Case& c : cases) {
        size_t n = 0;
        Lines lines = logOf([&] { n = ask(CMD_MQ_SUBSCRIBE, cString(c.sFilter)); });
        if (c.bTaken) {
            EXPECT_TRUE(bAnswered(n, CMD_MQ_SUBSCRIBE)) << c.sFilter;
        } else {
            EXPECT_TRUE(bRefused(n)) << c.sFilter;
            EXPECT_TRUE(bHas(lines, "Cannot add subscription (invalid topic)")) << c.sFilter;
        }
    }
}

// ---- host walk and control ----

TEST_F(RequestsTest, NextHostAsksTheThreadToWalk) {
    vConfigured();
    EXPECT_EQ(server_->pTca()->fWalkHostTable, WALK_NONE);
    ASSERT_TRUE(bAnswered(ask(CMD_MQ_NEXT_HOST, le32(1)), CMD_MQ_NEXT_HOST));
    EXPECT_EQ(m_.iWord0(), 0);
    // The server only leaves a mark for the connection thread. The reply therefore says that the
    // walk was asked for, not that it took place.
    EXPECT_EQ(server_->pTca()->fWalkHostTable, WALK_OPERATOR);
}

TEST_F(RequestsTest, DiagnosticLevels) {
    struct Case {
        int32_t lAsked;
        // Levels are held between 2 and 6: 9 becomes 6, and 0 becomes 2. -1 ends at 6 and not at
        // the lower bound.
        uint32_t uLevel;
    } cases[] = {{9, 6}, {6, 6}, {4, 4}, {2, 2}, {1, 2}, {0, 2}, {-1, 6}};
    for (const Case& c : cases) {
        ASSERT_TRUE(bAnswered(ask(CMD_SET_DIAG, le32(static_cast<uint32_t>(c.lAsked))), CMD_SET_DIAG)) << c.lAsked;
        // The reply repeats the value asked for, even when another one was set; CMD_GET_DIAG tells
        // the level in force.
        EXPECT_EQ(m_.iWord0(), c.lAsked);  // the request echoed
        EXPECT_EQ(_lDiagLevel, c.uLevel) << c.lAsked;
        ASSERT_TRUE(bAnswered(ask(CMD_GET_DIAG, {}), CMD_GET_DIAG));
        EXPECT_EQ(static_cast<uint32_t>(m_.iWord0()), c.uLevel) << c.lAsked;
    }
    // The name is a global, so it is put back below for later tests.
    const char* saved = _sDiagName;
    _sDiagName = "MQttCLNT";
    // The length counts the 8 characters without a NUL, yet the string comparison below needs a
    // zero to follow them in the buffer.
    EXPECT_TRUE(bAnswered(ask(CMD_GET_DIAG_NAME, {}), CMD_GET_DIAG_NAME, 12 + 8));
    EXPECT_STREQ(reinterpret_cast<const char*>(m_.abData), "MQttCLNT");
    _sDiagName = saved;

    // Once configured, a new level shows the subscriptions.
    vConfigured();
    ask(CMD_MQ_SUBSCRIBE, cString("x/+"), FROM);
    Lines lines = logOf([&] { ask(CMD_SET_DIAG, le32(4)); });
    EXPECT_TRUE(bAnyHolds(lines, "<x/+> MSQID 77"));
}

TEST_F(RequestsTest, TerminateNeedsTheGuard) {
    vConfigured();
    Lines lines = logOf([&] { EXPECT_TRUE(bRefused(ask(CMD_TERMINATE, le32(0x1234)))); });
    EXPECT_TRUE(bHas(lines, "Invalid Magic Number 0x1234"));
    // A request with no guard word at all is refused like one with a wrong word.
    EXPECT_TRUE(bRefused(ask(CMD_TERMINATE, {})));
    EXPECT_EQ(stops_, 0);
    // The right word gets no reply, as the server is stopping; the stop hook runs once.
    EXPECT_EQ(ask(CMD_TERMINATE, le32(TERMINATE_MAGIC)), 0u);
    EXPECT_EQ(stops_, 1);
}

TEST_F(RequestsTest, UnknownCommandsGetError1) {
    vConfigured();
    for (uint32_t cmd :
         {0x2099u, CMD_MQ_PUBLISH | 0x10000u, CMD_MQ_SUBDATA, CMD_GET_CFG_NAME, CMD_MQ_FLUSH | MSG_ERROR})
        EXPECT_TRUE(bRefused(ask(cmd, publishBody("a", bytesOf("1"))), 1)) << std::hex << cmd;
    // A proper publish body went along with each command, so comparing only the low bits of
    // CMD_MQ_PUBLISH | 0x10000 would have left an entry here.
    EXPECT_EQ(queue().wCheckQue(), 0);
}

}  // namespace

// The client's requests as its callers build them, byte for byte as they
// composed them by hand before.
TEST(ClientRequestForms, BuildersSendWhatTheHandFormsSent) {
    using namespace saltrune;
    // Hides the server's queue id of the same name above; these forms are only built, not served.
    constexpr int32_t OWN = 10;
    // The expected value of a byte that the builder leaves untouched. Such bytes are listed on
    // purpose: they show where a form sends whatever the buffer held before.
    constexpr uint8_t S = formtest::STALE;
    // Each row gives a builder with the type, command, reply id and payload bytes it must produce.
    // Where the flag is true, unset bytes are expected as zeros, otherwise as S. Words go out low
    // byte first, so 255 is 255, 0, 0, 0.
    formtest::vExpectForms({
        {"connection state", false, [](ModuleMessage& m) { return uMqttStateRequest(m, 1886, CMD_MQ_CONN_INFO, OWN); },
         1886, CMD_MQ_CONN_INFO, OWN, {S, S, S, S}},
        {"queue state, cleared", true, [](ModuleMessage& m) { return uMqttStateRequest(m, 1885, CMD_MQ_QUE_STAT, OWN); },
         1885, CMD_MQ_QUE_STAT, OWN, {0, 0, 0, 0}},
        {"next host without its word", true,
         [](ModuleMessage& m) { return uMqttStateRequest(m, 2047, CMD_MQ_NEXT_HOST, OWN); }, 2047, CMD_MQ_NEXT_HOST,
         OWN, {0, 0, 0, 0}},
        {"next host with its word", false, [](ModuleMessage& m) { return uMqttNextHostRequest(m, 2047, OWN, 255); },
         2047, CMD_MQ_NEXT_HOST, OWN, {255, 0, 0, 0, S, S, S, S}},
        {"unsubscribe all", false, [](ModuleMessage& m) { return uMqttUnsubAllRequest(m, 1889, OWN); }, 1889,
         CMD_MQ_UNSUB_ALL, OWN, {'0', 0, S, S}},
        {"module state, cleared", true, [](ModuleMessage& m) { return control::uModStatRequest(m, 2500, OWN); }, 2500,
         CMD_MOD_STAT, OWN, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"a channel's name", false, [](ModuleMessage& m) { return control::uCfgNameRequest(m, MT_CONTROL, OWN); },
         MT_CONTROL, CMD_GET_CFG_NAME, OWN, {0, 0, 0, 0, S, S, S, S}},
    });
}
