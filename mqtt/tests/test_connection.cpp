// The connection thread, driven pass by pass over a fake ConnIo: a clock
// that moves only when the thread sleeps, sockets whose connects follow a
// script, and a broker per connection that parses what the client sends and
// answers with queued bytes. Covers connecting and CONNECT, the host walk,
// CONNACK and receive time-outs, keep-alive, on-demand sessions,
// subscriptions, the QoS flows, deliveries, chunked and stalled sends,
// reconnects and the clean stop; and the real sockets over loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "connection.hpp"
#include "diag_capture.hpp"
#include "hex_bytes.hpp"

// Deliveries build their message with a non-throwing new; a test makes the
// next ones fail to see a delivery that cannot be made.
namespace {
// Number of coming nothrow allocations that return null, counted down by one for each failure. A
// test arms it for a single pass and sets it back to 0, so a count that was not used up cannot hit
// a later allocation.
std::atomic<int> g_iFailNothrowNew{0};
}
// Replaces the nothrow form of new for the whole test program, not just this source. The ordinary
// throwing new is left alone, so strings and containers go on allocating while a failure is armed,
// and memory from here still goes back through the ordinary delete.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_iFailNothrowNew > 0) {
        --g_iFailNothrowNew;
        return nullptr;
    }
    // The ordinary new reports exhaustion by throwing. This function is noexcept, so an exception
    // that got out would end the process; it becomes a null return instead.
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace mqtt {
namespace {

using modbus_test::Bytes;
using modbus_test::hex;
using modbus_test::bytesOf;
using Lines = std::vector<std::string>;

using modbus_test::show;

// PUBACK, PUBREC, PUBREL, PUBCOMP: the first byte, 2, the id.
Bytes ack(uint8_t uFirst, uint16_t id) { return {uFirst, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}; }

std::string sAddr(const std::array<uint8_t, 4>& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

// inet_pton stores the address in network order, so copying the four bytes gives the octets as
// written, on a host of either byte order. Its result is not looked at: text it cannot read leaves
// the zeroed in_addr, thus 0.0.0.0.
std::array<uint8_t, 4> abAddr(const std::string& s) {
    std::array<uint8_t, 4> a{};
    in_addr in{};
    inet_pton(AF_INET, s.c_str(), &in);
    std::memcpy(a.data(), &in.s_addr, 4);
    return a;
}

// One packet the client sent, as the broker reads it.
struct Pkt {
    // The whole packet, fixed header included, for byte-exact comparison. body starts after the
    // remaining-length field, so the offsets used by the accessors below count from the variable
    // header.
    Bytes raw;
    uint8_t uFirst = 0;
    Bytes body;
    int64_t at = 0;  // ms on the fake clock

    // The fixed header byte holds the type in its upper four bits, then DUP, two QoS bits and
    // RETAIN. 0x3A is therefore type 3 (PUBLISH), DUP set, QoS 1.
    uint8_t type() const { return uFirst >> 4; }
    int qos() const { return (uFirst >> 1) & 3; }
    bool dup() const { return (uFirst & 0x08) != 0; }
    // Big-endian 16-bit value at an offset of the body. When both bytes are not there it returns
    // 0, so the accessors built on it do not read past a short packet; 0 is no valid MQTT packet
    // id, so it cannot pass for a real one.
    uint16_t u16(size_t at2) const {
        return at2 + 1 < body.size() ? static_cast<uint16_t>(body[at2] << 8 | body[at2 + 1]) : 0;
    }
    // PUBLISH: topic, packet id, payload.
    std::string topic() const {
        const size_t t = u16(0);
        // A length that points beyond the body yields an empty topic rather than a cut one.
        return 2 + t <= body.size() ? std::string(body.begin() + 2, body.begin() + 2 + static_cast<long>(t)) : "";
    }
    // A QoS 0 PUBLISH carries no id, so 0 stands for none. Otherwise the id follows the topic: for
    // "t/x" it is at offset 2 + 3 = 5.
    uint16_t pubId() const { return qos() ? u16(2 + topic().size()) : 0; }
    Bytes payload() const {
        // Skips the topic with its length field, and the id when there is one. For "t/x" at QoS 1
        // that is 2 + 3 + 2 = 7, so a body of 9 bytes leaves the two bytes of "hi".
        const size_t off = 2 + topic().size() + (qos() ? 2 : 0);
        return off <= body.size() ? Bytes(body.begin() + static_cast<long>(off), body.end()) : Bytes{};
    }
    // SUBSCRIBE, UNSUBSCRIBE, PUBACK, PUBREL: the id first.
    uint16_t id() const { return u16(0); }
    // Reads the first filter of the packet: id at 0, filter length at 2, text from 4. SUBSCRIBE
    // and UNSUBSCRIBE share this layout up to the end of the text, so it serves both.
    std::string filter() const {
        const size_t t = u16(2);
        return 4 + t <= body.size() ? std::string(body.begin() + 4, body.begin() + 4 + static_cast<long>(t)) : "";
    }
};

// What a broker does by itself with what it reads.
struct Policy {
    bool bConnack = true;
    // Return code put in the CONNACK: 0 accepts the session, anything else refuses it.
    uint8_t uConnackRc = 0;
    // Delay of the CONNACK alone, kept apart from ulAnswerDelay so that a test can slow the login
    // without slowing the session, or the other way round.
    uint32_t ulConnackDelay = 0;
    bool bPingresp = true;
    bool bSuback = true;
    bool bPuback = true;   // QoS 1
    bool bPubrec = true;   // QoS 2
    bool bPubcomp = true;  // answer to PUBREL
    uint32_t ulAnswerDelay = 0;  // every answer but CONNACK comes this late
    // Checked before the QoS is looked at, so an id listed here gets neither PUBACK nor PUBREC,
    // whatever bPuback and bPubrec say.
    std::set<uint16_t> noAck;  // publish ids never acknowledged
};

// The broker's end of one TCP connection.
struct BrokerConn {
    int iSock = -1;
    std::string sHost;
    // A copy taken when the connection is made. Changing FakeIo::policies afterwards affects later
    // connections to that host, while this one keeps its behaviour.
    Policy policy;
    int64_t connectedAt = 0;
    std::vector<Pkt> got;
    // It is empty exactly between two packets, which is how FakeIo::iSend knows that the next byte
    // is a fixed header.
    Bytes stream;  // what the client sent and is not yet a whole packet
    struct Out {
        // Time on the fake clock from which the client can read these bytes. Reads look at the
        // front entry only, so an entry that is already due still waits behind one that is not, as
        // bytes in a TCP stream would.
        int64_t due;
        Bytes bytes;
    };
    std::deque<Out> out;  // to the client
    bool bPeerClosed = false;  // the broker closed: reads end once out is drained
    // Once set, sends and receives on the socket fail with -1, but the object stays in
    // FakeIo::conns so that a test can examine the session after its end.
    bool bClientClosed = false;
    int64_t closedAt = -1;

    // Only queues the bytes; nothing reaches the client until it calls iRecv at or after due.
    // Tests pass io.ms as due for bytes that can be read at once.
    void vSend(const Bytes& b, int64_t due) { out.push_back({due, b}); }

    // Returns copies in order of arrival, so a result stays valid while got goes on growing.
    std::vector<Pkt> packets(uint8_t uType) const {
        std::vector<Pkt> v;
        for (const Pkt& p : got)
            if (p.type() == uType) v.push_back(p);
        return v;
    }
    // The types of everything received, in order. Comparing the whole list also catches packets
    // that should not have been sent, which a search for one type would miss.
    std::vector<uint8_t> types() const {
        std::vector<uint8_t> v;
        for (const Pkt& p : got) v.push_back(p.type());
        return v;
    }
};

// Stands in for sockets and time. ms moves in three places: a sleep, a connect that times out and
// a wait for room. Everything else takes no time, which lets tests check exact intervals. The
// broker runs inside iSend: bytes are collected there, whole packets parsed, and answers queued
// for a later iRecv. Scripts must be set before the call they are meant to affect.
class FakeIo : public ConnIo {
public:
    // Start of the seconds clock. ulNowSec adds whole elapsed seconds, so at ms = 2500 it returns
    // EPOCH + 2.
    static constexpr uint32_t EPOCH = 1700000000;

    // ---- clock ----
    int32_t lNowMs() override {
        // Adds in unsigned arithmetic because signed overflow would be undefined. With lBaseMs =
        // INT32_MAX - 3000, ms = 3000 gives INT32_MAX and ms = 3001 gives INT32_MIN, which is the
        // wrap one test runs across.
        return static_cast<int32_t>(static_cast<uint32_t>(lBaseMs) + static_cast<uint32_t>(ms));
    }
    uint32_t ulNowSec() override { return EPOCH + static_cast<uint32_t>(ms / 1000); }
    void vSleepMs(uint32_t n) override {
        sleeps.push_back(n);
        events.push_back("sleep " + std::to_string(n));
        ms += n;
        // Runs after the clock has moved, so the hook sees the time at which the sleep ended. It
        // is the way to act on a client that is looping inside a single pass.
        if (onSleep) onSleep();
    }

    // ---- sockets ----
    int iSocket() override {
        // A scripted failure returns before a number is handed out, so a socket that was not made
        // does not show up in open.
        if (iSocketFails > 0) {
            --iSocketFails;
            return -1;
        }
        // Numbers are not reused within one FakeIo, so two attempts with the same number mean that
        // the client kept a socket after its connect failed.
        const int s = iNextSock++;
        open.insert(s);
        return s;
    }
    // The result comes from the host's plan while that has entries, then from down, and is
    // otherwise CONNECT_OK. With plan[A] = {CONNECT_FAILED} the first attempt on A fails and the
    // second succeeds, unless A is also in down.
    int lTimedConnect(int iSock, uint32_t ulTimeoutMs, const MqttHostRecord& host) override {
        const std::string a = sAddr(host.abAddress);
        int r = CONNECT_OK;
        auto it = plan.find(a);
        if (it != plan.end() && !it->second.empty()) {
            r = it->second.front();
            it->second.pop_front();
        } else if (down.count(a)) {
            r = CONNECT_FAILED;
        }
        // Logged before a time-out is added to the clock, so Attempt::at is the time the attempt
        // began, not the time it ended.
        attempts.push_back({iSock, a, ulTimeoutMs, ms, r});
        if (r == CONNECT_TIMEOUT) ms += ulTimeoutMs;  // select waited it out
        if (r != CONNECT_OK) return r;
        auto c = std::make_unique<BrokerConn>();
        c->iSock = iSock;
        c->sHost = a;
        // A host without an entry gets a default Policy here: a broker that accepts the login and
        // answers everything without delay.
        c->policy = policies[a];
        c->connectedAt = ms;
        // The raw pointer stays good because conns owns each BrokerConn through a unique_ptr:
        // growing the vector moves the pointers, not the objects. It has to be stored before c is
        // moved from.
        bySock[iSock] = c.get();
        conns.push_back(std::move(c));
        return CONNECT_OK;
    }
    // Takes bytes the way a socket would: it can fail, take nothing or take only a part, as
    // scripted. Bytes it accepts go through vParse before it returns, so the broker's answer is
    // already queued when the client sees its send succeed.
    int iSend(int iSock, const uint8_t* p, size_t n) override {
        BrokerConn* c = conn(iSock);
        // Covers a socket that never connected as well as one the client has closed.
        if (!c || c->bClientClosed) return -1;
        // A scripted failure of the packet that starts here.
        if (c->stream.empty() && uFailType && (p[0] >> 4) == uFailType && iFailCount > 0) {
            // The empty stream in the condition matters: in the middle of a packet p[0] is payload
            // and could look like the wanted type by chance. None of the bytes are stored, so the
            // broker does not see a packet whose send was failed here.
            --iFailCount;
            events.push_back("send failed");
            return iFailResult;
        }
        // One entry is used up per send. {100, 0, 0} lets the first send take 100 bytes, makes the
        // next two take none, and leaves sends after that unlimited.
        if (!sendPlan.empty()) {
            const int k = sendPlan.front();
            sendPlan.pop_front();
            // Zero and negative entries go back to the client unchanged: 0 means no room at the
            // moment, a negative value is an error.
            if (k <= 0) {
                events.push_back("send " + std::to_string(k));
                return k;
            }
            n = std::min(n, static_cast<size_t>(k));
        }
        events.push_back("send " + std::to_string(n));
        c->stream.insert(c->stream.end(), p, p + n);
        vParse(*c);
        return static_cast<int>(n);
    }
    // Answers from the writable script and charges the fake clock for the wait. The time limits
    // asked for are kept in waits, which shows how the client shares out its patience over several
    // waits.
    bool bWaitWritable(int, uint32_t ulMs) override {
        waits.push_back(ulMs);
        if (writable.empty()) writable.push_back(true);
        const bool b = writable.front();
        writable.pop_front();
        // A wait that fails uses up its full limit. One that finds room costs ulWaitTakes, but not
        // more than the limit: with 4000 set, a limit of 10000 costs 4000 and a limit of 2000
        // costs 2000.
        ms += b ? std::min(ulMs, ulWaitTakes) : ulMs;
        return b;
    }
    int iRecv(int iSock, uint8_t* p, size_t n) override {
        BrokerConn* c = conn(iSock);
        if (!c || c->bClientClosed) return -1;
        if (c->out.empty() || c->out.front().due > ms) {
            // End of stream is reported only when the queue is empty, so bytes the broker queued
            // before it closed are still read first, including those that are not due yet.
            if (c->out.empty() && c->bPeerClosed) return 0;
            return RECV_NOTHING;
        }
        ++iReads;
        Bytes& b = c->out.front().bytes;
        // One call hands out bytes of one queued block at most. Two vSend calls therefore need two
        // reads, while one large block is cut at n and its rest stays at the front for the next
        // read.
        const size_t k = std::min(n, b.size());
        std::memcpy(p, b.data(), k);
        b.erase(b.begin(), b.begin() + static_cast<long>(k));
        if (b.empty()) c->out.pop_front();
        return static_cast<int>(k);
    }
    int iClose(int iSock) override {
        open.erase(iSock);
        // A socket whose connect failed has no BrokerConn; for it, leaving the open set is all
        // that happens.
        if (BrokerConn* c = conn(iSock)) {
            c->bClientClosed = true;
            c->closedAt = ms;
        }
        return 0;
    }
    bool bResolve(const std::string& sName, std::array<uint8_t, 4>& abAddress) override {
        // Recorded before the lookup, so names that do not resolve appear in the list as well.
        resolved.push_back(sName);
        auto it = names.find(sName);
        if (it == names.end()) {
            // The client's log line ends in the system's text for errno; ENOENT gives the "No such
            // file or directory" that the host name test looks for. abAddress is left untouched.
            errno = ENOENT;
            return false;
        }
        abAddress = abAddr(it->second);
        return true;
    }

    // ---- the broker ----
    BrokerConn* conn(int iSock) {
        // Null for a socket that has no accepted connect behind it.
        auto it = bySock.find(iSock);
        return it == bySock.end() ? nullptr : it->second;
    }
    // Needs at least one connection, since back() on an empty vector is undefined. It moves on to
    // the new session after a reconnect, so tests that follow one session to its end use conns[0]
    // or keep a reference.
    BrokerConn& last() { return *conns.back(); }

    // Cuts the collected bytes into packets and stops when the rest is incomplete, leaving it for
    // the next send. One call may find no packet, when a chunk ends inside one, or several.
    void vParse(BrokerConn& c) {
        for (;;) {
            Bytes& s = c.stream;
            if (s.size() < 2) return;
            uint32_t len = 0;
            size_t i = 1;
            for (int shift = 0;; shift += 7, ++i) {
                if (i >= s.size()) return;
                // Remaining length, seven bits a byte with the lowest first; the top bit says
                // another byte follows. E5 D4 03 is 101 + 84 * 128 + 3 * 16384 = 60005. If the
                // bytes run out before the last one, the return above waits for more.
                len |= static_cast<uint32_t>(s[i] & 0x7F) << shift;
                if (!(s[i] & 0x80)) break;
            }
            // i is the index of the last length byte, so the fixed header has i + 1 bytes. With a
            // three-byte length of 60005 that is 4 + 60005 = 60009.
            const size_t total = i + 1 + len;
            if (s.size() < total) return;
            Pkt p;
            p.raw.assign(s.begin(), s.begin() + static_cast<long>(total));
            p.uFirst = s[0];
            p.body.assign(s.begin() + static_cast<long>(i + 1), s.begin() + static_cast<long>(total));
            p.at = ms;
            s.erase(s.begin(), s.begin() + static_cast<long>(total));
            // The answer must be made before p is moved into got, because the move takes its body
            // away.
            vAnswer(c, p);
            c.got.push_back(std::move(p));
        }
    }

    // Queues what the policy allows as an answer. Packet types without a case, DISCONNECT among
    // them, are just recorded.
    void vAnswer(BrokerConn& c, const Pkt& p) {
        const Policy& pol = c.policy;
        const int64_t due = ms + pol.ulAnswerDelay;
        switch (p.type()) {
            case MQTT_CONNECT:
                // CONNACK: type byte, length 2, no session present, return code. It uses its own
                // delay instead of due.
                if (pol.bConnack) c.vSend({0x20, 0x02, 0x00, pol.uConnackRc}, ms + pol.ulConnackDelay);
                break;
            case MQTT_PINGREQ:
                if (pol.bPingresp) c.vSend({0xD0, 0x00}, due);
                break;
            case MQTT_SUBSCRIBE:
                if (pol.bSuback)
                    c.vSend({0x90, 0x03, static_cast<uint8_t>(p.id() >> 8), static_cast<uint8_t>(p.id()), 0x01}, due);
                break;
            case MQTT_UNSUBSCRIBE:
                // There is no switch in Policy for this one: an UNSUBSCRIBE is answered whenever
                // it arrives.
                c.vSend(ack(0xB0, p.id()), due);
                break;
            case MQTT_PUBLISH:
                if (pol.noAck.count(p.pubId())) break;
                if (p.qos() == 1 && pol.bPuback) c.vSend(ack(0x40, p.pubId()), due);
                if (p.qos() == 2 && pol.bPubrec) c.vSend(ack(0x50, p.pubId()), due);
                break;
            case MQTT_PUBREL:
                if (pol.bPubcomp) c.vSend(ack(0x70, p.id()), due);
                break;
            default:
                break;
        }
    }

    // Start of the client's 32-bit millisecond clock. Tests measure with ms, which is 64 bits wide
    // and begins at 0, so their own arithmetic does not wrap when the client's clock does.
    int32_t lBaseMs = 1000000;
    int64_t ms = 0;
    int iReads = 0;  // receives that brought bytes
    std::function<void()> onSleep;

    int iNextSock = 10;
    int iSocketFails = 0;
    // Sockets made and not yet closed. What remains here after a failed connect or after the stop
    // is a leaked descriptor.
    std::set<int> open;
    struct Attempt {
        int iSock;
        std::string sHost;
        uint32_t ulTimeout;
        int64_t at;
        int iResult;
    };
    std::vector<Attempt> attempts;
    std::map<std::string, std::deque<int>> plan;  // connect results, then OK
    std::set<std::string> down;                   // hosts that always fail after their plan
    std::map<std::string, Policy> policies;
    std::map<std::string, std::string> names;     // resolver
    std::vector<std::string> resolved;
    std::vector<std::unique_ptr<BrokerConn>> conns;
    std::map<int, BrokerConn*> bySock;

    // Packet type whose next iFailCount sends return iFailResult. 0 switches the failure off, as
    // no MQTT packet the client sends has that type.
    uint8_t uFailType = 0;
    int iFailCount = 0;
    int iFailResult = -1;
    std::deque<int> sendPlan;  // results of the next sends: k > 0 takes at most k
    std::deque<bool> writable;  // then always writable
    uint32_t ulWaitTakes = 0;   // how long a wait that finds room takes
    std::vector<uint32_t> waits;
    std::vector<uint32_t> sleeps;
    // Sends and sleeps in the order they happened, so a test can check what came between two
    // packets. Waits for room are kept in waits instead and do not appear here.
    std::vector<std::string> events;
};

// The queue is given its clock as a function without context, so the fake is reached through this
// pointer. SetUp sets it and TearDown clears it.
FakeIo* g_pIo = nullptr;
// The fixture's queue outlives TearDown, because tca is destroyed with the fixture; the null check
// covers a call made in that interval.
int32_t lFakeClock() { return g_pIo ? g_pIo->lNowMs() : 0; }

// Takes the place of the receivers' mailboxes. It unpacks each message as it arrives and keeps
// copies, so tests compare topic and payload rather than the message layout.
class RecordingSink : public DeliverySink {
public:
    struct Sent {
        int32_t iQid;
        std::string sTopic;
        Bytes payload;
    };
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override {
        std::string_view t;
        std::span<const uint8_t> p;
        // t and p are views, which is why the record below copies them. A message that cannot be
        // unpacked is not recorded and is reported to the client as a failed send.
        if (!saltrune::bReadMqttSubData(m, uLen, t, p)) return -1;
        sent.push_back({iQid, std::string(t), Bytes(p.begin(), p.end())});
        return 0;
    }
    int iWriteFile(const std::string&, std::span<const uint8_t>) override { return 0; }
    timeval tvNow() override { return {}; }
    std::vector<Sent> sent;
};

// The settings a test varies; configure spreads them over the client's record and its control
// block. The defaults describe a persistent session to one host with a 10 s keep-alive and a 5 s
// retry period, and many expected times in the tests rest on those two numbers.
struct ClientSetup {
    // 0 keeps the session up; 1 connects only when entries are queued and closes again when idle.
    int16_t wSessionType = 0;
    int32_t lKeepAlive = 10000;
    int32_t lRetry = 5000;
    std::vector<std::string> hosts = {"10.0.0.1"};
    std::vector<int32_t> delays;  // per host; 0 when missing
    std::string sLogin = "gw";
    std::string sWillTopic;
    std::string sWillMsg;
    // As the CONNECT table shows: 0 logs in as MQTT 3.1 without account, 1 as 3.1 with account and
    // password, 2 as 3.1.1 with both.
    uint8_t fSupport = 0;
    std::string sAccount;
    std::string sPassword;
    // Host names for the walk. Each one, once resolved, goes into host record 0.
    std::vector<std::string> urls;
    std::string sLargeLogin;
};

constexpr int64_t HOUR = 3600 * 1000;
// Timers are looked at once a pass (51 ms when idle): one is seen up to a
// pass late, and what it starts may go out a pass after that.
constexpr int64_t SLACK = 110;

// Runs the client without a real thread. A test scripts io, calls configure, then drives the
// client with pass, runUntil or runFor and looks at what the broker got. The steps have an order:
// fresh replaces io and with it its scripts, so scripts for a new table row go after fresh, and
// those for the first connect before the first pass.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static is initialised once, so the capture file is opened by the first
        // test and shared by the later ones.
        static const bool bOpen = (vOpenCapturedDiag("CONNTEST"), true);
        (void)bOpen;
        vVxDiagSet(DIAG_DUMP);
        _lDiagLevel = 0;  // logged only where a test reads the log
        g_pIo = &io;
    }
    void TearDown() override {
        // The connection goes before the clock pointer is cleared, so anything it does while being
        // destroyed still sees the fake time.
        conn.reset();
        g_pIo = nullptr;
    }

    void configure(const ClientSetup& s) {
        // The old connection was built on the old control block and has to go before that is
        // replaced a line later.
        conn.reset();
        tca = std::make_unique<MqttTca>();
        MqttClientConfig& c = tca->file.rec;
        // Copies at most one byte less than the field holds, so the last byte keeps the value it
        // had in the new record. Longer text is cut without a message.
        std::strncpy(c.acLogin, s.sLogin.c_str(), sizeof c.acLogin - 1);
        std::strncpy(c.acWillTopic, s.sWillTopic.c_str(), sizeof c.acWillTopic - 1);
        std::strncpy(c.acWillMessage, s.sWillMsg.c_str(), sizeof c.acWillMessage - 1);
        c.wSessionType = s.wSessionType;
        c.lRetryPeriod = s.lRetry;
        c.lKeepAlive = s.lKeepAlive;
        c.bHostCount = static_cast<uint8_t>(s.hosts.size());
        for (size_t i = 0; i < s.hosts.size(); ++i) {
            MqttHostRecord h;
            h.bAdaptor = 1;
            h.lDelay = i < s.delays.size() ? s.delays[i] : 0;
            h.abAddress = abAddr(s.hosts[i]);
            h.wPort = 1883;
            tca->file.hosts.push_back(h);
        }
        // The times are worked out from the same two settings stored in the record above. Changing
        // one place without the other would give the client a CONNECT that does not agree with its
        // timers.
        tca->times = xClientTimes(s.lKeepAlive, s.lRetry);
        tca->fSupportV3_1 = s.fSupport;
        tca->sAccount = s.sAccount;
        tca->sPassword = s.sPassword;
        tca->urls = s.urls;
        tca->sLargeLogin = s.sLargeLogin;
        tca->iOwnQid = 77;
        // The queue runs on the same fake clock as the connection, so retry periods and
        // keep-alives are measured on one time line.
        tca->queue = std::make_unique<OutgoingQueue>(QUEUE_ENTRIES, lFakeClock);
        conn = std::make_unique<Connection>(*tca, io, sink);
        // A fatal assertion leaves only the function it is in. If the start fails, configure
        // returns early and the calling test goes on with its next statement, already marked as
        // failed.
        ASSERT_TRUE(conn->bStart());
        // No test waits for ever: a thread stuck in its connect loop is stopped.
        io.onSleep = [this] {
            // Needed because the connect loop can stay inside one pass, where the limits of
            // runUntil are not looked at. Each sleep in that loop comes through here, and after
            // lLimitMs of fake time the client is told to stop.
            if (io.ms > lLimitMs) tca->fTerminate = true;
        };
    }

    // A new client over a new fake, for the next row of a table.
    void fresh() {
        conn.reset();
        // Assigned in place, so g_pIo and the references the tests hold to io itself stay valid.
        // References to a BrokerConn of the old fake do not, and its policies, plans and onSleep
        // are gone.
        io = FakeIo();
        sink.sent.clear();
    }

    bool pass() { return conn->bPass(); }

    // Passes until pred holds or the fake clock has moved maxMs on.
    bool runUntil(const std::function<bool()>& pred, int64_t maxMs = HOUR) {
        const int64_t until = io.ms + maxMs;
        // The clock stands still in passes that have work to do, so time alone might not end this
        // loop; the pass count does. The predicate is checked before each pass, so a condition
        // that already holds costs none.
        for (int n = 0; n < 2000000 && io.ms <= until; ++n) {
            if (pred()) return true;
            // A false pass means the client has finished. The predicate gets a last look because
            // that final pass may have fulfilled it.
            if (!pass()) return pred();
        }
        return pred();
    }
    // Stops at the first pass that reaches or oversteps the time, or when the client has finished.
    // A pass that sleeps long can carry the clock well past n.
    void runFor(int64_t n) {
        const int64_t until = io.ms + n;
        while (io.ms < until && pass()) {
        }
    }
    int16_t state() const { return tca->wState.load(); }
    bool up() const { return state() == CONN_UP; }
    void connectUp() { ASSERT_TRUE(runUntil([this] { return up(); })); }

    // Returns the entry's handle, which is positive on success and is later used to ask for its
    // status. Entries with a higher prio leave first, and those with the same prio in the order
    // they were pushed.
    int16_t publish(std::string_view topic, const Bytes& payload, int16_t qos, int16_t prio = 2) {
        return tca->queue->wPushOntoQue(topic, payload, qos, 0, prio);
    }
    bool hasPacket(BrokerConn& c, uint8_t type) { return !c.packets(type).empty(); }

    template <class F>
    Lines logOf(F f) {
        // Raised only around f, so the captured lines belong to the step under test and not to the
        // passes before it.
        _lDiagLevel = DIAG_DUMP;
        Lines l = captureDiag("CONNTEST", f);
        _lDiagLevel = 0;
        return l;
    }
    // Compares whole lines, not parts of them, so an expected text must match the log line to the
    // last character.
    static bool bLogged(const Lines& l, const std::string& s) { return std::find(l.begin(), l.end(), s) != l.end(); }

    FakeIo io;
    RecordingSink sink;
    std::unique_ptr<MqttTca> tca;
    // Declared last and so destroyed first, while the control block, the sink and the fake it was
    // built on still exist.
    std::unique_ptr<Connection> conn;
    int64_t lLimitMs = 24 * HOUR;
};

// A PUBLISH as it travels either way.
Bytes pubBytes(int qos, uint16_t id, std::string_view topic, const Bytes& payload, bool dup = false) {
    // The remaining length: topic with its length field, the id if there is one, and the payload.
    // The header byte and the length bytes do not count.
    const size_t len = 2 + topic.size() + (qos ? 2 : 0) + payload.size();
    // Shifts bind tighter than the or, so QoS 1 with DUP gives 0x30 | 0x02 | 0x08 = 0x3A.
    Bytes b{static_cast<uint8_t>(0x30 | qos << 1 | (dup ? 0x08 : 0))};
    size_t l = len;
    // Seven bits a byte, the lowest first, with the top bit set while more follow. A length of
    // 3005 is 61 + 23 * 128 and becomes BD 17.
    do {
        uint8_t x = l & 0x7F;
        l >>= 7;
        if (l) x |= 0x80;
        b.push_back(x);
    } while (l);
    b.push_back(static_cast<uint8_t>(topic.size() >> 8));
    b.push_back(static_cast<uint8_t>(topic.size()));
    b.insert(b.end(), topic.begin(), topic.end());
    if (qos) {
        b.push_back(static_cast<uint8_t>(id >> 8));
        b.push_back(static_cast<uint8_t>(id));
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

const std::string A = "10.0.0.1";
const std::string B = "10.0.0.2";
const std::string C = "10.0.0.3";

// ---- connecting ----

TEST_F(ConnectionTest, ConnectCarriesVersionLoginWillAndKeepAliveTable) {
    struct Case {
        const char* sWhat;
        uint8_t fSupport;
        std::string sAccount, sPassword, sWillTopic, sWillMsg, sLargeLogin;
        int32_t lKeepAlive;
        const char* sConnect;
    };
    // The flags byte after the protocol level adds up 02 for a clean session, 04 for a will and C0
    // for user name and password, so login and will together give C6. In the second row the length
    // 1A is 26: 12 bytes of variable header, 4 of login, 5 of will topic and 5 of will message.
    // The keep-alive travels in seconds, so 90000 ms becomes 005A.
    const Case cases[] = {
        {"3.1 plain", 0, "", "", "", "", "", 10000, "10 10 0006 4D5149736470 03 02 000A 0002 6777"},
        {"3.1 will", 0, "", "", "w/t", "off", "", 10000,
         "10 1A 0006 4D5149736470 03 06 000A 0002 6777 0003 772F74 0003 6F6666"},
        {"will topic without message", 0, "", "", "w/t", "", "", 10000,
         "10 10 0006 4D5149736470 03 02 000A 0002 6777"},
        {"no login block: account unused", 0, "u", "pw", "", "", "", 10000,
         "10 10 0006 4D5149736470 03 02 000A 0002 6777"},
        {"3.1 login", 1, "u", "pw", "", "", "", 10000,
         "10 17 0006 4D5149736470 03 C2 000A 0002 6777 0001 75 0002 7077"},
        {"3.1.1 login, will, long login", 2, "u", "pw", "w/t", "off", "SN123_gw", 10000,
         "10 25 0004 4D515454 04 C6 000A 0008 534E3132335F6777 0003 772F74 0003 6F6666 0001 75 0002 7077"},
        {"keep alive 0", 0, "", "", "", "", "", 0, "10 10 0006 4D5149736470 03 02 0000 0002 6777"},
        {"keep alive 90 s", 0, "", "", "", "", "", 90000, "10 10 0006 4D5149736470 03 02 005A 0002 6777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        fresh();
        ClientSetup s;
        s.fSupport = c.fSupport;
        s.sAccount = c.sAccount;
        s.sPassword = c.sPassword;
        s.sWillTopic = c.sWillTopic;
        s.sWillMsg = c.sWillMsg;
        s.sLargeLogin = c.sLargeLogin;
        s.lKeepAlive = c.lKeepAlive;
        configure(s);
        // Waits for a whole packet, not only for the connection, because got stays empty until the
        // CONNECT has been parsed.
        ASSERT_TRUE(runUntil([this] { return !io.conns.empty() && !io.last().got.empty(); }));
        EXPECT_EQ(show(io.last().got[0].raw), show(hex(c.sConnect)));
    }
}

TEST_F(ConnectionTest, AcceptedConnackConnectsRefusedOneCloses) {
    ClientSetup s;
    s.hosts = {A, B};
    configure(s);
    const Lines l = logOf([this] { connectUp(); });
    EXPECT_TRUE(bLogged(l, "Setting ConnStat=CONNECTED"));
    EXPECT_TRUE(bLogged(l, "Normal Login=gw"));
    EXPECT_EQ(io.last().sHost, A);
    EXPECT_EQ(tca->xView().uSessions, 2);
    EXPECT_EQ(tca->xView().wHostIndex, 0);

    // Refused: closed, and the next try is the same host once the retry
    // period is over (a refusal is no reason to walk).
    fresh();
    // Set after fresh, which would have thrown it away, and before the first pass, when the
    // connection takes its copy.
    io.policies[A].uConnackRc = 5;
    configure(s);
    const Lines l2 = logOf([this] { runUntil([this] { return !io.conns.empty() && io.last().bClientClosed; }); });
    EXPECT_TRUE(bLogged(l2, "Parse error, shut down socket"));
    EXPECT_EQ(state(), CONN_DOWN);
    ASSERT_TRUE(runUntil([this] { return io.attempts.size() >= 2; }));
    EXPECT_EQ(io.attempts[1].sHost, A);
    // The new fake's clock started at 0, so the time can be compared directly with the default
    // retry period of 5000.
    EXPECT_GE(io.attempts[1].at, 5000);
}

TEST_F(ConnectionTest, ConnackTimeOutClosesAndWalksToTheNextHostTable) {
    struct Case {
        int32_t lKeepAlive;
        int64_t lWait;  // the walk delay
    };
    // The wait follows from the keep-alive. Two rows are edges: keep-alive 0 still has a finite
    // wait of 30000, and 200000 expects 65535, the top of the unsigned 16-bit range.
    const Case cases[] = {{10000, 5000}, {0, 30000}, {200000, 65535}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lKeepAlive);
        fresh();
        io.policies[A].bConnack = false;
        ClientSetup s;
        s.hosts = {A, B};
        s.lKeepAlive = c.lKeepAlive;
        configure(s);
        ASSERT_TRUE(runUntil([this] { return !io.conns.empty(); }));
        // The CONNECT is the first packet of the connection, and its time is where the wait for
        // the CONNACK is measured from.
        const int64_t sent = io.last().got.at(0).at;
        const Lines l = logOf([this] { runUntil([this] { return io.conns[0]->bClientClosed; }); });
        EXPECT_TRUE(bLogged(l, "Connection ACK Timeout! Evt=2/" + std::to_string(c.lWait)));
        EXPECT_GE(io.conns[0]->closedAt - sent, c.lWait);
        EXPECT_LE(io.conns[0]->closedAt - sent, c.lWait + SLACK);
        EXPECT_EQ(state(), CONN_DOWN);
        ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2; }));
        EXPECT_EQ(io.conns[1]->sHost, B);
        EXPECT_TRUE(runUntil([this] { return up(); }));
    }
}

TEST_F(ConnectionTest, HostsAreTriedInOrderEachWithItsOwnSocket) {
    // Both scripts hold a single entry, so a second visit to A or B would succeed. Reaching C
    // shows that the client went on down the table and did not repeat a host.
    io.plan[A] = {CONNECT_FAILED};
    io.plan[B] = {CONNECT_TIMEOUT};
    ClientSetup s;
    s.hosts = {A, B, C};
    s.delays = {0, 25000, 0};
    configure(s);
    connectUp();
    ASSERT_EQ(io.attempts.size(), 3u);
    const std::string hosts[] = {A, B, C};
    // The connect time-out is the host's own delay when it has one, and 10000 for a host whose
    // delay is 0.
    const uint32_t timeouts[] = {10000, 25000, 10000};
    std::set<int> socks;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(io.attempts[i].sHost, hosts[i]);
        EXPECT_EQ(io.attempts[i].ulTimeout, timeouts[i]);
        socks.insert(io.attempts[i].iSock);
    }
    EXPECT_EQ(socks.size(), 3u) << "a socket whose connect failed is used again";
    // Both failed sockets are closed; only the connected one is open.
    EXPECT_EQ(io.open, (std::set<int>{io.attempts[2].iSock}));
    // B's delay is its adaptor's bring-up pause; A's zero delay none.
    EXPECT_EQ(std::count(io.sleeps.begin(), io.sleeps.end(), 26000u), 1);
    // Attempt times are taken at the start, so the gap between B and C holds both B's connect
    // time-out of 25000 and the 26000 pause, 51000 in all.
    EXPECT_EQ(io.attempts[2].at - io.attempts[1].at, 25000 + 26000);
    EXPECT_EQ(tca->xView().wHostIndex, 2);
}

TEST_F(ConnectionTest, WhenNoHostConnectsTheClientWaitsAndStartsAgainAtTheFirst) {
    io.plan[A] = {CONNECT_FAILED};
    io.plan[B] = {CONNECT_FAILED};
    ClientSetup s;
    s.hosts = {A, B};
    configure(s);
    const Lines l = logOf([this] { connectUp(); });
    EXPECT_TRUE(bLogged(l, "Delaying 6 sec to ReConnection"));
    ASSERT_EQ(io.attempts.size(), 3u);
    EXPECT_EQ(io.attempts[2].sHost, A);
    // A refused connect takes no time on the fake clock, so the whole gap is the logged delay.
    EXPECT_EQ(io.attempts[2].at - io.attempts[1].at, 6000);
}

TEST_F(ConnectionTest, SocketThatCannotBeMadeIsRetriedLater) {
    io.iSocketFails = 1;
    configure({});
    const Lines l = logOf([this] { connectUp(); });
    EXPECT_TRUE(bLogged(l, "Error creating socket for 10.0.0.1:1883"));
    EXPECT_TRUE(bLogged(l, "Delaying 6 sec to ReConnection"));
}

TEST_F(ConnectionTest, OperatorWalkFromTheLastHostWrapsToTheFirst) {
    // The two failures bring the first session up on C, the last host, so that the next walk has
    // to wrap.
    io.plan[A] = {CONNECT_FAILED};
    io.plan[B] = {CONNECT_FAILED};
    ClientSetup s;
    s.hosts = {A, B, C};
    configure(s);
    connectUp();
    ASSERT_EQ(io.last().sHost, C);
    tca->fWalkHostTable = WALK_OPERATOR;
    const Lines l = logOf([this] { runUntil([this] { return io.conns.size() == 2 && up(); }); });
    EXPECT_TRUE(bLogged(l, "Delay 5000 mSec for Walk Host Table"));
    // The sleep itself is 10 ms longer than the 5000 that the log line names.
    EXPECT_NE(std::find(io.sleeps.begin(), io.sleeps.end(), 5010u), io.sleeps.end());
    EXPECT_TRUE(io.conns[0]->bClientClosed);
    ASSERT_EQ(io.attempts.size(), 4u);
    EXPECT_EQ(io.attempts[3].sHost, A);
    // The client takes the request back once it has acted on it; a flag left standing would make
    // it walk again in the new session.
    EXPECT_EQ(tca->fWalkHostTable.load(), WALK_NONE);
}

TEST_F(ConnectionTest, AttemptAfterAWalkTriesOnlyFromTheNextHostOn) {
    ClientSetup s;
    s.hosts = {A, B, C};
    configure(s);
    connectUp();
    // Scripted only now that the first session is up, so these failures are met by the attempt
    // after the walk. That attempt tries B and C, reaches the end of the table, and the next one
    // begins at A.
    io.plan[B] = {CONNECT_FAILED};
    io.plan[C] = {CONNECT_FAILED};
    tca->fWalkHostTable = WALK_OPERATOR;
    ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && up(); }));
    std::vector<std::string> after;
    for (size_t i = 1; i < io.attempts.size(); ++i) after.push_back(io.attempts[i].sHost);
    EXPECT_EQ(after, (std::vector<std::string>{B, C, A}));
}

TEST_F(ConnectionTest, WithALoginBlockFiveTriesOnOneIndexWalkOn) {
    io.down = {A, B};
    ClientSetup s;
    s.hosts = {A, B};
    s.fSupport = 1;
    s.sAccount = "u";
    configure(s);
    // The predicate is looked at between passes only, while the connect loop may go on inside one.
    // There can be more than 15 attempts, so just the first 15 are compared.
    const Lines l = logOf([this] { runUntil([this] { return io.attempts.size() >= 15; }); });
    std::vector<std::string> hosts;
    for (size_t i = 0; i < 15; ++i) hosts.push_back(io.attempts[i].sHost);
    // Up to the twelfth attempt the rounds start at A. The thirteenth is B directly after B: a
    // round that starts past index 0. The round after it begins at A again.
    EXPECT_EQ(hosts, (std::vector<std::string>{A, B, A, B, A, B, A, B, A, B, A, B, B, A, B}));
    EXPECT_TRUE(bLogged(l, "...NEW... Walk table past Ndx=0"));
}

TEST_F(ConnectionTest, HostNameTableResolvesEachWalkIntoRecordZero) {
    io.names["one.example"] = "192.168.1.1";
    io.names["three.example"] = "192.168.1.3";
    ClientSetup s;
    s.hosts = {A, B};
    s.fSupport = 2;
    s.sAccount = "u";
    // The blanks inside two of the names are there on purpose: the resolver must be asked for
    // "one.example" and "three.example" without them.
    s.urls = {" one.example", "nowhere", "three. example"};
    configure(s);
    connectUp();  // the first connect walks: the first name
    EXPECT_EQ(io.resolved, (std::vector<std::string>{"one.example"}));
    EXPECT_EQ(io.last().sHost, "192.168.1.1");
    EXPECT_EQ(sAddr(tca->xView().abAddress), "192.168.1.1");

    // Asks for one walk and returns the host of the session that follows. It uses EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    auto walk = [this] {
        const size_t n = io.conns.size();
        tca->fWalkHostTable = WALK_OPERATOR;
        EXPECT_TRUE(runUntil([this, n] { return io.conns.size() == n + 1 && up(); }));
        return io.last().sHost;
    };
    // A name that does not resolve leaves record 0 as it was, and the next
    // walk goes on to the next name.
    Lines l;
    std::string host;
    l = logOf([&] { host = walk(); });
    EXPECT_EQ(host, "192.168.1.1");
    EXPECT_TRUE(bLogged(l, "ERROR: could not find nowhere : No such file or directory"));
    l = logOf([&] { host = walk(); });
    EXPECT_EQ(host, "192.168.1.3");
    // The log counts names from 1, so the third entry appears as URL[3].
    EXPECT_TRUE(bLogged(l, "URL[3] <three.example> as 192.168.1.3"));
    EXPECT_EQ(walk(), "192.168.1.1");  // round again
    EXPECT_EQ(io.resolved, (std::vector<std::string>{"one.example", "nowhere", "three.example", "one.example"}));
}

// ---- keep-alive and receive time-out ----

TEST_F(ConnectionTest, PersistentSessionPingsEveryKeepAlive) {
    configure({});
    connectUp();
    const int64_t t0 = io.last().got[0].at;
    // Time for pings at about 10, 20 and 30 s, with the fourth still 5 s away, so the expected
    // count does not depend on a late pass.
    runFor(35000);
    const std::vector<Pkt> pings = io.last().packets(MQTT_PINGREQ);
    ASSERT_EQ(pings.size(), 3u);
    for (size_t k = 0; k < pings.size(); ++k) {
        EXPECT_EQ(show(pings[k].raw), "C0 00 ");
        const int64_t due = static_cast<int64_t>(k + 1) * 10000;
        EXPECT_GE(pings[k].at - t0, due);
        // Each ping may go out a little late and the next interval starts from there, so the
        // allowance grows with every ping.
        EXPECT_LE(pings[k].at - t0, due + SLACK * static_cast<int64_t>(k + 1));
    }
    EXPECT_TRUE(up());
    EXPECT_FALSE(io.last().bClientClosed);
}

TEST_F(ConnectionTest, UnansweredPingClosesAfterTheReceiveTimeOut) {
    io.policies[A].bPingresp = false;
    configure({});
    connectUp();
    const Lines l = logOf([this] { runUntil([this] { return io.conns[0]->bClientClosed; }); });
    const std::vector<Pkt> pings = io.conns[0]->packets(MQTT_PINGREQ);
    ASSERT_FALSE(pings.empty());
    // The time runs from the unanswered PINGREQ. For a keep-alive of 10000 the receive time-out is
    // 12500.
    EXPECT_GE(io.conns[0]->closedAt - pings[0].at, 12500);
    EXPECT_LE(io.conns[0]->closedAt - pings[0].at, 12500 + SLACK);
    EXPECT_TRUE(bLogged(l, "Rx Timeout 12500 msec"));
    EXPECT_EQ(state(), CONN_DOWN);
    // And it connects again.
    EXPECT_TRUE(runUntil([this] { return io.conns.size() == 2 && up(); }));
}

TEST_F(ConnectionTest, KeepAliveZeroNeverPingsNorTimesOut) {
    // A silent broker makes the test sharper: if a ping did go out, its missing answer could end
    // the session as well.
    io.policies[A].bPingresp = false;
    ClientSetup s;
    s.lKeepAlive = 0;
    configure(s);
    connectUp();
    runFor(10 * 60 * 1000);
    EXPECT_TRUE(io.last().packets(MQTT_PINGREQ).empty());
    EXPECT_TRUE(up());
    EXPECT_EQ(io.conns.size(), 1u);
    EXPECT_FALSE(io.last().bClientClosed);
}

// A broker that answers everything late, but each answer within the receive
// time-out of its request, keeps its one session for many keep-alives while
// pings, QoS 0 and QoS 1 publishes, a subscribe and an unsubscribe go on.
TEST_F(ConnectionTest, BrokerAnsweringWithinTheReceiveTimeOutKeepsItsOneSessionTable) {
    struct Case {
        int32_t lKeepAlive;
        uint32_t ulDelay;  // of every answer but CONNACK; SUBACK within the subscribe time-out
        bool bPublish;
    };
    const Case cases[] = {
        {1000, 0, true},    {1000, 1200, true},  {1000, 1200, false}, {4000, 0, true},
        {4000, 3000, true}, {4000, 4900, false}, {4000, 4900, true},  {30000, 29000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lKeepAlive) + " ms keep-alive, answers " + std::to_string(c.ulDelay) +
                     " ms late" + (c.bPublish ? ", publishing" : ""));
        fresh();
        io.policies[A].ulAnswerDelay = c.ulDelay;
        ClientSetup s;
        s.lKeepAlive = c.lKeepAlive;
        s.lRetry = 120000;  // nothing sent again while its answer is on the way
        configure(s);
        connectUp();
        const int64_t t0 = io.ms;
        const int64_t ka = c.lKeepAlive;
        // The two kinds of publish start 150 ms apart and have different periods, so they meet the
        // pings and the late answers at changing moments.
        int64_t nextQos0 = t0, nextQos1 = t0 + 150;
        int iQos1 = 0;
        bool bSubscribed = false, bUnsubscribed = false;
        while (io.ms < t0 + 12 * ka) {
            if (c.bPublish && io.ms >= nextQos0) {
                publish("t/q0", {0x00}, 0);
                nextQos0 += ka / 4;
            }
            // With late answers several QoS 1 entries are waiting at once. New ones are pushed
            // only while the queue is less than half full, so a full queue does not disturb the
            // run.
            if (c.bPublish && io.ms >= nextQos1 && tca->queue->wCheckQue() < QUEUE_ENTRIES / 2) {
                if (publish("t/q1", {0x01}, 1) > 0) ++iQos1;
                nextQos1 += ka / 3;
            }
            // Four keep-alives lie between subscribe and unsubscribe, so the SUBACK has long
            // arrived even in the rows with the latest answers.
            if (!bSubscribed && io.ms >= t0 + 3 * ka) {
                bSubscribed = true;
                ASSERT_EQ(tca->subs.wAddSubscription(42, "cmd/#"), 0);
            }
            if (!bUnsubscribed && io.ms >= t0 + 7 * ka) {
                bUnsubscribed = true;
                ASSERT_EQ(tca->subs.wRemoveSubscription(0), 0);
            }
            ASSERT_TRUE(pass());
        }
        EXPECT_EQ(io.conns.size(), 1u);
        EXPECT_FALSE(io.last().bClientClosed);
        EXPECT_TRUE(up());
        const BrokerConn& b = io.last();
        EXPECT_EQ(b.packets(MQTT_SUBSCRIBE).size(), 1u);
        EXPECT_EQ(b.packets(MQTT_UNSUBSCRIBE).size(), 1u);
        EXPECT_TRUE(b.packets(MQTT_DISCONNECT).empty());
        if (c.bPublish) {
            // Three pushes per keep-alive over twelve keep-alives make about 36; 20 leaves room
            // for pushes held back by the queue limit.
            EXPECT_GE(iQos1, 20);
            size_t uDup = 0;
            // A DUP would mean that a publish was sent again although its answer was on the way.
            for (const Pkt& q : b.packets(MQTT_PUBLISH)) uDup += q.dup();
            EXPECT_EQ(uDup, 0u);
        } else {
            // Without other traffic there is about one ping per keep-alive, so twelve keep-alives
            // give at least ten even when passes run late.
            EXPECT_GE(b.packets(MQTT_PINGREQ).size(), 10u);
        }
    }
}

// A close the client decides on ends an accepted session with DISCONNECT
// (the broker then keeps the will to itself); before CONNACK there is no
// session to end.
TEST_F(ConnectionTest, SessionTheClientGivesUpOnEndsWithDisconnectTable) {
    enum class Why { OperatorWalk, ReceiveTimeOut, WalkBeforeConnack, ConnackTimeOut };
    struct Case {
        const char* sWhat;
        Why eWhy;
        bool bDisconnect;
        const char* sLogged;
    };
    const Case cases[] = {
        {"operator walk", Why::OperatorWalk, true, "Delay 5000 mSec for Walk Host Table"},
        {"receive time-out", Why::ReceiveTimeOut, true, "Connection dead - disconnecting"},
        {"walk before CONNACK", Why::WalkBeforeConnack, false, "Delay 5000 mSec for Walk Host Table"},
        {"CONNACK time-out", Why::ConnackTimeOut, false, "Connection ACK Timeout! Evt=2/5000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        fresh();
        // Splits the four causes by whether the session was accepted before it ended, which is
        // exactly what decides on the DISCONNECT.
        const bool bConnack = c.eWhy == Why::OperatorWalk || c.eWhy == Why::ReceiveTimeOut;
        io.policies[A].bConnack = bConnack;
        io.policies[A].bPingresp = c.eWhy != Why::ReceiveTimeOut;
        configure({});
        if (bConnack)
            connectUp();
        else
            ASSERT_TRUE(runUntil([this] { return !io.conns.empty(); }));
        if (c.eWhy == Why::OperatorWalk || c.eWhy == Why::WalkBeforeConnack) tca->fWalkHostTable = WALK_OPERATOR;
        const Lines l = logOf([this] { runUntil([this] { return io.conns[0]->bClientClosed; }, 60000); });
        BrokerConn& b = *io.conns[0];
        ASSERT_TRUE(b.bClientClosed);
        EXPECT_TRUE(bLogged(l, c.sLogged));
        // Checks the last packet and, below, the count: a DISCONNECT sent twice or followed by
        // something else fails as well.
        EXPECT_EQ(b.got.back().type() == MQTT_DISCONNECT, c.bDisconnect) << show(b.got.back().raw);
        EXPECT_EQ(b.packets(MQTT_DISCONNECT).size(), c.bDisconnect ? 1u : 0u);
    }
}

// ---- on-demand sessions ----

TEST_F(ConnectionTest, OnDemandSessionConnectsForQueuedEntriesAndClosesWhenIdleTable) {
    struct Case {
        int32_t lKeepAlive;
        int64_t lIdle;
        int64_t lBrokerPacketAt;  // a packet from the broker this long after CONNECT; -1 none
    };
    // In the second row a broker packet arrives at 6000 and restarts the idle time, so the close
    // is expected at 6000 + 10000 = 16000. Keep-alive 0 has no time of its own to use and closes
    // after 30000.
    const Case cases[] = {{10000, 10000, -1}, {10000, 16000, 6000}, {0, 30000, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lKeepAlive);
        fresh();
        ClientSetup s;
        s.wSessionType = 1;
        s.lKeepAlive = c.lKeepAlive;
        configure(s);
        runFor(60000);
        EXPECT_TRUE(io.attempts.empty()) << "connected with an empty queue";

        ASSERT_GT(publish("t/x", bytesOf("1"), 0), 0);
        ASSERT_TRUE(runUntil([this] { return !io.conns.empty(); }));
        BrokerConn& b = io.last();
        const int64_t t0 = b.got[0].at;
        // An unasked PINGRESP serves as plain incoming traffic, since it calls for no answer that
        // would change the list of packets below.
        if (c.lBrokerPacketAt >= 0) b.vSend({0xD0, 0x00}, t0 + c.lBrokerPacketAt);
        const Lines l = logOf([&] { runUntil([&] { return b.bClientClosed; }); });
        EXPECT_TRUE(bLogged(l, "Disconnection of NON-PERSIST session"));
        // The full list also proves that an idle on-demand session sends no PINGREQ before it
        // closes.
        EXPECT_EQ(b.types(), (std::vector<uint8_t>{MQTT_CONNECT, MQTT_PUBLISH, MQTT_DISCONNECT}));
        EXPECT_GE(b.closedAt - t0, c.lIdle);
        EXPECT_LE(b.closedAt - t0, c.lIdle + SLACK);
        EXPECT_EQ(state(), CONN_DOWN);

        runFor(60000);
        EXPECT_EQ(io.conns.size(), 1u) << "connected again with an empty queue";
        publish("t/x", bytesOf("2"), 0);
        EXPECT_TRUE(runUntil([this] { return io.conns.size() == 2 && hasPacket(io.last(), MQTT_PUBLISH); }));
    }
}

// ---- subscriptions ----

TEST_F(ConnectionTest, SubscriptionsGoOutWhenConnectedWithoutALeadingSlashTable) {
    struct Case {
        const char* sFilter;
        const char* sSubscribe;
    };
    // A leading slash is dropped unless the filter consists of nothing else. The length 0B is 11:
    // 2 for the id, 2 for the filter length, 6 for "site/a" and 1 for the requested QoS.
    const Case cases[] = {
        {"/site/a", "82 0B 0001 0006 736974652F61 01"},
        {"site/a", "82 0B 0001 0006 736974652F61 01"},
        {"/", "82 06 0001 0001 2F 01"},
        {"#", "82 06 0001 0001 23 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sFilter);
        fresh();
        configure({});
        ASSERT_EQ(tca->subs.wAddSubscription(42, c.sFilter), 0);
        connectUp();
        // The slot reaches this state only through the SUBACK, so waiting for it covers the full
        // exchange and not just the send.
        ASSERT_TRUE(runUntil([this] { return tca->subs.xSlot(0).bState == SUB_SUBSCRIBED; }, 10000));
        const std::vector<Pkt> subs = io.last().packets(MQTT_SUBSCRIBE);
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(show(subs[0].raw), show(hex(c.sSubscribe)));
    }
}

TEST_F(ConnectionTest, UnsubscribeReleasesTheSlotAndReconnectsSubscribeAgain) {
    configure({});
    // The return value is the number of the slot taken, 0 for the first filter and 1 for the
    // second; the calls below use those numbers.
    ASSERT_EQ(tca->subs.wAddSubscription(42, "/site/a"), 0);
    ASSERT_EQ(tca->subs.wAddSubscription(43, "b/#"), 1);
    connectUp();
    ASSERT_TRUE(runUntil([this] { return tca->subs.xSlot(1).bState == SUB_SUBSCRIBED; }, 10000));
    EXPECT_EQ(tca->subs.xSlot(0).bState, SUB_SUBSCRIBED);

    ASSERT_EQ(tca->subs.wRemoveSubscription(0), 0);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_UNSUBSCRIBE); }, 10000));
    // The id is 3 because the two subscribes used 1 and 2. The filter must go out in the form in
    // which it was subscribed, without the leading slash.
    EXPECT_EQ(show(io.last().packets(MQTT_UNSUBSCRIBE)[0].raw), show(hex("A2 0A 0003 0006 736974652F61")));
    const SubscriptionSlot s0 = tca->subs.xSlot(0);
    // The slot is free as soon as the UNSUBSCRIBE has gone out, its filter and mailbox cleared
    // with it, so the next session finds nothing there to subscribe.
    EXPECT_EQ(s0.bState, SUB_FREE);
    EXPECT_TRUE(s0.sFilter.empty());
    EXPECT_EQ(s0.lMailbox, -1);

    // The broker goes: the new session subscribes what is left.
    io.last().bPeerClosed = true;
    ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && up(); }));
    ASSERT_TRUE(runUntil([this] { return tca->subs.xSlot(1).bState == SUB_SUBSCRIBED; }, 10000));
    const std::vector<Pkt> again = io.last().packets(MQTT_SUBSCRIBE);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].filter(), "b/#");
    EXPECT_TRUE(io.last().packets(MQTT_UNSUBSCRIBE).empty());
}

TEST_F(ConnectionTest, SubscribeWithoutSubackIsSentAgainAfterItsTimeOut) {
    io.policies[A].bSuback = false;
    ClientSetup s;
    // Longer than the subscribe time-out of 30 s, so neither a ping nor a receive time-out falls
    // into the interval being measured.
    s.lKeepAlive = 60000;
    configure(s);
    tca->subs.wAddSubscription(42, "a/b");
    connectUp();
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_SUBSCRIBE); }, 1000));
    const Lines l = logOf([this] { runUntil([this] { return io.last().packets(MQTT_SUBSCRIBE).size() == 2; }, 40000); });
    const std::vector<Pkt> subs = io.last().packets(MQTT_SUBSCRIBE);
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_GE(subs[1].at - subs[0].at, 30000);
    EXPECT_LE(subs[1].at - subs[0].at, 30000 + SLACK);
    // The repeat takes a new id, which is how the client can tell a late SUBACK of the first
    // request from the answer to the second.
    EXPECT_NE(subs[1].id(), subs[0].id());
    EXPECT_TRUE(bLogged(l, "Timed out on subscribe: MSGID " + std::to_string(subs[0].id())));
    // The SUBACK of the first no longer counts; that of the second does.
    io.last().vSend(Bytes{0x90, 0x03, 0x00, static_cast<uint8_t>(subs[0].id()), 0x01}, io.ms);
    runFor(200);
    EXPECT_EQ(tca->subs.xSlot(0).bState, SUB_SENT);
    io.last().vSend(Bytes{0x90, 0x03, 0x00, static_cast<uint8_t>(subs[1].id()), 0x01}, io.ms);
    runFor(200);
    EXPECT_EQ(tca->subs.xSlot(0).bState, SUB_SUBSCRIBED);
}

// ---- publishes ----

TEST_F(ConnectionTest, QosZeroGoesOutOnceAndLeavesTheQueue) {
    configure({});
    connectUp();
    const int16_t h = publish("t/x", bytesOf("hi"), 0);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    EXPECT_EQ(show(io.last().packets(MQTT_PUBLISH)[0].raw), show(hex("30 07 0003 742F78 6869")));
    EXPECT_EQ(tca->queue->wCheckQue(), 0);
    // -1 means that the handle no longer belongs to an entry: a QoS 0 publish is finished once it
    // has been sent.
    EXPECT_EQ(tca->queue->wStatusByHandle(h), -1);
    // Four retry periods, in which a publish wrongly kept for repeating would have shown up.
    runFor(20000);
    EXPECT_EQ(io.last().packets(MQTT_PUBLISH).size(), 1u);
}

TEST_F(ConnectionTest, QosOneIsSentAgainWithItsIdAndDupUntilPuback) {
    io.policies[A].bPuback = false;
    configure({});
    connectUp();
    const int16_t h = publish("t/x", bytesOf("hi"), 1);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    // Status 1 is an entry that was sent and waits for its acknowledgement; one not sent yet has
    // status 2.
    EXPECT_EQ(tca->queue->wStatusByHandle(h), 1);
    ASSERT_TRUE(runUntil([this] { return io.last().packets(MQTT_PUBLISH).size() == 2; }, 6000));
    const std::vector<Pkt> p = io.last().packets(MQTT_PUBLISH);
    EXPECT_EQ(show(p[0].raw), show(hex("32 09 0003 742F78 0001 6869")));
    // Compared with the first send only the DUP bit differs, 32 becoming 3A. The id must stay 1,
    // or the PUBACK would not match and the broker would see a new message.
    EXPECT_EQ(show(p[1].raw), show(hex("3A 09 0003 742F78 0001 6869")));
    EXPECT_GE(p[1].at - p[0].at, 5000);
    io.last().vSend(ack(0x40, 1), io.ms);
    runFor(20000);
    EXPECT_EQ(tca->queue->wCheckQue(), 0);
    EXPECT_EQ(io.last().packets(MQTT_PUBLISH).size(), 2u);
}

TEST_F(ConnectionTest, QosTwoAfterPubrecSendsOnlyPubrelUntilPubcomp) {
    // Both automatic answers are off, so the test hands in each acknowledgement itself and can
    // stop between the steps of the flow.
    io.policies[A].bPubrec = false;
    io.policies[A].bPubcomp = false;
    configure({});
    connectUp();
    publish("t/x", bytesOf("hi"), 2);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    BrokerConn& b = io.last();
    EXPECT_EQ(show(b.packets(MQTT_PUBLISH)[0].raw), show(hex("34 09 0003 742F78 0001 6869")));

    // A PUBACK, or an ack of another id, is no answer to a QoS 2 publish.
    b.vSend(ack(0x40, 1), io.ms);
    b.vSend(ack(0x70, 1), io.ms);
    b.vSend(ack(0x40, 9), io.ms);
    runFor(500);
    // None of the three stray acknowledgements moved the entry: it still waits for its PUBREC.
    EXPECT_EQ(tca->queue->xEntry(0).wState, ENTRY_AWAIT_PUBREC);

    b.vSend(ack(0x50, 1), io.ms);
    ASSERT_TRUE(runUntil([&] { return hasPacket(b, MQTT_PUBREL); }, 1000));
    // PUBREL is type 6 with the fixed flag bits 0010, hence 62 and not 60.
    EXPECT_EQ(show(b.packets(MQTT_PUBREL)[0].raw), "62 02 00 01 ");
    EXPECT_EQ(tca->queue->xEntry(0).wState, ENTRY_AWAIT_PUBCOMP);
    // Unanswered: after the retry period the PUBREL alone goes again.
    ASSERT_TRUE(runUntil([&] { return b.packets(MQTT_PUBREL).size() == 2; }, 6000));
    // After the PUBREC the broker owns the message; sending the PUBLISH again would risk a second
    // delivery, so the count stays at one.
    EXPECT_EQ(b.packets(MQTT_PUBLISH).size(), 1u);
    EXPECT_EQ(show(b.packets(MQTT_PUBREL)[1].raw), "62 02 00 01 ");
    // A late PUBACK for the same id deletes nothing; the PUBCOMP does.
    b.vSend(ack(0x40, 1), io.ms);
    runFor(200);
    EXPECT_EQ(tca->queue->wCheckQue(), 1);
    b.vSend(ack(0x70, 1), io.ms);
    runFor(200);
    EXPECT_EQ(tca->queue->wCheckQue(), 0);
}

TEST_F(ConnectionTest, InFlightPublishesGoAgainAtOnceInTheNextSession) {
    io.policies[A].bPuback = false;
    ClientSetup s;
    // Well above the time a reconnect takes here, so a repeat right after the CONNACK can be told
    // from one at the retry time.
    s.lRetry = 20000;
    configure(s);
    connectUp();
    runFor(10000);
    publish("t/1", bytesOf("hi"), 1);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    const int64_t sent = io.last().packets(MQTT_PUBLISH)[0].at;
    // The next send fails: the session ends well before the retry time.
    io.uFailType = MQTT_PUBLISH;
    io.iFailCount = 1;
    // The publish whose send is made to fail. "t/1" is not due again yet, so the failure hits this
    // entry and "t/1" stays in flight.
    publish("t/0", bytesOf("x"), 0);
    ASSERT_TRUE(runUntil([this] { return io.conns[0]->bClientClosed; }, 1000));
    // Takes effect with the next connection, because the current one holds its own copy of the
    // policy.
    io.policies[A].bPuback = true;
    ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && hasPacket(io.last(), MQTT_PUBLISH); }, 60000));
    const Pkt p = io.last().packets(MQTT_PUBLISH)[0];
    EXPECT_EQ(p.topic(), "t/1");
    EXPECT_TRUE(p.dup());
    EXPECT_EQ(p.pubId(), 1);
    EXPECT_LE(p.at - io.last().got[0].at, SLACK);  // right after CONNACK...
    EXPECT_LT(p.at, sent + 20000);                  // ...not at its retry time
    runFor(200);
    EXPECT_EQ(tca->queue->wCheckQue(), 0);
}

// One queue entry a pass, each its own send counted as one packet sent, in
// the queue's order: QoS 0 entries go, QoS 1 entries wait for their PUBACK.
TEST_F(ConnectionTest, QueuedPublishesLeaveOneAPassInQueueOrder) {
    io.policies[A].bPuback = false;
    configure({});
    connectUp();
    // CONNECT has already been counted, so the checks below use the difference from here.
    const uint32_t ulSent = conn->codec()._xPubStats.ulSentPackets;
    publish("t/a", bytesOf("1"), 0, 0);
    const int16_t hb = publish("t/b", bytesOf("2"), 1, 2);
    publish("t/c", bytesOf("3"), 0, 2);
    // The expected order is b, c, a: the two entries with prio 2 go first in the order they were
    // pushed, and "t/a" with prio 0 goes last although it was queued first.
    const Bytes want[] = {hex("32 08 0003 742F62 0001 32"), hex("30 06 0003 742F63 33"),
                          hex("30 06 0003 742F61 31")};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const size_t uFrom = io.events.size();
        ASSERT_TRUE(pass());
        const std::vector<std::string> events(io.events.begin() + static_cast<long>(uFrom), io.events.end());
        // Exactly one event a pass: one send holding the whole packet, and no sleep while the
        // queue still has something to send.
        EXPECT_EQ(events, (std::vector<std::string>{"send " + std::to_string(want[k].size())}));
        ASSERT_EQ(io.last().packets(MQTT_PUBLISH).size(), k + 1);
        EXPECT_EQ(show(io.last().packets(MQTT_PUBLISH)[k].raw), show(want[k]));
        EXPECT_EQ(conn->codec()._xPubStats.ulSentPackets - ulSent, k + 1);
    }
    EXPECT_EQ(tca->queue->wCheckQue(), 1);
    EXPECT_EQ(tca->queue->wStatusByHandle(hb), 1);
    EXPECT_EQ(conn->codec()._xPubStats.ulPubQos0, 2u);
}

// Large packets go one a send and the passes between them do not pause:
// the chunk pacing only parts one packet.
TEST_F(ConnectionTest, LargePublishesGoOneASendWithoutAPauseBetween) {
    configure({});
    connectUp();
    // With topic and headers this makes a packet of 3008 bytes, which is less than one chunk, so a
    // single send must take it.
    const Bytes big(3000, 0x55);
    publish("t/1", big, 0);
    publish("t/2", big, 0);
    const size_t uFrom = io.events.size();
    ASSERT_TRUE(runUntil([this] { return io.last().packets(MQTT_PUBLISH).size() == 2; }, 1000));
    const std::vector<std::string> events(io.events.begin() + static_cast<long>(uFrom), io.events.end());
    const std::string one = "send " + std::to_string(pubBytes(0, 0, "t/1", big).size());
    EXPECT_EQ(events, (std::vector<std::string>{one, one}));
    EXPECT_EQ(io.last().packets(MQTT_PUBLISH)[1].topic(), "t/2");
    EXPECT_EQ(tca->queue->wCheckQue(), 0);
}

// PUBACKs that arrive in one segment are taken one a pass, in order, the
// next pass starting at once; the later ones come from the receive buffer
// without another read.
TEST_F(ConnectionTest, AcknowledgementsOfOneReadAreTakenOneAPass) {
    io.policies[A].bPuback = false;
    configure({});
    connectUp();
    int16_t h[4];
    for (int16_t& x : h) x = publish("t/x", bytesOf("hi"), 1);
    ASSERT_TRUE(runUntil([this] { return io.last().packets(MQTT_PUBLISH).size() == 4; }, 1000));
    ASSERT_EQ(tca->queue->wCheckQue(), 4);
    // The four PUBACKs go into one block of 16 bytes, so that a single iRecv can return them
    // together.
    Bytes acks;
    for (uint16_t id = 1; id <= 4; ++id) {
        const Bytes a = ack(0x40, id);
        acks.insert(acks.end(), a.begin(), a.end());
    }
    io.last().vSend(acks, io.ms);
    const uint32_t ulRecv = conn->codec()._xPubStats.ulRecvPackets;
    const int iReads = io.iReads;
    const int64_t at = io.ms;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(pass());
        EXPECT_EQ(tca->queue->wCheckQue(), 3 - k);
        EXPECT_EQ(tca->queue->wStatusByHandle(h[k]), -1);
        // The next entry must still be waiting: a pass that took two acknowledgements at once
        // would fail here.
        if (k < 3) {
            EXPECT_EQ(tca->queue->wStatusByHandle(h[k + 1]), 1);
        }
        EXPECT_EQ(conn->codec()._xPubStats.ulRecvPackets - ulRecv, static_cast<uint32_t>(k + 1));
    }
    // The fake clock has not moved, so none of the four passes slept while acknowledgements were
    // left in the buffer.
    EXPECT_EQ(io.ms, at);
    EXPECT_EQ(io.iReads - iReads, 1);
    runFor(20000);
    EXPECT_EQ(io.last().packets(MQTT_PUBLISH).size(), 4u);
}

// A packet that lies across the end of one 4 KiB read is put together from
// the next: the header, the length byte or the body may be cut there.
TEST_F(ConnectionTest, PacketAcrossTheEndOfOneReadTable) {
    struct Row {
        const char* sName;
        size_t uAckAt;  // where the first PUBACK starts in the broker's segment
    };
    // The offset decides what the first read still holds of the PUBACK 40 02 00 01: at three bytes
    // before the end it gets 40 02 00, at one byte before the end only 40, and at the end nothing.
    const Row rows[] = {
        {"body cut", RECV_BUFFER - 3},
        {"length cut", RECV_BUFFER - 1},
        {"at the next read", RECV_BUFFER},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        fresh();
        io.policies[A].bPuback = false;
        configure({});
        connectUp();
        for (int i = 0; i < 3; ++i) publish("t/x", bytesOf("hi"), 1);
        ASSERT_TRUE(runUntil([this] { return io.last().packets(MQTT_PUBLISH).size() == 3; }, 1000));
        // A QoS 0 PUBLISH on topic "t" fills the segment up to the PUBACKs.
        const size_t uPayload = r.uAckAt - 6;
        // The two-byte length is written out by hand. For the first row with a buffer of 4096 the
        // PUBACKs start at 4093, the payload is 4087 and the remaining length 4090 = 122 + 31 *
        // 128, thus FA 1F. The six bytes that are not payload are the header, two length bytes,
        // the topic length and "t".
        Bytes seg = {0x30, static_cast<uint8_t>(((uPayload + 3) & 0x7F) | 0x80),
                     static_cast<uint8_t>((uPayload + 3) >> 7), 0x00, 0x01, 't'};
        seg.insert(seg.end(), uPayload, 0x41);
        for (uint16_t id = 1; id <= 3; ++id) {
            const Bytes a = ack(0x40, id);
            seg.insert(seg.end(), a.begin(), a.end());
        }
        ASSERT_EQ(seg.size(), r.uAckAt + 12);
        io.last().vSend(seg, io.ms);
        ASSERT_TRUE(pass());  // the PUBLISH
        EXPECT_EQ(tca->queue->wCheckQue(), 3);
        for (int k = 0; k < 3; ++k) {
            ASSERT_TRUE(pass());
            EXPECT_EQ(tca->queue->wCheckQue(), 2 - k);
        }
        EXPECT_TRUE(up());
    }
}

TEST_F(ConnectionTest, PacketIdStillInFlightIsSkippedWhenTheCountComesRound) {
    io.policies[A].noAck = {1};
    ClientSetup s;
    s.lKeepAlive = 0;
    // A retry period of a day keeps the unanswered first publish from being sent again, and
    // keep-alive 0 keeps pings away, so every PUBLISH counted below is one that was pushed.
    s.lRetry = 24 * 3600 * 1000;
    configure(s);
    connectUp();
    publish("t", bytesOf("first"), 1);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    // Ids 2 to 32001, each acknowledged at once.
    for (int k = 2; k <= 32001; ++k) {
        publish("t", bytesOf("x"), 1);
        pass();
        // One pass sends the publish and takes its PUBACK, which leaves just the first entry.
        // Without that the queue would fill up long before the ids come round.
        ASSERT_EQ(tca->queue->wCheckQue(), 1) << k;
    }
    publish("t", bytesOf("x"), 1);
    pass();
    const std::vector<Pkt> p = io.last().packets(MQTT_PUBLISH);
    // The first publish, 32000 with ids 2 to 32001, and one more. From the second on, p[k] has the
    // id k + 1, so p[32000] has 32001. After it the count starts again at 1, which is still in
    // flight, so p[32001] gets 2.
    ASSERT_EQ(p.size(), 32002u);
    EXPECT_EQ(p[32000].pubId(), 32001);
    EXPECT_EQ(p[32001].pubId(), 2) << "the id of a publish in flight was taken again";
    EXPECT_EQ(tca->queue->xEntry(0).uMsgID, 1);
}

// ---- received publishes ----

TEST_F(ConnectionTest, ReceivedPublishIsDeliveredAndAcknowledgedTable) {
    struct Case {
        const char* sWhat;
        Bytes in;
        bool bDelivered;
        const char* sReply;  // the client's answer; "" none
        int iFailAlloc;
        bool bStaysUp;
    };
    // The acknowledgement follows the outcome. A publish that matches no filter is still
    // acknowledged, since a repeat would change nothing; a failed delivery is not, which leaves
    // the broker free to send it again. An empty topic, or a topic length of 9 with only two bytes
    // behind it, ends the connection.
    const Case cases[] = {
        {"QoS 0", pubBytes(0, 0, "a/b", bytesOf("hi")), true, "", 0, true},
        {"QoS 1", pubBytes(1, 7, "a/b", bytesOf("hi")), true, "40 02 0007", 0, true},
        {"QoS 2 answered like QoS 1", pubBytes(2, 8, "a/b", bytesOf("hi")), true, "40 02 0008", 0, true},
        {"matches nothing", pubBytes(1, 9, "z", bytesOf("hi")), false, "40 02 0009", 0, true},
        {"delivery fails", pubBytes(1, 10, "a/b", bytesOf("hi")), false, "", 1, true},
        {"empty topic", pubBytes(1, 11, "", bytesOf("hi")), false, "", 0, false},
        {"body shorter than its topic", hex("32 04 0009 6162"), false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        fresh();
        configure({});
        tca->subs.wAddSubscription(42, "a/#");
        connectUp();
        ASSERT_TRUE(runUntil([this] { return tca->subs.xSlot(0).bState == SUB_SUBSCRIBED; }, 1000));
        BrokerConn& b = io.last();
        // Leaves out the CONNECT and SUBSCRIBE that came before, so reply holds only what the
        // client sent after the incoming publish.
        const size_t before = b.got.size();
        b.vSend(c.in, io.ms);
        // Armed for the one pass that reads the publish. The fake and the containers use the
        // throwing new and are not affected.
        g_iFailNothrowNew = c.iFailAlloc;
        pass();
        g_iFailNothrowNew = 0;
        runFor(200);
        if (c.bDelivered) {
            ASSERT_EQ(sink.sent.size(), 1u);
            EXPECT_EQ(sink.sent[0].iQid, 42);
            EXPECT_EQ(sink.sent[0].sTopic, "a/b");
            EXPECT_EQ(sink.sent[0].payload, bytesOf("hi"));
        } else {
            EXPECT_TRUE(sink.sent.empty());
        }
        std::string reply;
        // Everything sent is joined, so an extra packet fails too. In the rows that close the
        // connection the empty reply means that no DISCONNECT went out either.
        for (size_t i = before; i < b.got.size(); ++i) reply += show(b.got[i].raw);
        EXPECT_EQ(reply, show(hex(c.sReply)));
        EXPECT_EQ(up(), c.bStaysUp);
        EXPECT_EQ(b.bClientClosed, !c.bStaysUp);
    }
}

// ---- sending ----

TEST_F(ConnectionTest, LargePublishLeavesInChunksWithThePacingPauseTable) {
    struct Case {
        int32_t lKeepAlive;
        uint32_t ulPause;
    };
    // In these rows the pause is ten times the last three digits of the keep-alive: 5 gives 50 and
    // 999 gives 9990. When those digits are 0 it is 33.
    const Case cases[] = {{60000, 33}, {60005, 50}, {60999, 9990}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lKeepAlive);
        fresh();
        ClientSetup s;
        s.lKeepAlive = c.lKeepAlive;
        configure(s);
        connectUp();
        Bytes payload(60000);
        // The pattern repeats every 256 bytes, and a chunk of 4095 is not a multiple of that, so a
        // chunk lost, repeated or out of place changes the payload seen by the broker.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
        publish("big", payload, 0);
        // Drops the sends and sleeps of connecting, so the list starts with the first chunk.
        io.events.clear();
        ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
        // 1 + 3 + 60005 bytes: 14 chunks of 4095, then 2679.
        std::vector<std::string> want;
        for (int k = 0; k < 14; ++k) {
            want.push_back("send 4095");
            want.push_back("sleep " + std::to_string(c.ulPause));
        }
        // 14 * 4095 = 57330, and 60009 - 57330 = 2679. No pause is expected after the last chunk,
        // because the packet is complete.
        want.push_back("send 2679");
        // Cut to the expected length, since passes after the publish may already have added their
        // own sleeps.
        std::vector<std::string> got(io.events.begin(), io.events.begin() + static_cast<long>(std::min(io.events.size(), want.size())));
        EXPECT_EQ(got, want);
        const Pkt p = io.last().packets(MQTT_PUBLISH)[0];
        EXPECT_EQ(p.topic(), "big");
        EXPECT_EQ(p.payload(), payload);
    }
}

TEST_F(ConnectionTest, SendTheSocketCannotTakeAtOnceWaitsForRoom) {
    configure({});
    connectUp();
    // The packet has 306 bytes. The first send takes 100, the next two take none, and the one
    // after them gets the remaining 206.
    io.sendPlan = {100, 0, 0};
    publish("t", Bytes(300, 0x5A), 0);
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PUBLISH); }, 1000));
    EXPECT_EQ(io.last().packets(MQTT_PUBLISH)[0].payload(), Bytes(300, 0x5A));
    // One wait for each send that took nothing. The waits cost no time here, so the second still
    // has the full 10000.
    EXPECT_EQ(io.waits, (std::vector<uint32_t>{10000, 10000}));
    EXPECT_TRUE(up());
    EXPECT_FALSE(io.last().bClientClosed);
}

TEST_F(ConnectionTest, SocketThatSaysItHasRoomButTakesNothingEndsTheConnection) {
    configure({});
    connectUp();
    // Far more refusals than the client can use up, so it is the time limit and not the end of the
    // script that stops it.
    io.sendPlan = std::deque<int>(50, 0);
    io.ulWaitTakes = 4000;
    publish("t", bytesOf("x"), 0);
    const Lines l = logOf([this] { runUntil([this] { return io.conns[0]->bClientClosed; }, 60000); });
    EXPECT_TRUE(bLogged(l, "Send error"));
    // One chunk stalls 10 s at most in all.
    EXPECT_EQ(io.waits, (std::vector<uint32_t>{10000, 6000, 2000}));
    EXPECT_EQ(state(), CONN_DOWN);
}

// What ends a connection decides where the next one goes: a broker that
// goes and a broken pipe walk on (after a pause), a send that fails
// otherwise starts again at the first host.
TEST_F(ConnectionTest, LostConnectionReconnectsWhereItsCauseSaysTable) {
    struct Case {
        const char* sWhat;
        // Runs once the session to A is up and only changes the script of the fake; the publish
        // that follows makes the client meet the failure.
        std::function<void(FakeIo&)> cause;
        std::string sNext;
        // A lower bound between the close and the next connection. 0 means that nothing is claimed
        // about the pause.
        int64_t lPause;
        const char* sLog;
    };
    const Case cases[] = {
        {"broker closes", [](FakeIo& f) { f.last().bPeerClosed = true; }, B, 3500, "Socket receive error(-1)!!!!!"},
        {"broken pipe",
         [](FakeIo& f) {
             f.uFailType = MQTT_PUBLISH;
             f.iFailCount = 1;
             f.iFailResult = SEND_BROKEN_PIPE;
         },
         B, 3500, "Detected SIGPIPE"},
        {"send fails",
         [](FakeIo& f) {
             f.uFailType = MQTT_PUBLISH;
             f.iFailCount = 1;
             f.iFailResult = -1;
         },
         A, 0, "Send error"},
        {"socket stays full",
         [](FakeIo& f) {
             f.sendPlan = {0};
             f.writable = {false};
         },
         A, 0, "Send error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sWhat);
        fresh();
        ClientSetup s;
        s.hosts = {A, B};
        configure(s);
        connectUp();
        c.cause(io);
        publish("t", bytesOf("x"), 0);
        // A pass waiting on the full socket may carry the clock past these 1000 ms in one step.
        // That does no harm, since runUntil looks at the predicate once more before it returns.
        const Lines l = logOf([this] { runUntil([this] { return io.conns[0]->bClientClosed; }, 1000); });
        EXPECT_TRUE(bLogged(l, c.sLog));
        EXPECT_EQ(state(), CONN_DOWN);
        ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && up(); }, 60000));
        EXPECT_EQ(io.conns[1]->sHost, c.sNext);
        EXPECT_GE(io.conns[1]->connectedAt - io.conns[0]->closedAt, c.lPause);
    }
}

// ---- stopping ----

TEST_F(ConnectionTest, TerminateSendsDisconnectOnlyOnAnAcceptedSession) {
    configure({});
    connectUp();
    tca->fTerminate = true;
    // A single pass does the whole stop: it sends DISCONNECT, closes the socket, marks the client
    // as parked and returns false.
    EXPECT_FALSE(pass());
    EXPECT_EQ(show(io.last().got.back().raw), "E0 00 ");
    EXPECT_TRUE(io.last().bClientClosed);
    EXPECT_TRUE(tca->fParked.load());
    EXPECT_EQ(state(), CONN_DOWN);
    // A further pass after the end stays false, so a caller that asks again does not bring the
    // client back to life.
    EXPECT_FALSE(pass());

    // Still waiting for CONNACK: the broker has taken no session to end.
    fresh();
    io.policies[A].bConnack = false;
    configure({});
    ASSERT_TRUE(runUntil([this] { return !io.conns.empty(); }));
    tca->fTerminate = true;
    EXPECT_FALSE(pass());
    EXPECT_EQ(io.last().types(), (std::vector<uint8_t>{MQTT_CONNECT}));
    EXPECT_TRUE(io.last().bClientClosed);
}

TEST_F(ConnectionTest, TerminateEndsAConnectLoopThatFindsNoHost) {
    io.down = {A};
    configure({});
    // Replaces the stop hook that configure installed, so it has to come after configure. The
    // client is inside its connect loop at that moment, and its sleep between attempts is the only
    // place where the test gets control.
    io.onSleep = [this] {
        if (io.attempts.size() >= 3) tca->fTerminate = true;
    };
    // The pass that leaves the loop still returns true; the stop itself is done by the pass after
    // it.
    EXPECT_TRUE(pass());  // back from the connect loop
    EXPECT_EQ(io.attempts.size(), 3u);
    EXPECT_EQ(state(), CONN_DOWN);
    EXPECT_FALSE(pass());
    EXPECT_TRUE(io.open.empty());
}

// ---- what went wrong once ----

// A SUBSCRIBE that cannot be sent takes the connection down; the queued
// publish behind it must wait for the next connection, not be taken (and
// a QoS 0 one deleted) on a connection that is gone.
TEST_F(ConnectionTest, FailedSubscribeSendLeavesQueuedPublishesForTheNextSession) {
    io.uFailType = MQTT_SUBSCRIBE;
    io.iFailCount = 1;
    configure({});
    tca->subs.wAddSubscription(42, "a/b");
    const int16_t h0 = publish("t/0", bytesOf("zero"), 0);
    const int16_t h1 = publish("t/1", bytesOf("one"), 1);
    ASSERT_TRUE(runUntil([this] { return !io.conns.empty() && io.conns[0]->bClientClosed; }, 10000));
    EXPECT_EQ(state(), CONN_DOWN);
    // Status 2 for both: still queued and not sent. For the QoS 0 entry this is the important
    // check, because it would be deleted once taken for sending and could not be repeated.
    EXPECT_EQ(tca->queue->wStatusByHandle(h0), 2);
    EXPECT_EQ(tca->queue->wStatusByHandle(h1), 2);
    ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && io.last().packets(MQTT_PUBLISH).size() == 2; }));
    // A set, because this test asks only that both publishes arrive, not in which order.
    std::set<std::string> topics;
    for (const Pkt& p : io.last().packets(MQTT_PUBLISH)) topics.insert(p.topic());
    EXPECT_EQ(topics, (std::set<std::string>{"t/0", "t/1"}));
    EXPECT_EQ(io.last().packets(MQTT_SUBSCRIBE).size(), 1u);
}

// A PINGREQ that cannot be sent ends the session; its keep-alive must end
// with it and not fire into the next session before that has its CONNACK.
TEST_F(ConnectionTest, KeepAliveOfALostSessionDoesNotPingTheNextOne) {
    ClientSetup s;
    s.lRetry = 20000;
    configure(s);
    connectUp();
    io.uFailType = MQTT_PINGREQ;
    io.iFailCount = 1;
    io.iFailResult = SEND_BROKEN_PIPE;
    // Applies to the second connection, as the first has its copy already. The two seconds before
    // the CONNACK are the window in which a timer left over from the old session would fire.
    io.policies[A].ulConnackDelay = 2000;
    ASSERT_TRUE(runUntil([this] { return io.conns[0]->bClientClosed; }, 20000));
    ASSERT_TRUE(runUntil([this] { return io.conns.size() == 2 && up(); }, 120000));
    // At the moment the session comes up the broker has seen nothing but the CONNECT, so no ping
    // slipped in during the wait.
    EXPECT_EQ(io.last().types(), (std::vector<uint8_t>{MQTT_CONNECT}));
    // Its own keep-alive runs from its CONNACK.
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PINGREQ); }, 20000));
    // 2000 until the CONNACK and then a full keep-alive of 10000, so the first ping comes 12000
    // after the CONNECT at the earliest.
    EXPECT_GE(io.last().packets(MQTT_PINGREQ)[0].at - io.last().got[0].at, 2000 + 10000);
}

// The millisecond clock wraps from 2^31 - 1 to -2^31: time-outs running
// across the wrap keep their length.
TEST_F(ConnectionTest, TimeOutsKeepTheirLengthAcrossTheClockWrap) {
    // The clock wraps 3001 ms after the start. The CONNACK comes after 4000, on the far side of
    // the wrap but within the 5000 allowed, so comparing plain clock values would end the wait too
    // early or too late.
    io.lBaseMs = INT32_MAX - 3000;
    io.policies[A].ulConnackDelay = 4000;
    configure({});
    ASSERT_TRUE(runUntil([this] { return up(); }, 10000));
    EXPECT_EQ(io.conns.size(), 1u) << "CONNACK wait cut short";
    // The time of the CONNACK, from which the keep-alive runs.
    const int64_t t0 = io.last().got[0].at + 4000;
    ASSERT_TRUE(runUntil([this] { return hasPacket(io.last(), MQTT_PINGREQ); }, 20000));
    EXPECT_GE(io.last().packets(MQTT_PINGREQ)[0].at - t0, 10000);
    EXPECT_LE(io.last().packets(MQTT_PINGREQ)[0].at - t0, 10000 + SLACK);
}

// ---- the real sockets, over loopback ----

class Listener {
public:
    // Binds to port 0 on loopback, so the system picks a free port and test runs side by side do
    // not collide. getsockname then reads back which one it was.
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // With a backlog the system completes incoming connects by itself. That is why one thread
        // can connect first and call accept1 afterwards.
        listen(fd_, 4);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t port() const { return port_; }
    // Blocks until a connection is there. The returned descriptor belongs to the caller, who has
    // to close it.
    int accept1() { return accept(fd_, nullptr, nullptr); }
    void vClose() {
        close(fd_);
        // Marks the descriptor as closed, so the destructor does not close the same number again
        // after it may have been given to another socket.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

MqttHostRecord loopback(uint16_t port) {
    MqttHostRecord h;
    h.abAddress = {127, 0, 0, 1};
    h.wPort = port;
    return h;
}

TEST(SocketIoTest, ConnectsSendsAndReceivesWithoutWaiting) {
    Listener l;
    SocketIo io;
    const int s = io.iSocket();
    ASSERT_GE(s, 0);
    ASSERT_EQ(io.lTimedConnect(s, 10000, loopback(l.port())), CONNECT_OK);
    const int peer = l.accept1();
    ASSERT_GE(peer, 0);

    uint8_t buf[16];
    // An open connection without data must return at once with RECV_NOTHING. A 0 here would mean
    // that the peer has closed.
    EXPECT_EQ(io.iRecv(s, buf, sizeof buf), RECV_NOTHING);
    const uint8_t ping[] = {0xC0, 0x00};
    ASSERT_EQ(io.iSend(s, ping, 2), 2);
    uint8_t got[2] = {};
    // TCP may deliver the two bytes separately; MSG_WAITALL blocks until both are there.
    ASSERT_EQ(recv(peer, got, 2, MSG_WAITALL), 2);
    EXPECT_EQ(got[0], 0xC0);

    const uint8_t resp[] = {0xD0, 0x00};
    ASSERT_EQ(send(peer, resp, 2, 0), 2);
    EXPECT_TRUE(io.bWaitWritable(s, 1000));
    int k = RECV_NOTHING;
    // The receive does not wait, and even on loopback the bytes may take a moment, so it is tried
    // up to 1000 times with 1 ms between tries.
    for (int i = 0; i < 1000 && k == RECV_NOTHING; ++i) {
        k = io.iRecv(s, buf, sizeof buf);
        if (k == RECV_NOTHING) io.vSleepMs(1);
    }
    ASSERT_EQ(k, 2);
    EXPECT_EQ(buf[0], 0xD0);

    // The broker goes: the read sees the end, a send the broken pipe, and
    // no SIGPIPE ends the process.
    close(peer);
    k = RECV_NOTHING;
    for (int i = 0; i < 1000 && k == RECV_NOTHING; ++i) {
        k = io.iRecv(s, buf, sizeof buf);
        if (k == RECV_NOTHING) io.vSleepMs(1);
    }
    EXPECT_EQ(k, 0);
    int r = 0;
    // The first send after the peer has closed can still succeed, because the system only learns
    // from the peer's reset that nobody reads. The loop goes on until a send fails.
    for (int i = 0; i < 1000 && r >= 0; ++i) {
        r = io.iSend(s, ping, 2);
        if (r >= 0) io.vSleepMs(1);
    }
    // Which error comes first depends on timing: a connection reset and a broken pipe are both
    // right.
    EXPECT_TRUE(r == SEND_BROKEN_PIPE || r == -1) << r;
    EXPECT_EQ(io.iClose(s), 0);
}

TEST(SocketIoTest, ConnectToAClosedPortFails) {
    uint16_t port = 0;
    {
        // The inner block closes the listener before the connect, which leaves a port number that
        // was valid a moment ago and has nothing listening on it.
        Listener l;
        port = l.port();
    }
    SocketIo io;
    const int s = io.iSocket();
    ASSERT_GE(s, 0);
    EXPECT_EQ(io.lTimedConnect(s, 10000, loopback(port)), CONNECT_FAILED);
    io.iClose(s);
}

TEST(SocketIoTest, ResolvedAddressIsInNetworkOrder) {
    SocketIo io;
    std::array<uint8_t, 4> a{};
    // A numeric address resolves without a name server. Its first and last octets differ, so
    // reversed byte order would show as 2.0.0.127.
    ASSERT_TRUE(io.bResolve("127.0.0.2", a));
    EXPECT_EQ(a, (std::array<uint8_t, 4>{127, 0, 0, 2}));
}
}  // namespace
}  // namespace mqtt
