// What the console's unit tests share: a fake message port whose queues
// answer through a server per queue id, the answers they give, and fixtures
// that put the console's state on that port and, for the menus, an operator
// terminal (a pseudo-terminal on the standard input) to type into.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <sys/types.h>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "console_state.hpp"
#include "request.hpp"
#include "saltrune_test/fake_port.hpp"
#include "saltrune_test/hex.hpp"

namespace console_fake {

using saltrune_test::Bytes;

inline constexpr int OWN = 1000;  // the console's own queue

// What a queue answers: the payload, the error bit, no answer at all, or a
// length of its own (0: as the payload gives it).
struct Answer {
    Answer() = default;
    // Words, then a NUL-terminated text when one is given.
    Answer(std::vector<int32_t> w, std::string t = "", bool e = false);
    Bytes payload;
    bool error = false;
    bool never = false;
    size_t len = 0;
};

Answer words(std::vector<int32_t> w);
Answer word(int32_t w);
Answer text(const std::string& s);
Answer fail(int32_t code = 2);
// Nothing comes back.
Answer never();

// Word i and the text at the start of a request.
int32_t lWord(const ModuleMessage& m, int i);
std::string sText(const ModuleMessage& m);

// "0a 0B ff" to bytes, and bytes (at most n) to "0a 0b ff".
using saltrune_test::hex;
std::string sHex(const Bytes& v, size_t n = SIZE_MAX);

// One request as it went out.
struct Sent {
    int qid;
    uint32_t cmd;
    long type;
    size_t len;       // the send length
    Bytes payload;    // the payload as the sender counted it
    Bytes travels;    // what the queue carries: four bytes more, the length counts the board's type word
    int32_t word(int i = 0) const;
    std::vector<int32_t> words() const;
    // The NUL-terminated text from byte at on.
    std::string text(size_t at = 0) const;
};

// A queue's server: (command, request, send length), or without the length,
// or the command alone.
class Server {
public:
    using Fn = std::function<Answer(uint32_t, const ModuleMessage&, size_t)>;
    Server() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Server>>>
    Server(F f) {  // NOLINT: any of the three forms converts
        if constexpr (std::is_invocable_v<F&, uint32_t, const ModuleMessage&, size_t>)
            fn_ = std::move(f);
        else if constexpr (std::is_invocable_v<F&, uint32_t, const ModuleMessage&>)
            fn_ = [f = std::move(f)](uint32_t c, const ModuleMessage& m, size_t) mutable { return f(c, m); };
        else
            fn_ = [f = std::move(f)](uint32_t c, const ModuleMessage&, size_t) mutable { return f(c); };
    }
    Answer operator()(uint32_t c, const ModuleMessage& m, size_t uLen) const { return fn_(c, m, uLen); }
    Answer operator()(uint32_t c, const ModuleMessage& m) const { return fn_(c, m, uSendLen(0)); }

private:
    Fn fn_;
};

// The shared port on the console's own queue. Queues without a server
// refuse the send (EINVAL); a silent queue takes the request and never
// answers; a server's answer waits on the console's own queue until a
// receive of its type (0: any; below 0: any up to the bound, as msgrcv
// takes them) takes it.
class FakePort : public saltrune_test::FakePort {
public:
    FakePort();
    FakePort(const FakePort&) = delete;
    FakePort& operator=(const FakePort&) = delete;

    // The servers by queue: servers[q] = fn opens q with fn as its server.
    class Servers {
    public:
        class Slot {
        public:
            Slot(Servers& t, int q) : t_(t), q_(q) {}
            Slot& operator=(console_fake::Server s);
            operator console_fake::Server() const { return t_.map_[q_]; }

        private:
            Servers& t_;
            int q_;
        };
        explicit Servers(FakePort& port) : port_(port) {}
        Slot operator[](int q) { return Slot(*this, q); }
        void erase(int q);

    private:
        friend class FakePort;
        FakePort& port_;
        std::map<int, console_fake::Server> map_;
    };
    Servers servers{*this};
    std::set<int> silent;

    // A message put on the own queue as it came: its type and n bytes after it.
    void vOwn(const ModuleMessage& m, size_t n);
    std::vector<console_fake::Sent> of(uint32_t cmd) const;
    std::vector<console_fake::Sent> to(int qid, uint32_t cmd) const;

private:
    void vAnswer(int iQid, const saltrune_test::FakePort::Sent& s);
};

// A file's whole text; empty when it cannot be read.
std::string sFileText(const std::string& path);

// The console's state on the fake port: its message buffer and own queue,
// no channels, no registered processes.
class ConsoleTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // What fn printed.
    template <class Fn>
    std::string sOut(Fn fn) {
        testing::internal::CaptureStdout();
        fn();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    ModuleMessage msg{};
    FakePort port;
};

// The same with the operator's terminal: a pty in line mode without echo on
// the standard input, so a read takes one typed line as a person gives it.
class TerminalTest : public ConsoleTest {
protected:
    void SetUp() override;
    void TearDown() override;
    void vKeys(std::initializer_list<const char*> lines);
    void vKeys(const std::vector<std::string>& lines);
    // The lines typed, then what fn printed.
    template <class Fn>
    std::string sRun(const std::vector<std::string>& lines, Fn fn) {
        vKeys(lines);
        return sOut(fn);
    }

    int master = -1, savedIn = -1;
};

// The terminal with a scratch root (SALTRUNE_ROOT) holding the folders
// given, removed afterwards; paths below are relative to the root ("/x").
class RootTest : public TerminalTest {
protected:
    explicit RootTest(std::string folders) : folders_(std::move(folders)) {}
    void SetUp() override;
    void TearDown() override;
    // A shell line run in the root; it must succeed.
    void vSh(const std::string& s);
    void vWrite(const std::string& rel, const std::string& text, mode_t mode = 0644);
    std::string sRead(const std::string& rel) { return sFileText(dir + rel); }

    std::string dir;

private:
    std::string folders_;
};

}  // namespace console_fake
