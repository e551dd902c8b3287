// Serial ports over a socat pty pair: port 7 is one end, "peer7" the other,
// both under a scratch SALTRUNE_ROOT. A pty has no modem lines, so those go
// through the emulated lines file beside the device.
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/line_speed.hpp"
#include "saltrune/serial/tty_lines.hpp"

#include <gtest/gtest.h>

#include "diag_capture.hpp"
#include "saltrune_test/hex.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kPort = 7;
constexpr auto kBound = 5s;  // generous: only a broken relay gets near it

// Tries each PATH entry in order and returns the first executable match. An empty entry counts as
// the current directory, so "" becomes "./socat". No match gives an empty string, which SetUp
// turns into a failure that names the missing program.
std::string sFindProgram(const char* sName) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string s = (dir.empty() ? "." : dir) + "/" + sName;
        if (::access(s.c_str(), X_OK) == 0) return s;
    }
    return {};
}

// Comparing hex dumps instead of raw strings keeps a failed comparison readable when the bytes
// include NUL, CR or 0xff.
constexpr const saltrune_test::HexText& sHex = saltrune_test::dumpLowerHex;

// Runs fn on a thread; when it has not returned within the bound, release()
// must make it return (the test then fails instead of hanging).
int iCallBounded(const std::function<int()>& fn, const std::function<void()>& release, bool& bReturned) {
    // The async policy is required: a deferred future would never become ready in wait_for,
    // because fn would not start until get().
    auto fut = std::async(std::launch::async, fn);
    bReturned = fut.wait_for(kBound) == std::future_status::ready;
    if (!bReturned) release();
    // get() blocks until fn has returned, so after a timeout this line depends on release() having
    // unblocked the call.
    return fut.get();
}

// Reads the line state through a second descriptor. Termios settings belong to the terminal and
// not to one open file, so this shows what really reached the device. If the open fails, the
// expectation is recorded and an all-zero termios comes back.
termios tcAttrOf(const std::string& sPath) {
    termios t{};
    const int fd = ::open(sPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << sPath << ": " << std::strerror(errno);
    if (fd >= 0) {
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
    }
    return t;
}

// With parenb set, pareven 1 means even and 0 means odd. Adding parstick turns these into space
// and mark. Fields that are not parameters here, such as mode and the w_up and w_down times, keep
// the defaults of SerialSettings.
SerialSettings settings(uint32_t baud, int32_t word, int32_t parenb, int32_t pareven, int32_t stop,
                        int32_t parstick = 0) {
    SerialSettings s;
    s.baud = baud;
    s.word = word;
    s.parenb = parenb;
    s.pareven = pareven;
    s.stop = stop;
    s.parstick = parstick;
    return s;
}

// A line set up the way a login terminal would be: canonical, echoing,
// translating CR/LF, with flow control. Configuring must undo all of it.
termios tcCooked() {
    // The starting values are chosen to be wrong for a raw port: VMIN and VTIME are non-zero,
    // CRTSCTS is on and CLOCAL is missing. When vExpectRaw passes afterwards, the code under test
    // must have changed them.
    termios t{};
    t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS7 | PARENB | CRTSCTS | CREAD;
    t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, B300);
    cfsetospeed(&t, B300);
    return t;
}

void vExpectRaw(const termios& t) {
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    // CLOCAL makes the line ignore modem control and CREAD enables the receiver; both must be set
    // for a port whose modem lines are emulated elsewhere.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    // VMIN 0 with VTIME 0 makes a read return at once with whatever is there, possibly nothing.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

// ---------------------------------------------------------------- settings record to termios

struct FramingCase {
    const char* sName;
    SerialSettings s;
    speed_t speed;
    tcflag_t cflag;  // of CSIZE | CSTOPB | PARENB | PARODD | CMSPAR
};

// These rows serve both the pure mapping test and the test on a real pty. Space parity is CMSPAR
// without PARODD, mark parity is CMSPAR with PARODD. The 300 baud row sets pareven and parstick
// but not parenb, and must end as plain CS8: without parity the other two have no effect.
const FramingCase kFraming[] = {
    {"9600 8N1", settings(9600, 8, 0, 0, 1), B9600, CS8},
    {"19200 7E1", settings(19200, 7, 1, 1, 1), B19200, CS7 | PARENB},
    {"115200 8O1", settings(115200, 8, 1, 0, 1), B115200, CS8 | PARENB | PARODD},
    {"1200 5N2", settings(1200, 5, 0, 0, 2), B1200, CS5 | CSTOPB},
    {"38400 6E2", settings(38400, 6, 1, 1, 2), B38400, CS6 | CSTOPB | PARENB},
    {"4800 8 space", settings(4800, 8, 1, 1, 1, 1), B4800, CS8 | PARENB | CMSPAR},
    {"2400 7 mark", settings(2400, 7, 1, 0, 1, 1), B2400, CS7 | PARENB | PARODD | CMSPAR},
    {"300 8N1 stick without parity", settings(300, 8, 0, 1, 1, 1), B300, CS8},
    {"921600 8N1", settings(921600, 8, 0, 0, 1), B921600, CS8},
};

// CSIZE covers a field of more than one bit, so the character size has to be compared under the
// whole mask; testing for the CS7 bits alone would also match CS8.
constexpr tcflag_t kFramingBits = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR;

TEST(SerialTermios, SettingsRecordGivesRawLineWithItsFraming) {
    for (const FramingCase& c : kFraming) {
        SCOPED_TRACE(c.sName);
        termios t = tcCooked();
        ASSERT_EQ(iObnTermios(&c.s, &t), 0) << std::strerror(errno);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & kFramingBits, c.cflag);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.s.parenb != 0) << "parity must be checked on input";
        vExpectRaw(t);
    }
}

TEST(SerialTermios, RefusesWhatTheLineCannotDo) {
    struct Case {
        const char* sName;
        SerialSettings s;
        bool bOk;
    };
    // Starts from the default record and changes just what the row names. As the "defaults" row is
    // accepted, a refusal in another row comes from the edited field.
    auto with = [](auto edit) {
        SerialSettings s;
        edit(s);
        return s;
    };
    const Case cases[] = {
        {"defaults", SerialSettings{}, true},
        {"baud 0", with([](SerialSettings& s) { s.baud = 0; }), false},
        {"baud 12345", with([](SerialSettings& s) { s.baud = 12345; }), false},
        {"baud 9601", with([](SerialSettings& s) { s.baud = 9601; }), false},
        {"word 4", with([](SerialSettings& s) { s.word = 4; }), false},
        {"word 9", with([](SerialSettings& s) { s.word = 9; }), false},
        {"word -8", with([](SerialSettings& s) { s.word = -8; }), false},
        {"stop 0", with([](SerialSettings& s) { s.stop = 0; }), false},
        {"stop 3", with([](SerialSettings& s) { s.stop = 3; }), false},
        {"mode 3", with([](SerialSettings& s) { s.mode = 3; }), false},
        {"mode -1", with([](SerialSettings& s) { s.mode = -1; }), false},
        {"mode 1", with([](SerialSettings& s) { s.mode = 1; }), true},
        {"mode 2 times at their limits", with([](SerialSettings& s) {
             // In mode 2 both ends of the time range are accepted, -1 and 2000. The two rows after
             // this one step just outside it, with 2001 and -2, and must be refused.
             s.mode = 2;
             s.w_up = -1;
             s.w_down = 2000;
         }),
         true},
        {"mode 2 w_up 2001", with([](SerialSettings& s) {
             s.mode = 2;
             s.w_up = 2001;
         }),
         false},
        {"mode 2 w_down -2", with([](SerialSettings& s) {
             s.mode = 2;
             s.w_down = -2;
         }),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // Keeps a copy for the byte comparison below. To pass it, iObnTermios has to check the
        // complete record before it changes the first field of the caller's termios.
        const termios before = tcCooked();
        termios t = before;
        // Cleared so that an EINVAL left by the previous row cannot satisfy the check.
        errno = 0;
        const int rc = iObnTermios(&c.s, &t);
        if (c.bOk) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << "a refused record must not touch the termios";
        }
    }
    termios t = tcCooked();
    SerialSettings s;
    // A missing pointer answers EFAULT, which keeps it apart from the EINVAL of a record with bad
    // values.
    EXPECT_EQ(iObnTermios(nullptr, &t), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(iObnTermios(&s, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

// ---------------------------------------------------------------- a port on a pty pair

class SerialPty : public ::testing::Test {
protected:
    // The order matters. SALTRUNE_ROOT must point at the scratch folder before iVxOpenCom looks
    // for the port, and socat must have made both pty links before either end is opened.
    void SetUp() override {
        const std::string socat = sFindProgram("socat");
        ASSERT_FALSE(socat.empty()) << "socat is needed for the serial tests and is not on PATH "
                                       "(apt-get install socat)";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/saltrune-serial-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
        root_ = tmpl;
        ASSERT_EQ(::mkdir((root_ + "/dev").c_str(), 0755), 0);
        if (const char* r = std::getenv("SALTRUNE_ROOT")) savedRoot_ = r;
        ::setenv("SALTRUNE_ROOT", root_.c_str(), 1);

        sDev_ = root_ + "/dev/obncomm7";
        sPeer_ = root_ + "/dev/peer7";
        sLines_ = sDev_ + ".lines";
        vStartSocat(socat);
        // An ASSERT inside a helper returns from that helper alone. Without this check SetUp would
        // carry on and open ports that do not exist.
        if (HasFatalFailure()) return;

        fd_ = iVxOpenCom(kPort);
        ASSERT_GE(fd_, 0) << "iVxOpenCom: " << std::strerror(errno);
        peer_ = ::open(sPeer_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(peer_, 0) << sPeer_ << ": " << std::strerror(errno);
        termios t{};
        ASSERT_EQ(tcgetattr(peer_, &t), 0);
        // The peer end is a terminal too. If it echoed, bytes sent by the port would come back as
        // input and upset the counts; if it translated, CR and LF would change on the way.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(peer_, TCSANOW, &t), 0);
    }

    // GoogleTest runs this even after SetUp failed part way, so each resource is tested before it
    // is released.
    void TearDown() override {
        if (fd_ >= 0) iVxCloseCom(fd_);
        if (peer_ >= 0) ::close(peer_);
        if (socat_ > 0) {
            ::kill(socat_, SIGTERM);
            // SIGTERM gets two seconds to work before SIGKILL follows. The second bReaped call
            // collects the killed child so that no zombie stays behind.
            if (!bReaped(2s)) {
                ::kill(socat_, SIGKILL);
                bReaped(kBound);
            }
        }
        if (!root_.empty()) {
            // Passing an error_code keeps remove_all from throwing out of TearDown when something
            // cannot be deleted.
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
        if (savedRoot_)
            ::setenv("SALTRUNE_ROOT", savedRoot_->c_str(), 1);
        else
            ::unsetenv("SALTRUNE_ROOT");
    }

    // Forks socat, which creates two ptys, links them under the given names and relays between
    // them. Returns once both links lead to a device, or fails with socat's log when it exits
    // early or the bound runs out.
    void vStartSocat(const std::string& socat) {
        const std::string a = "pty,raw,echo=0,link=" + sDev_;
        const std::string b = "pty,raw,echo=0,link=" + sPeer_;
        const std::string log = root_ + "/socat.log";
        // Taken before the fork, so the child can compare it with its own view of the parent.
        const pid_t parent = ::getpid();
        socat_ = ::fork();
        ASSERT_GE(socat_, 0) << std::strerror(errno);
        if (socat_ == 0) {
            // Dies with the test, so a crashed run leaves no relay behind.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before prctl took effect, no death signal will ever come. The
            // child then has a different parent already and leaves by itself.
            if (::getppid() != parent) ::_exit(126);
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(socat.c_str(), "socat", "-d", "-d", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        struct stat st{};
        // stat follows links, so the loop ends when both names lead to an existing device, not
        // merely when the links are there.
        while (::stat(sDev_.c_str(), &st) != 0 || ::stat(sPeer_.c_str(), &st) != 0) {
            int status = 0;
            // Catches a child that has already ended, including exit code 127 after a failed exec,
            // without waiting for the whole bound. The child is reaped here, so socat_ goes back
            // to -1 and TearDown will not signal a process number that may belong to someone else.
            if (::waitpid(socat_, &status, WNOHANG) == socat_) {
                socat_ = -1;
                FAIL() << "socat ended before making its ptys: " << sSocatLog();
            }
            if (std::chrono::steady_clock::now() >= deadline) FAIL() << "no pty links from socat: " << sSocatLog();
            std::this_thread::sleep_for(5ms);
        }
    }

    // Polls for the child's end without blocking and returns false when the bound passes first.
    // ECHILD counts as success, since there is then no child left to wait for. Success resets
    // socat_, so the child is not signalled again.
    bool bReaped(std::chrono::milliseconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(socat_, &status, WNOHANG);
            if (r == socat_ || (r < 0 && errno == ECHILD)) {
                socat_ = -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string sSocatLog() const {
        std::ifstream f(root_ + "/socat.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    void vPeerWrite(const std::string& s) {
        // The peer is non-blocking, so a full buffer shows up as a short or failed write and fails
        // the test instead of hanging it.
        ASSERT_EQ(::write(peer_, s.data(), s.size()), static_cast<ssize_t>(s.size())) << std::strerror(errno);
    }

    // Reads exactly n bytes at the peer, or what came within the bound.
    std::string sPeerRead(size_t n) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            // Polling in slices of 20 ms lets the loop look at the deadline again. The read below
            // is capped at the bytes still missing, so anything beyond n stays in the line for a
            // later call.
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            const ssize_t r = ::read(peer_, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0) got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    // Waits until at least n bytes are reported waiting at the port.
    int iWaitWaiting(int n) {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        int got = iVxRxBst(fd_);
        while (got >= 0 && got < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            got = iVxRxBst(fd_);
        }
        return got;
    }

    void vWriteLines(const std::string& text) {
        std::ofstream f(sLines_, std::ios::binary | std::ios::trunc);
        f << text;
        ASSERT_TRUE(f.good());
    }

    std::string sReadLines() const {
        std::ifstream f(sLines_, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    // The names in the device folder, so stray temporary files show up.
    std::vector<std::string> vDevEntries() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(root_ + "/dev")) v.push_back(e.path().filename());
        // Directory iteration has no defined order, so the names are sorted before they are
        // compared with a fixed list.
        std::sort(v.begin(), v.end());
        return v;
    }

    // Puts the pty into a state that a following configure has to undo; otherwise the raw mode
    // socat set up could make the test pass by itself.
    void vSetCooked() {
        termios t = tcCooked();
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0) << std::strerror(errno);
    }

    void vConfigure(const SerialSettings& s = SerialSettings{}) {
        ASSERT_EQ(iVxObnConfig(fd_, &s), 0) << std::strerror(errno);
    }

    std::string root_, sDev_, sPeer_, sLines_;
    std::optional<std::string> savedRoot_;
    // The -1 values mark what SetUp has not obtained yet, and TearDown skips whatever is still
    // marked so.
    pid_t socat_ = -1;
    int fd_ = -1;
    int peer_ = -1;
};

TEST_F(SerialPty, PortsAreFoundUnderTheRootAndOpenNonBlocking) {
    EXPECT_EQ(sVxComPath(kPort), sDev_);
    // The path is plain naming: it is given for port 12 although no such device exists under the
    // root.
    EXPECT_EQ(sVxComPath(12), root_ + "/dev/obncomm12");
    EXPECT_EQ(sVxLinesPath(kPort), sLines_);

    const int fl = ::fcntl(fd_, F_GETFL);
    EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
    EXPECT_NE(fl & O_NONBLOCK, 0);

    errno = 0;
    EXPECT_EQ(iVxOpenCom(3), -1);
    EXPECT_EQ(errno, ENOENT) << "the system error stays for the caller's message";
    errno = 0;
    EXPECT_EQ(iVxOpenCom(-1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A pty keeps the rate, the stop bits and the parity sense, but the kernel
// forces CS8 and clears PARENB on it; those two are covered by the mapping
// test above. INPCK shows that parity was asked for.
TEST_F(SerialPty, ConfigureSetsTheDeviceLine) {
    constexpr tcflag_t kPtyKeeps = CSTOPB | PARODD | CMSPAR;
    for (const FramingCase& c : kFraming) {
        SCOPED_TRACE(c.sName);
        // Cooked again for each row, so one row's settings cannot make the next one pass.
        vSetCooked();
        ASSERT_EQ(iVxObnConfig(fd_, &c.s), 0) << std::strerror(errno);
        const termios t = tcAttrOf(sDev_);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & kPtyKeeps, c.cflag & kPtyKeeps);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.s.parenb != 0);
        vExpectRaw(t);
    }
}

TEST_F(SerialPty, RefusedSettingsLeaveTheLineAsItWas) {
    // 19200 with two stop bits differs from every refused record in both rate and stop bits, so a
    // record applied in part would show in the checks below.
    vConfigure(settings(19200, 8, 0, 0, 2));
    const SerialSettings bad[] = {settings(12345, 8, 0, 0, 1), settings(9600, 9, 0, 0, 1),
                                  settings(9600, 8, 0, 0, 0)};
    for (const SerialSettings& s : bad) {
        errno = 0;
        EXPECT_EQ(iVxObnConfig(fd_, &s), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(iVxObnConfig(fd_, nullptr), -1);
    const termios t = tcAttrOf(sDev_);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);

    // The record is valid here, which leaves the bad descriptor as the cause of the failure.
    const SerialSettings good;
    EXPECT_EQ(iVxObnConfig(-1, &good), -1);
    EXPECT_EQ(errno, EBADF);
}

// Bytes a cooked line would eat or translate: NUL, CR, LF, XON, XOFF, ^C, DEL, 0xFF.
const std::string kAwkwardBytes("\x00\r\n\x11\x13\x03\x7f\x80\xff", 9);

TEST_F(SerialPty, BytesReachThePeerUnchanged) {
    vSetCooked();
    vConfigure();
    // Iterating as unsigned char passes 0x80 and 0xff as 128 and 255; a plain signed char would
    // hand over negative numbers.
    for (unsigned char b : kAwkwardBytes) EXPECT_EQ(iVxPutc(fd_, b), 0) << std::strerror(errno);
    EXPECT_EQ(sHex(sPeerRead(kAwkwardBytes.size())), sHex(kAwkwardBytes));

    EXPECT_EQ(iVxPutc(-1, 'x'), -1);
}

TEST_F(SerialPty, BytesFromThePeerArriveInOrder) {
    vSetCooked();
    vConfigure();
    vPeerWrite(kAwkwardBytes);
    // The count must match exactly: a line that still turned CR into CR LF, or swallowed XON,
    // would give a number other than nine.
    ASSERT_EQ(iWaitWaiting(static_cast<int>(kAwkwardBytes.size())), static_cast<int>(kAwkwardBytes.size()));
    std::string got;
    for (size_t i = 0; i < kAwkwardBytes.size(); ++i) {
        const int c = iVxGetc(fd_);
        // A received byte comes back as 0 to 255 and -1 means there is none, so NUL and 0xff can
        // both be told from an empty line.
        ASSERT_GE(c, 0) << "byte " << i;
        ASSERT_LE(c, 255);
        got += static_cast<char>(c);
    }
    EXPECT_EQ(sHex(got), sHex(kAwkwardBytes));

    vPeerWrite("hello");
    ASSERT_EQ(iWaitWaiting(5), 5);
    char buf[16];
    ASSERT_EQ(lVxRead(fd_, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(iVxRxBst(fd_), 0);
}

TEST_F(SerialPty, GetcWithNothingWaitingReturnsAtOnce) {
    // Blocking reads on the line itself: only the non-blocking open keeps
    // iVxGetc from waiting for a byte.
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);

    bool bReturned = false;
    // Should iVxGetc block, the release writes one byte from the peer so that the thread can end
    // and the test can report the failure.
    int c = iCallBounded([&] { return iVxGetc(fd_); }, [&] { vPeerWrite("!"); }, bReturned);
    ASSERT_TRUE(bReturned) << "iVxGetc waited for a byte";
    EXPECT_EQ(c, -1);

    // Configured, reads answer 0 (VMIN 0, VTIME 0) instead of EAGAIN.
    vConfigure();
    EXPECT_EQ(iVxGetc(fd_), -1);
    char buf[4];
    EXPECT_LE(lVxRead(fd_, buf, sizeof buf), 0);
    EXPECT_EQ(iVxRxBst(fd_), 0);
}

TEST_F(SerialPty, RxBstCountsWaitingAndPeekedBytes) {
    vConfigure();
    EXPECT_EQ(iVxRxBst(fd_), 0);
    vPeerWrite("12345");
    ASSERT_EQ(iWaitWaiting(5), 5);
    EXPECT_EQ(iVxGetc(fd_), '1');
    EXPECT_EQ(iVxRxBst(fd_), 4);
    char buf[8];
    // Of the four bytes left, three are peeked and the count stays at four. Reading two then
    // leaves two, so peeked and unpeeked bytes are counted together and each of them once.
    ASSERT_EQ(iVxRxPeek(fd_, buf, 3), 3);
    EXPECT_EQ(iVxRxBst(fd_), 4) << "peeked bytes are still waiting";
    ASSERT_EQ(lVxRead(fd_, buf, 2), 2);
    EXPECT_EQ(iVxRxBst(fd_), 2);

    EXPECT_EQ(iVxRxBst(-1), -1);
}

// The older driver answers the free space of its receive buffer.
TEST_F(SerialPty, RxBstOfTheOlderDriverIsTheFreeSpace) {
    vConfigure();
    vObnSetRxFigure(ObnRxFigure::FreeSpace);
    // The figure is set without naming a port, so it would carry over into later tests. The
    // destructor puts it back however this test ends.
    struct Restore {
        ~Restore() { vObnSetRxFigure(ObnRxFigure::Waiting); }
    } restore;
    EXPECT_EQ(iVxRxBst(fd_), OBN_RX_BUFFER);
    vPeerWrite("12345");
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int got = iVxRxBst(fd_);
    // Free space shrinks as bytes arrive, so this wait runs the other way round from iWaitWaiting,
    // which would take the large starting figure as enough and return at once.
    while (got > OBN_RX_BUFFER - 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        got = iVxRxBst(fd_);
    }
    EXPECT_EQ(got, OBN_RX_BUFFER - 5);
    EXPECT_EQ(iVxGetc(fd_), '1');
    EXPECT_EQ(iVxRxBst(fd_), OBN_RX_BUFFER - 4);
    EXPECT_EQ(iVxRxBst(-1), -1) << "a failed request is still an error";
    vObnSetRxFigure(ObnRxFigure::Waiting);
    // Five bytes came and one was read, so the same line now reports four waiting instead of
    // OBN_RX_BUFFER - 4 free.
    EXPECT_EQ(iVxRxBst(fd_), 4);
}

TEST_F(SerialPty, PeekLeavesTheBytesToBeRead) {
    vConfigure();
    char buf[16] = {};
    EXPECT_LE(iVxRxPeek(fd_, buf, 4), 0) << "nothing waiting";

    vPeerWrite("ABCDEF");
    ASSERT_EQ(iWaitWaiting(6), 6);
    ASSERT_EQ(iVxRxPeek(fd_, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ABC");
    // A longer peek after a shorter one must return the three bytes already seen and then the
    // three behind them, without a gap or a repeat.
    ASSERT_EQ(iVxRxPeek(fd_, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "ABCDEF");
    EXPECT_EQ(iVxRxPeek(fd_, buf, 0), 0);
    EXPECT_EQ(iVxGetc(fd_), 'A');
    ASSERT_EQ(iVxRxPeek(fd_, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "BC");

    // Held bytes come before what arrives after the peek.
    vPeerWrite("GH");
    // One of six bytes was read, leaving five, and two more arrive: seven in all.
    ASSERT_EQ(iWaitWaiting(7), 7);
    std::string got;
    // One read need not return held and newly arrived bytes together, so the pieces are joined
    // until seven are there. The limit of 20 rounds keeps a loss from looping forever.
    for (int i = 0; i < 20 && got.size() < 7; ++i) {
        const ssize_t n = lVxRead(fd_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "BCDEFGH");
    EXPECT_EQ(iVxGetc(fd_), -1);
}

TEST_F(SerialPty, FailedPeekLeavesNoPeekPending) {
    vConfigure();
    char buf[4];
    EXPECT_LE(iVxRxPeek(fd_, buf, 4), 0);  // nothing waiting
    // Each failed peek, whether empty, with a negative length or with a null buffer, must leave
    // nothing behind that the reads below could mistake for data.
    EXPECT_EQ(iVxRxPeek(fd_, buf, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(iVxRxPeek(fd_, nullptr, 4), -1);
    EXPECT_EQ(errno, EFAULT);
    vPeerWrite("QR");
    ASSERT_EQ(iWaitWaiting(2), 2);
    EXPECT_EQ(iVxGetc(fd_), 'Q');
    EXPECT_EQ(iVxGetc(fd_), 'R');
    EXPECT_EQ(iVxGetc(fd_), -1);
}

TEST_F(SerialPty, RxFlushDiscardsWaitingAndPeekedBytes) {
    vConfigure();
    vPeerWrite("junk");
    ASSERT_EQ(iWaitWaiting(4), 4);
    char buf[8];
    // Peeking two of the four bytes first means the flush has to drop the held ones as well as
    // those not yet peeked.
    ASSERT_EQ(iVxRxPeek(fd_, buf, 2), 2);
    EXPECT_EQ(iVxRxFlsh(fd_), 0);
    EXPECT_EQ(iVxRxBst(fd_), 0);
    EXPECT_EQ(iVxGetc(fd_), -1);

    vPeerWrite("ok");
    ASSERT_EQ(iWaitWaiting(2), 2);
    ASSERT_EQ(lVxRead(fd_, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");

    EXPECT_EQ(iVxTxFlsh(fd_), 0);
    EXPECT_EQ(iVxRxFlsh(-1), -1);
    EXPECT_EQ(iVxTxFlsh(-1), -1);
}

TEST_F(SerialPty, ClosedPortForgetsItsHeldBytes) {
    vConfigure();
    vPeerWrite("AB");
    ASSERT_EQ(iWaitWaiting(2), 2);
    char buf[2];
    ASSERT_EQ(iVxRxPeek(fd_, buf, 2), 2);  // both now in the hold buffer
    // The kernel hands out the lowest free descriptor number, so the reopen below will often get
    // this same one. Held bytes left under it would then turn up on the new port.
    const int old = fd_;
    ASSERT_EQ(iVxCloseCom(fd_), 0);
    // Already closed, so TearDown must not close this number again.
    fd_ = -1;
    errno = 0;
    EXPECT_EQ(iVxGetc(old), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(iVxRxBst(old), -1);
    EXPECT_EQ(iVxDcd(old), -1);

    fd_ = iVxOpenCom(kPort);
    ASSERT_GE(fd_, 0);
    EXPECT_EQ(iVxRxBst(fd_), 0);
    EXPECT_EQ(iVxGetc(fd_), -1) << "a new descriptor must not inherit held bytes";
    vConfigure();
    vPeerWrite("C");
    ASSERT_EQ(iWaitWaiting(1), 1);
    EXPECT_EQ(iVxGetc(fd_), 'C');
}

TEST_F(SerialPty, InputLinesComeFromTheLinesFile) {
    struct Case {
        const char* sText;  // null: no file
        int cts, dcd, dsr, ri;
    };
    // Any non-zero value means on, even -1 or 7, and is reported as 1, or as VX_DCD_ON for DCD.
    // Lines not named are off, a later entry replaces an earlier one, and RTS or DTR do not feed
    // back into the inputs.
    const Case cases[] = {
        {nullptr, 0, 0, 0, 0},
        {"DCD=1\n", 0, VX_DCD_ON, 0, 0},
        {"DCD=5\n", 0, VX_DCD_ON, 0, 0},
        {"DCD=-1\n", 0, VX_DCD_ON, 0, 0},
        {"CTS=1\nDSR=1\nRI=1\n", 1, 0, 1, 1},
        {"CTS=7\nRI=2\n", 1, 0, 0, 1},
        {"CTS=0\nDCD=0\nDSR=0\nRI=0\n", 0, 0, 0, 0},
        {"RTS=1\nDTR=1\n", 0, 0, 0, 0},
        {"DCD=1\nDCD=0\n", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sText ? c.sText : "(no file)");
        if (c.sText)
            vWriteLines(c.sText);
        else
            ::unlink(sLines_.c_str());
        EXPECT_EQ(iVxCts(fd_), c.cts);
        EXPECT_EQ(iVxDcd(fd_), c.dcd);
        EXPECT_EQ(iVxDsr(fd_), c.dsr);
        EXPECT_EQ(iVxRi(fd_), c.ri);
        // Preset to -1 so that a field the request leaves unfilled cannot pass for a line that is
        // off.
        VxModemStatus st{-1, -1, -1, -1, -1, -1};
        ASSERT_EQ(iObnIoctl(fd_, OBN_GET_STATUS, &st), 0);
        EXPECT_EQ(st.cts, c.cts);
        EXPECT_EQ(st.dcd, c.dcd);
    }
}

TEST_F(SerialPty, MalformedLinesFileIsHarmless) {
    struct Case {
        const char* sName;
        std::string text;
        int dcd, cts;
    };
    // A bad entry costs just its own line: "DCD=abc" leaves DCD off, yet the CTS=1 after it still
    // counts. Blanks around key and value are dropped, while trailing junk or an overflow voids
    // the value. The NUL row needs its length of 13 given, as a C string would end after "DC".
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"no equals sign", "garbage\nmore garbage", 0, 0},
        {"empty value", "DCD=\n", 0, 0},
        {"word value, later line still read", "DCD=abc\nCTS=1\n", 0, 1},
        {"empty key", "=1\n", 0, 0},
        {"trailing junk", "DCD=1x\n", 0, 0},
        {"two equals signs", "DCD=1=1\n", 0, 0},
        {"overflowing number", "DCD=99999999999999999999999999\n", 0, 0},
        {"spaces and CRLF", "  DCD = 1 \r\nCTS\t=\t1\r\n", VX_DCD_ON, 1},
        {"unknown key, no final newline", "FOO=1\nDCD=1", VX_DCD_ON, 0},
        {"lower-case key", "dcd=1\n", 0, 0},
        {"embedded NUL", std::string("DC\0D=1\nCTS=1\n", 13), 0, 1},
        {"binary", "\xff\xfe=\x01\n\x80=\n", 0, 0},
        {"long junk line first", std::string(10000, 'x') + "\nDCD=1\n", VX_DCD_ON, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        vWriteLines(c.text);
        EXPECT_EQ(iVxDcd(fd_), c.dcd);
        EXPECT_EQ(iVxCts(fd_), c.cts);
        // vWriteLines replaced the file and no row names RTS, so the state before this first set
        // is off.
        EXPECT_EQ(iVxRts(fd_, 1), 0);
        EXPECT_EQ(iVxRts(fd_, 0), 1) << "the line file is usable again after a set";
        EXPECT_EQ(iVxDcd(fd_), c.dcd) << "setting RTS keeps the other lines";
    }

    // Not a file at all: the status request fails, nothing stalls.
    ::unlink(sLines_.c_str());
    ASSERT_EQ(::mkfifo(sLines_.c_str(), 0644), 0);
    bool bReturned = false;
    const int dcd = iCallBounded([&] { return iVxDcd(fd_); },
                                 [&] {
                                     // Opening the write end lets a reader stuck in open go on,
                                     // and closing it again gives that reader end of file.
                                     const int w = ::open(sLines_.c_str(), O_WRONLY | O_NONBLOCK);
                                     if (w >= 0) ::close(w);
                                 },
                                 bReturned);
    EXPECT_TRUE(bReturned) << "reading the lines of a FIFO waited for a writer";
    EXPECT_EQ(dcd, -1);
    ::unlink(sLines_.c_str());
    // A directory in place of the file makes both the status read and the set fail.
    ASSERT_EQ(::mkdir(sLines_.c_str(), 0755), 0);
    EXPECT_EQ(iVxDcd(fd_), -1);
    EXPECT_EQ(iVxRts(fd_, 1), -1);
    ::rmdir(sLines_.c_str());
}

TEST_F(SerialPty, RtsAndDtrReturnTheStateBeforeTheChange) {
    struct Case {
        const char* sLine;
        const char* sOther;
        int (*set)(int, int32_t);
    };
    // Both setters go through the same steps, each with the other line as the bystander that must
    // stay at 0.
    const Case cases[] = {{"RTS", "DTR", iVxRts}, {"DTR", "RTS", iVxDtr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sLine);
        // Starting from a file without RTS or DTR also clears what the previous case left behind.
        vWriteLines("DCD=1\nCTS=1\n");  // set by the far end; must survive
        const std::string on = std::string(c.sLine) + "=1\n";
        const std::string off = std::string(c.sLine) + "=0\n";
        const std::string otherOff = std::string(c.sOther) + "=0\n";

        EXPECT_EQ(c.set(fd_, 1), 0);
        EXPECT_NE(sReadLines().find(on), std::string::npos) << sReadLines();
        EXPECT_NE(sReadLines().find(otherOff), std::string::npos) << sReadLines();
        EXPECT_EQ(c.set(fd_, 1), 1);
        EXPECT_EQ(c.set(fd_, 0), 1);
        EXPECT_NE(sReadLines().find(off), std::string::npos) << sReadLines();
        EXPECT_EQ(c.set(fd_, 0), 0);
        EXPECT_EQ(c.set(fd_, 5), 0) << "any non-zero state turns the line on";
        // Answers 1 and not 5: the earlier state is reported as on or off, not as the number that
        // was passed.
        EXPECT_EQ(c.set(fd_, 0), 1);

        EXPECT_EQ(iVxDcd(fd_), VX_DCD_ON);
        EXPECT_EQ(iVxCts(fd_), 1);
    }
    EXPECT_EQ(vDevEntries(), (std::vector<std::string>{"obncomm7", "obncomm7.lines", "peer7"}))
        << "no temporary files left beside the device";
}

TEST_F(SerialPty, LinesAreLeftAloneWhenTheStatusCannotBeRead) {
    // A link to itself: reading the lines fails (ELOOP), yet renaming a new
    // file over it would work, so a set issued anyway would show.
    ASSERT_EQ(::symlink(sLines_.c_str(), sLines_.c_str()), 0);
    EXPECT_EQ(iVxRts(fd_, 1), -1);
    EXPECT_EQ(iVxDtr(fd_, 1), -1);
    EXPECT_EQ(iVxCts(fd_), -1);
    EXPECT_EQ(iVxDcd(fd_), -1);
    EXPECT_EQ(iVxDsr(fd_), -1);
    EXPECT_EQ(iVxRi(fd_), -1);
    struct stat st{};
    // lstat looks at the link itself; stat would follow it and fail with ELOOP.
    ASSERT_EQ(::lstat(sLines_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a line was set although its status read failed";

    // The direct request does not read the status first, so it succeeds where iVxRts refused. This
    // shows that the refusals above came from the failed status read and not from a file that
    // could not be replaced.
    int32_t one = 1;
    ASSERT_EQ(iObnIoctl(fd_, OBN_SET_RTS, &one), 0) << std::strerror(errno);
    EXPECT_EQ(iVxRts(fd_, 0), 1);

    // A descriptor the layer did not open has no lines to report.
    EXPECT_EQ(iVxDcd(peer_), -1);
    EXPECT_EQ(iVxRts(peer_, 1), -1);
}

TEST_F(SerialPty, AllSentWaitAnswersZeroOnceThePeerHasTheBytes) {
    vConfigure();
    const std::string frame = "\x01\x03\x00\x00\x00\x0a\xc5\xcd";
    for (unsigned char b : frame) ASSERT_EQ(iVxPutc(fd_, b), 0);
    // Reading everything at the peer first means nothing is left to send, so each wait below can
    // answer 0 whatever its time limit.
    ASSERT_EQ(sHex(sPeerRead(frame.size())), sHex(frame));
    EXPECT_EQ(iVxAllSentWait(fd_, -1), 0);
    EXPECT_EQ(iVxAllSentWait(fd_, 0), 0);
    EXPECT_EQ(iVxAllSentWait(fd_, 1000), 0);

    // The timed request itself refuses a negative time such as -5, although iVxAllSentWait accepts
    // -1 above.
    int32_t lNeg = -5;
    EXPECT_EQ(iObnIoctl(fd_, OBN_SENT_WAIT_TMO, &lNeg), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(iVxAllSentWait(-1, 0), 0);
    EXPECT_NE(iVxAllSentWait(-1, -1), 0);
}

TEST_F(SerialPty, DriverRefusesUnknownRequestsAndMissingArguments) {
    struct Case {
        unsigned long uRequest;
        int iErrno;
    };
    // Unknown numbers answer EINVAL before the null argument matters. TCGETS is a genuine terminal
    // request, and it too is refused instead of being passed on to the tty.
    const Case cases[] = {
        {OBN_CONFIG, EFAULT},     {OBN_SENT_WAIT_TMO, EFAULT}, {OBN_GET_STATUS, EFAULT},
        {OBN_SET_RTS, EFAULT},    {OBN_SET_DTR, EFAULT},       {OBN_RX_WAITING, EFAULT},
        {0, EINVAL},              {0x9F0A, EINVAL},            {0x40249F00, EINVAL},
        {0xFFFFFFFFul, EINVAL},   {TCGETS, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uRequest);
        errno = 0;
        EXPECT_EQ(iObnIoctl(fd_, c.uRequest, nullptr), -1);
        EXPECT_EQ(errno, c.iErrno);
    }
    const unsigned long all[] = {OBN_CONFIG,  OBN_SENT_WAIT,  OBN_SENT_WAIT_TMO, OBN_GET_STATUS,
                                 OBN_SET_RTS, OBN_SET_DTR,    OBN_TX_FLUSH,      OBN_RX_FLUSH,
                                 OBN_RX_WAITING, OBN_RX_PEEK};
    SerialSettings s;
    int32_t word = 0;
    VxModemStatus st{};
    for (unsigned long r : all) {
        SCOPED_TRACE(r);
        // Each request gets an argument it could write to or read from, so the closed descriptor
        // is what makes it fail.
        void* arg = r == OBN_CONFIG ? static_cast<void*>(&s) : r == OBN_GET_STATUS ? static_cast<void*>(&st) : &word;
        EXPECT_EQ(iObnIoctl(-1, r, arg), -1) << "a closed descriptor";
    }
    char buf[4];
    EXPECT_EQ(lVxRead(fd_, nullptr, 4), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(iVxRxPeek(peer_, buf, 4), -1) << "peek needs a descriptor opened as a port";
}

}  // namespace

// The line-speed table: every termios rate by its number; an unknown rate
// refused with its log line, never taken for another.
TEST(LineSpeed, KnownRatesMapAndUnknownOnesAreRefusedWithALine) {
    const struct {
        uint32_t uBaud;
        speed_t speed;
    } known[] = {{50, B50},         {300, B300},       {600, B600},         {1200, B1200},     {2400, B2400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {921600, B921600},
                 {1000000, B1000000}, {4000000, B4000000}};
    for (const auto& k : known) {
        speed_t got{};
        EXPECT_TRUE(saltrune::bPortSpeed(k.uBaud, "/dev/ttyS1", got)) << k.uBaud;
        EXPECT_EQ(got, k.speed) << k.uBaud;
    }
    vOpenCapturedDiag("SPEEDTEST");
    // The level is raised so that the refusal message is really written and can be captured from
    // stderr.
    vVxDiagSet(6);
    _lDiagLevel = 6;
    for (uint32_t uBaud : {0u, 1234u, 14400u, 4000001u}) {
        // Preset to a valid speed so that the check below can show a refusal leaves the caller's
        // value alone.
        speed_t got = B9600;
        errno = 0;
        bool ok = true;
        const auto lines = captureStderrLines([&] { ok = saltrune::bPortSpeed(uBaud, "/dev/ttyS3", got); });
        EXPECT_FALSE(ok) << uBaud;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(got, static_cast<speed_t>(B9600)) << uBaud;
        ASSERT_EQ(lines.size(), 1u) << uBaud;
        EXPECT_NE(lines[0].find("Baud rate " + std::to_string(uBaud) + " of /dev/ttyS3 has no tty speed; port refused"),
                  std::string::npos)
            << lines[0];
    }
}

// A terminal device opened with a side file: wTtysRead and wTtysWrite keep
// its lines there when the pty has none; one file format with the board's.
TEST_F(SerialPty, TerminalLinesComeFromTheSideFileWhenThePtyHasNone) {
    const std::string sTty = root_ + "/dev/ttyS7";
    // A second name for the same pty. Its side file is ttyS7.lines, separate from the
    // obncomm7.lines that belongs to the port fd_ has open.
    ASSERT_EQ(::symlink(fs::read_symlink(sDev_).c_str(), sTty.c_str()), 0);
    const int fd = ::open(sTty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Without a side file the line's own answer stands.
    EXPECT_EQ(wTtysRead(TIOCM_CTS, fd), -1);
    saltrune::vTtyLinesAttach(fd, sTty + ".lines");
    // Once a side file is attached, its absence means every line is off, so the answer changes
    // from -1 to 0.
    EXPECT_EQ(wTtysRead(TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR, fd), 0);  // no file: all off
    {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before the next read.
        std::ofstream(sTty + ".lines") << "CTS=1\nRI=1\n";
    }
    EXPECT_EQ(wTtysRead(TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR, fd), TIOCM_CTS | TIOCM_RNG);
    EXPECT_EQ(wTtysWrite(TIOCM_RTS | TIOCM_DTR, fd, 1), 0);
    // Only the masked line changes: RTS stays on from the call before. CTS and RI, written by hand
    // above, survive both sets, and the lines that were never named are written out as 0.
    EXPECT_EQ(wTtysWrite(TIOCM_DTR, fd, 0), 0);
    std::ifstream f(sTty + ".lines");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(), "RTS=1\nDTR=0\nCTS=1\nDCD=0\nDSR=0\nRI=1\n");
    // The board's port reads the same format through its own file.
    EXPECT_EQ(wTtysWrite(TIOCM_RTS, fd_, 1), 0);
    // Returns 1, the state wTtysWrite stored for the same port, and turns RTS off, which the
    // wTtysRead after it confirms.
    EXPECT_EQ(iVxRts(fd_, 0), 1);
    EXPECT_EQ(wTtysRead(TIOCM_RTS, fd_), 0);
    // Detached before the close, because the descriptor number can be given to another file
    // afterwards.
    saltrune::vTtyLinesDetach(fd);
    ::close(fd);
}
