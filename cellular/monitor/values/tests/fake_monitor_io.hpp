// The monitor's surroundings for the value-table tests: the AT port as
// scripted replies, a clock that moves only when the table sleeps, and
// the sends, program runs and clock settings it makes, recorded.
#pragma once

#include <sys/time.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cellular/monitor/monitor_io.hpp"
#include "saltrune_test/hex.hpp"

namespace cellmon_test {

using saltrune::cellmon::Family;
using saltrune_test::Bytes;

// Each iWrite starts an exchange: it looks the line up in replies and queues its chunks. Each
// vSleepUs moves the clock and releases one more chunk for lRead. A test fills replies, dbms and
// exchange beforehand and reads the recorded vectors afterwards.
class FakeIo : public saltrune::cellmon::MonitorIo {
public:
    // Reply chunks of a command line (with its "\r"): chunk k can be read
    // after k + 1 sleeps since the line went out.
    std::map<std::string, std::vector<std::string>> replies;
    std::vector<std::string> written;
    timeval clock{1800000000, 0};
    std::vector<timeval> sets;
    std::vector<long> sleeps;
    std::map<int, int32_t> dbms;
    bool root = true;
    // What iSendNoWait returns; the message is recorded whatever the value.
    int sendResult = 0;
    struct Sent {
        int32_t queue;
        long type;
        uint32_t cmd;
        int32_t reply;
        Bytes payload;  // as the send length gives it
    };
    std::vector<Sent> sent;
    // Answers lExchange and may write into the message; left empty, the exchange fails with -1.
    std::function<ssize_t(ModuleMessage&)> exchange;
    std::vector<Bytes> queries;
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> shells;

    // Replaces any earlier script for the command. The "\r" is part of the key because iWrite
    // compares the whole line.
    void vReply(const std::string& cmd, const std::string& text) { replies[cmd + "\r"] = {text}; }

    bool bPortOpen() const override { return true; }
    void vFlush() override { pending_.clear(); }
    // Chunks not yet read are dropped and both counters restart, so a late reply cannot leak into
    // the next command. A line without a script gets no reply.
    int iWrite(const char* p, size_t n) override {
        const std::string s(p, n);
        written.push_back(s);
        pending_.clear();
        sleepsSince_ = 0;
        auto it = replies.find(s);
        if (it != replies.end())
            for (const auto& c : it->second) pending_.push_back(c);
        next_ = 0;
        return static_cast<int>(n);
    }
    ssize_t lRead(char* p, size_t n) override {
        // next_ counts the chunks read to their end. After one sleep the first chunk can be read;
        // then next_ is 1 and the second waits for another sleep.
        if (pending_.empty() || next_ >= sleepsSince_) return 0;
        std::string& c = pending_.front();
        const size_t k = std::min(n, c.size());
        c.copy(p, k);
        // A small buffer takes a chunk in pieces, and only the last piece moves next_ on.
        c.erase(0, k);
        if (c.empty()) {
            pending_.pop_front();
            ++next_;
        }
        return static_cast<ssize_t>(k);
    }
    void vSleepUs(long us) override {
        sleeps.push_back(us);
        ++sleepsSince_;
        // Carries into the seconds: 600000 us plus a sleep of 500000 gives one second and 100000
        // us.
        const long long t = clock.tv_usec + static_cast<long long>(us);
        clock.tv_sec += t / 1000000;
        clock.tv_usec = t % 1000000;
    }
    int iGetClock(timeval* tv) override {
        *tv = clock;
        return 0;
    }
    int iSetClock(const timeval& tv) override {
        sets.push_back(tv);
        // The clock really moves, so the next cycle sees the time that was set.
        clock = tv;
        return 0;
    }
    int32_t iDbmQueue(int ch) const override {
        auto it = dbms.find(ch);
        return it == dbms.end() ? 0 : it->second;
    }
    bool bRootKnown() const override { return root; }
    int iSendNoWait(int32_t q, const ModuleMessage& m, size_t len) override {
        // len counts MSG_LEN_BASE on top of the payload and must not be smaller, or the unsigned
        // difference wraps.
        const size_t n = len - MSG_LEN_BASE;
        sent.push_back({q, m.lType, m.uCmd, m.iReplyId, Bytes(m.abData, m.abData + n)});
        return sendResult;
    }
    ssize_t lExchange(int32_t, ModuleMessage& m, size_t len) override {
        // Copied before exchange runs, since that may overwrite the message with its answer.
        queries.emplace_back(m.abData, m.abData + (len - MSG_HEAD_LEN));  // with the slot word behind
        return exchange ? exchange(m) : -1;
    }
    int32_t iOwnQueue() const override { return 4242; }
    int iRunProgram(const std::vector<std::string>& argv) override {
        runs.push_back(argv);
        return 0;
    }
    int iRunShell(const std::string& s) override {
        shells.push_back(s);
        return 0;
    }

private:
    std::deque<std::string> pending_;
    size_t sleepsSince_ = 0;
    size_t next_ = 0;
};

// A scratch SALTRUNE_ROOT with its /tmp/saltrune, removed afterwards.
class ScratchRoot {
public:
    ScratchRoot() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/cellvalues.XXXXXX";
        dir_ = mkdtemp(t);
        std::filesystem::create_directories(dir_ + "/tmp/saltrune");
        std::filesystem::create_directories(dir_ + "/etc");
        setenv("SALTRUNE_ROOT", dir_.c_str(), 1);
    }
    ~ScratchRoot() {
        unsetenv("SALTRUNE_ROOT");
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Plain joining, so abs has to begin with a slash.
    std::string path(const std::string& abs) const { return dir_ + abs; }
    // A file that is not there reads as an empty string.
    std::string read(const std::string& abs) const {
        std::ifstream f(path(abs));
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool exists(const std::string& abs) const { return std::filesystem::exists(path(abs)); }
    std::string write(const std::string& abs, const std::string& text) const {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the path is returned for use.
        std::ofstream(path(abs)) << text;
        return path(abs);
    }

private:
    std::string dir_;
};

}  // namespace cellmon_test
