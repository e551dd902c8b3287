/*
 * Gives the console's unit tests a scripted message port and a terminal to type into. Assigning to
 * servers[q] stores a function and registers a peer on the shared port; a request sent to q then
 * reaches vAnswer, which rebuilds the message, runs the function and delivers its answer as a
 * reply. The fixtures build on one another: console state on the port, then a pty as standard
 * input, then a scratch root, so each SetUp runs its base's first.
 */
#include "console_fake.hpp"

#include "entries.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace console_fake {

// Words are copied in host byte order. An empty t adds not even a NUL, so {5} with "ab" makes 4 +
// 3 = 7 bytes and {5} alone makes 4.
Answer::Answer(std::vector<int32_t> w, std::string t, bool e) : error(e) {
    payload.resize(w.size() * 4);
    if (!w.empty()) std::memcpy(payload.data(), w.data(), payload.size());
    if (!t.empty()) {
        payload.insert(payload.end(), t.begin(), t.end());
        payload.push_back(0);
    }
}

Answer words(std::vector<int32_t> w) { return Answer(std::move(w)); }
Answer word(int32_t w) { return Answer({w}); }
// Unlike the constructor, this ends even an empty text with its NUL, so text("") is a payload of
// one byte.
Answer text(const std::string& s) {
    Answer a;
    a.payload.assign(s.begin(), s.end());
    a.payload.push_back(0);
    return a;
}
Answer fail(int32_t code) { return Answer({code}, "", true); }
Answer never() {
    Answer a;
    a.never = true;
    return a;
}

int32_t lWord(const ModuleMessage& m, int i) {
    int32_t v;
    std::memcpy(&v, m.abData + 4 * i, 4);
    return v;
}
std::string sText(const ModuleMessage& m) {
    return std::string(reinterpret_cast<const char*>(m.abData), strnlen(reinterpret_cast<const char*>(m.abData), sizeof m.abData));
}

std::string sHex(const Bytes& v, size_t n) { return saltrune_test::spacedLowerHex(v.data(), std::min(n, v.size())); }

// A word not wholly inside the payload reads as 0: with 6 bytes, word(0) is read but word(1) would
// need 8.
int32_t Sent::word(int i) const {
    int32_t v = 0;
    if (payload.size() >= static_cast<size_t>(4 * (i + 1))) std::memcpy(&v, payload.data() + 4 * i, 4);
    return v;
}
std::vector<int32_t> Sent::words() const {
    std::vector<int32_t> w(payload.size() / 4);
    if (!w.empty()) std::memcpy(w.data(), payload.data(), w.size() * 4);
    return w;
}
std::string Sent::text(size_t at) const {
    if (at >= payload.size()) return "";
    const auto* p = reinterpret_cast<const char*>(payload.data()) + at;
    return std::string(p, strnlen(p, payload.size() - at));
}

FakePort::FakePort() : saltrune_test::FakePort(OWN) { vRefuseUnknown(); }

FakePort::Servers::Slot& FakePort::Servers::Slot::operator=(console_fake::Server s) {
    t_.map_[q_] = std::move(s);
    FakePort& p = t_.port_;
    const int q = q_;
    // The peer looks the server up by q at each request, so a later assignment to the same queue
    // takes over. q is captured by value because the Slot is a temporary.
    p.vPeer(q, [&p, q](const saltrune_test::FakePort::Sent& x) { p.vAnswer(q, x); });
    return *this;
}
// Both entries go together: a request still routed to vAnswer would make map_[q] create an empty
// Server, whose call throws std::bad_function_call.
void FakePort::Servers::erase(int q) {
    map_.erase(q);
    port_.vForget(q);
}

void FakePort::vAnswer(int iQid, const saltrune_test::FakePort::Sent& s) {
    // A silent queue's server is not run at all, whereas one that returns never() has run and seen
    // the request.
    if (silent.count(iQid)) return;
    ModuleMessage m{};
    m.lType = s.lType;
    m.uCmd = s.uCmd;
    m.iReplyId = s.iReplyId;
    std::memcpy(m.abData, s.whole.data(), std::min(s.whole.size(), sizeof m.abData));
    const Answer r = servers.map_[iQid](s.uCmd, m, s.uLen);
    if (r.never) return;
    vDeliver(s.lType, s.uCmd | MSG_REPLY | (r.error ? MSG_ERROR : 0), iQid, r.payload, r.len);
}

void FakePort::vOwn(const ModuleMessage& m, size_t n) {
    // The type is passed separately, so the bytes start at uCmd and n counts from there, capped at
    // MSG_TEXT_MAX.
    const auto* p = reinterpret_cast<const uint8_t*>(&m.uCmd);
    vRaw(m.lType, Bytes(p, p + std::min(n, MSG_TEXT_MAX)));
}

namespace {
std::vector<console_fake::Sent> vViews(const std::vector<saltrune_test::FakePort::Sent>& all, int qid, uint32_t cmd) {
    std::vector<console_fake::Sent> v;
    for (const auto& s : all)
        if (s.uCmd == cmd && (qid == INT_MIN || s.iQid == qid))
            v.push_back({s.iQid, s.uCmd, s.lType, s.uLen, s.payload, s.whole});
    return v;
}
}  // namespace

std::vector<console_fake::Sent> FakePort::of(uint32_t cmd) const { return vViews(sent, INT_MIN, cmd); }
std::vector<console_fake::Sent> FakePort::to(int qid, uint32_t cmd) const { return vViews(sent, qid, cmd); }

std::string sFileText(const std::string& path) {
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char b[512];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        std::fclose(f);
    }
    return s;
}

void ConsoleTest::SetUp() {
    _pMsg = &msg;
    _iMyMSQID = OWN;
    vSetConsolePort(&port);
    for (int& c : _alChans) c = -1;
    std::memset(_asMSQNAMES, 0, sizeof _asMSQNAMES);
    _f99Channels = 0;
    _lMSQCOUNT = 0;
    vPasswordRight();  // no run of wrong passwords from an earlier test
}
// The port is a member of the fixture, so the console must let go of it before the fixture is
// destroyed.
void ConsoleTest::TearDown() { vSetConsolePort(nullptr); }

void TerminalTest::SetUp() {
    ConsoleTest::SetUp();
    _lEntryTime = 30;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    tcgetattr(slave, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(slave, TCSANOW, &t);
    savedIn = dup(0);
    // Descriptor 0 now keeps the terminal open, so slave can be closed; savedIn holds the real
    // input for TearDown.
    dup2(slave, 0);
    close(slave);
}
void TerminalTest::TearDown() {
    if (savedIn >= 0) {
        dup2(savedIn, 0);
        close(savedIn);
    }
    if (master >= 0) close(master);
    ConsoleTest::TearDown();
}
void TerminalTest::vKeys(std::initializer_list<const char*> lines) {
    for (const char* s : lines) {
        const std::string l = std::string(s) + "\n";
        ASSERT_EQ(write(master, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
}
void TerminalTest::vKeys(const std::vector<std::string>& lines) {
    for (const std::string& s : lines) {
        const std::string l = s + "\n";
        ASSERT_EQ(write(master, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
}

void RootTest::SetUp() {
    TerminalTest::SetUp();
    // mkdtemp fills in the X's in place, hence a writable array rather than a literal.
    char t[] = "/tmp/mmi_root_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    setenv("SALTRUNE_ROOT", t, 1);
    if (!folders_.empty()) vSh("mkdir -p " + folders_);
}
void RootTest::TearDown() {
    TerminalTest::TearDown();
    // dir is still empty when mkdtemp failed, and then there is nothing to remove.
    if (!dir.empty()) vSh("rm -rf " + dir);
    unsetenv("SALTRUNE_ROOT");
}
void RootTest::vSh(const std::string& s) { ASSERT_EQ(std::system(("cd " + dir + " && " + s).c_str()), 0) << s; }
// rel is appended to dir without a separator, so it must begin with "/". The chmod sets the exact
// mode, whatever the umask took away.
void RootTest::vWrite(const std::string& rel, const std::string& text, mode_t mode) {
    FILE* f = std::fopen((dir + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    chmod((dir + rel).c_str(), mode);
}

}  // namespace console_fake
