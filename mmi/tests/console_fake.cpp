#include "console_fake.hpp"

#include "entries.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace console_fake {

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

int FakePort::iSend(int iQid, const ModuleMessage* m, size_t uLen, bool) {
    auto it = servers.find(iQid);
    if (it == servers.end()) {
        errno = EINVAL;
        return -1;
    }
    const size_t uPay = std::min(ModuleMessage::uSent(uLen), sizeof m->abData);
    const size_t uGoes = ModuleMessage::uHave(uLen);
    sent.push_back({iQid, m->uCmd, m->lType, uLen, Bytes(m->abData, m->abData + uPay), Bytes(m->abData, m->abData + uGoes)});
    if (silent.count(iQid)) return 0;
    const Answer r = it->second(m->uCmd, *m, uLen);
    if (r.never) return 0;
    ModuleMessage a{};
    a.lType = m->lType;
    a.uCmd = m->uCmd | MSG_REPLY | (r.error ? MSG_ERROR : 0);
    a.iReplyId = iQid;
    std::memcpy(a.abData, r.payload.data(), std::min(r.payload.size(), sizeof a.abData));
    own.emplace_back(a, r.len ? r.len : uSendLen(r.payload.size()));
    return 0;
}

ssize_t FakePort::lRecvWithin(int, ModuleMessage* m, size_t uLimit, long lType, int iMs, bool) {
    if (iMs > 0) waits.emplace_back(lType, iMs);
    for (auto it = own.begin(); it != own.end(); ++it) {
        const long t = it->first.lType;
        if (lType > 0 ? t != lType : lType < 0 && t > -lType) continue;
        // A receive takes no more than its limit, as the queue's does.
        const size_t n = std::min(uLimit, it->second);
        std::memcpy(static_cast<void*>(m), &it->first, sizeof(long) + std::min(n, sizeof(ModuleMessage) - sizeof(long)));
        own.erase(it);
        return static_cast<ssize_t>(n);
    }
    errno = ETIMEDOUT;
    return -1;
}

std::vector<Sent> FakePort::of(uint32_t cmd) const {
    std::vector<Sent> v;
    for (const Sent& s : sent)
        if (s.cmd == cmd) v.push_back(s);
    return v;
}
std::vector<Sent> FakePort::to(int qid, uint32_t cmd) const {
    std::vector<Sent> v;
    for (const Sent& s : sent)
        if (s.qid == qid && s.cmd == cmd) v.push_back(s);
    return v;
}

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
    char t[] = "/tmp/mmi_root_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    setenv("SALTRUNE_ROOT", t, 1);
    if (!folders_.empty()) vSh("mkdir -p " + folders_);
}
void RootTest::TearDown() {
    TerminalTest::TearDown();
    if (!dir.empty()) vSh("rm -rf " + dir);
    unsetenv("SALTRUNE_ROOT");
}
void RootTest::vSh(const std::string& s) { ASSERT_EQ(std::system(("cd " + dir + " && " + s).c_str()), 0) << s; }
void RootTest::vWrite(const std::string& rel, const std::string& text, mode_t mode) {
    FILE* f = std::fopen((dir + rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    chmod((dir + rel).c_str(), mode);
}

}  // namespace console_fake
