// Load client of the slave load run: N threads, one Modbus/TCP connection
// each, reading the 125-register block (or its first R registers) with
// function 3 as fast as answers come, for a given time or a given count
// per thread. Every answer is checked against the agreed values.
//
//   slave_load_client --port P [--host H] [--unit U] [--threads N]
//                     [--registers R] (--seconds S | --count C) [--hold]
//
// Prints "requests R errors E seconds S rate X" and exits 0 when every
// thread connected and no answer was wrong. With --hold every connection is
// made and warmed first, "ready" is printed and a line on stdin starts the
// load; after the figures the connections stay open until a second line,
// so a driver can read the peers' counters around exactly the measured
// requests.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "slave_load.hpp"

namespace {

struct Options {
    std::string sHost = "127.0.0.1";
    int iPort = 0;
    int iUnit = 1;
    int iThreads = 4;
    int iRegisters = slaveload::kRegisters;
    double dSeconds = 0;
    long lCount = 0;
    bool bHold = false;
};

// The --hold handshake between the threads and main.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int iReady = 0;     // threads connected and warm
    int iFinished = 0;  // threads done with the measured load
    bool bGo = false;
    bool bRelease = false;
    std::chrono::steady_clock::time_point tEnd;
};

struct Tally {
    long lDone = 0;
    long lErrors = 0;
    bool bConnected = false;
    bool bWrong = false;
};

// Consecutive failed reads after which a thread gives up.
constexpr int kErrorRun = 20;

void vUsage() {
    std::fprintf(stderr,
                 "usage: slave_load_client --port P [--host H] [--unit U] [--threads N] [--registers R]"
                 " (--seconds S | --count C)\n");
    std::exit(2);
}

Options xParse(int argc, char** argv) {
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--hold") {
            o.bHold = true;
            continue;
        }
        if (k + 1 >= argc) vUsage();
        const char* v = argv[++k];
        if (a == "--host") o.sHost = v;
        else if (a == "--port") o.iPort = std::atoi(v);
        else if (a == "--unit") o.iUnit = std::atoi(v);
        else if (a == "--threads") o.iThreads = std::atoi(v);
        else if (a == "--registers") o.iRegisters = std::atoi(v);
        else if (a == "--seconds") o.dSeconds = std::atof(v);
        else if (a == "--count") o.lCount = std::atol(v);
        else vUsage();
    }
    if (o.iPort <= 0 || o.iPort > 65535 || o.iThreads < 1 || o.iThreads > 64 || o.iUnit < 0 || o.iUnit > 255 ||
        o.iRegisters < 1 || o.iRegisters > slaveload::kRegisters ||
        (o.dSeconds <= 0) == (o.lCount <= 0))
        vUsage();
    return o;
}

// Reads before the measured load when holding.
constexpr int kWarmReads = 5;

void vRun(const Options& o, std::chrono::steady_clock::time_point tEnd, Tally& t, Gate* g) {
    modbus_t* ctx = modbus_new_tcp(o.sHost.c_str(), o.iPort);
    if (!ctx) {
        if (g) {
            std::lock_guard<std::mutex> l(g->m);
            ++g->iReady;
            ++g->iFinished;
            g->cv.notify_all();
        }
        return;
    }
    modbus_set_slave(ctx, o.iUnit);
    modbus_set_response_timeout(ctx, 2, 0);
    const bool bUp = modbus_connect(ctx) == 0;
    if (!bUp) std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    t.bConnected = bUp;
    uint16_t regs[slaveload::kRegisters];
    if (g) {
        for (int k = 0; bUp && k < kWarmReads; ++k) modbus_read_registers(ctx, 0, o.iRegisters, regs);
        std::unique_lock<std::mutex> l(g->m);
        ++g->iReady;
        g->cv.notify_all();
        g->cv.wait(l, [g] { return g->bGo; });
        tEnd = g->tEnd;
    }
    if (!bUp) {
        if (g) {
            std::lock_guard<std::mutex> l(g->m);
            ++g->iFinished;
            g->cv.notify_all();
        }
        modbus_free(ctx);
        return;
    }
    int iRun = 0;
    for (;;) {
        if (o.lCount > 0 ? t.lDone + t.lErrors >= o.lCount : std::chrono::steady_clock::now() >= tEnd) break;
        const int n = modbus_read_registers(ctx, 0, o.iRegisters, regs);
        if (n != o.iRegisters) {
            ++t.lErrors;
            if (++iRun >= kErrorRun) {
                std::fprintf(stderr, "giving up after %d failed reads: %s\n", iRun, modbus_strerror(errno));
                break;
            }
            continue;
        }
        iRun = 0;
        for (int k = 0; k < n; ++k) {
            if (regs[k] != slaveload::wRegisterValue(k)) {
                std::fprintf(stderr, "register %d is %u, not %u\n", k, regs[k], slaveload::wRegisterValue(k));
                t.bWrong = true;
                break;
            }
        }
        if (t.bWrong) break;
        ++t.lDone;
    }
    if (g) {
        std::unique_lock<std::mutex> l(g->m);
        ++g->iFinished;
        g->cv.notify_all();
        g->cv.wait(l, [g] { return g->bRelease; });
    }
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = xParse(argc, argv);
    std::vector<Tally> tallies(static_cast<size_t>(o.iThreads));
    const auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(o.dSeconds));
    Gate gate;
    Gate* g = o.bHold ? &gate : nullptr;
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (auto& t : tallies) threads.emplace_back(vRun, std::cref(o), t0 + span, std::ref(t), g);
    char line[64];
    auto tDone = t0;
    if (g) {
        {
            std::unique_lock<std::mutex> l(g->m);
            g->cv.wait(l, [&] { return g->iReady == o.iThreads; });
        }
        std::printf("ready\n");
        std::fflush(stdout);
        // End of input also starts the load: a driver that died leaves no waiter.
        if (!std::fgets(line, sizeof line, stdin)) line[0] = 0;
        {
            std::lock_guard<std::mutex> l(g->m);
            t0 = std::chrono::steady_clock::now();
            g->tEnd = t0 + span;
            g->bGo = true;
        }
        g->cv.notify_all();
        std::unique_lock<std::mutex> l(g->m);
        g->cv.wait(l, [&] { return g->iFinished == o.iThreads; });
        tDone = std::chrono::steady_clock::now();
    } else {
        for (auto& th : threads) th.join();
        tDone = std::chrono::steady_clock::now();
    }
    const double secs = std::chrono::duration<double>(tDone - t0).count();
    long done = 0, errors = 0;
    bool ok = true;
    for (const auto& t : tallies) {
        done += t.lDone;
        errors += t.lErrors;
        ok = ok && t.bConnected && !t.bWrong;
    }
    std::printf("requests %ld errors %ld seconds %.3f rate %.1f\n", done, errors, secs, secs > 0 ? done / secs : 0.0);
    std::fflush(stdout);
    if (g) {
        if (!std::fgets(line, sizeof line, stdin)) line[0] = 0;
        {
            std::lock_guard<std::mutex> l(g->m);
            g->bRelease = true;
        }
        g->cv.notify_all();
        for (auto& th : threads) th.join();
    }
    return ok ? 0 : 1;
}
