// A scratch SALTRUNE_ROOT whose /dev/ttyS<n> (or /dev/<prefix><n>, such as
// a board port "obncomm") is the slave of a fresh pty, so
// a program's own serial open runs on it and the test reads the line's
// settings back with tcgetattr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

struct PtyRoot {
    std::string sRoot;
    int iMaster = -1;
    int iSlave = -1;

    explicit PtyRoot(int iTty, const std::string& sPrefix = "ttyS") {
        char tmpl[] = "/tmp/ptyrootXXXXXX";
        if (!mkdtemp(tmpl)) return;
        sRoot = tmpl;
        char name[128] = "";
        if (openpty(&iMaster, &iSlave, name, nullptr, nullptr) != 0) return;
        std::filesystem::create_directories(sRoot + "/dev");
        std::filesystem::create_symlink(name, sRoot + "/dev/" + sPrefix + std::to_string(iTty));
        setenv("SALTRUNE_ROOT", sRoot.c_str(), 1);
    }
    ~PtyRoot() {
        unsetenv("SALTRUNE_ROOT");
        if (iSlave >= 0) ::close(iSlave);
        if (iMaster >= 0) ::close(iMaster);
        std::error_code ec;
        if (!sRoot.empty()) std::filesystem::remove_all(sRoot, ec);
    }
    bool bOk() const { return iSlave >= 0; }
    // The peer's side of the line: writes the bytes and waits until the
    // program's descriptor iReader holds them all, so one poll sees them
    // whole; false when they never arrived.
    bool bPeerWrite(const std::vector<uint8_t>& b, int iReader) const {
        if (::write(iMaster, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int n = 0;
        while ((ioctl(iReader, FIONREAD, &n), n) < static_cast<int>(b.size()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return n >= static_cast<int>(b.size());
    }
    // What the program wrote: n bytes, or fewer when the wait ran out.
    std::vector<uint8_t> xPeerRead(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) const {
        std::vector<uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{iMaster, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[512];
            const ssize_t r = ::read(iMaster, buf, sizeof buf);
            if (r > 0) got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    // The output speed the line has now; bytes written by the open are dropped.
    speed_t speed() const {
        tcflush(iMaster, TCIOFLUSH);
        termios t{};
        tcgetattr(iSlave, &t);
        return cfgetospeed(&t);
    }
};
