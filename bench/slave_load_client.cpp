// Load client of the slave load run: N threads, one Modbus/TCP connection
// each, reading the 125-register block with function 3 as fast as answers
// come, for a given time or a given count per thread. Every answer is
// checked against the agreed values.
//
//   slave_load_client --port P [--host H] [--unit U] [--threads N]
//                     (--seconds S | --count C)
//
// Prints "requests R errors E seconds S rate X" and exits 0 when every
// thread connected and no answer was wrong.
#include <atomic>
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
    double dSeconds = 0;
    long lCount = 0;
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
                 "usage: slave_load_client --port P [--host H] [--unit U] [--threads N] (--seconds S | --count C)\n");
    std::exit(2);
}

Options xParse(int argc, char** argv) {
    Options o;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (k + 1 >= argc) vUsage();
        const char* v = argv[++k];
        if (a == "--host") o.sHost = v;
        else if (a == "--port") o.iPort = std::atoi(v);
        else if (a == "--unit") o.iUnit = std::atoi(v);
        else if (a == "--threads") o.iThreads = std::atoi(v);
        else if (a == "--seconds") o.dSeconds = std::atof(v);
        else if (a == "--count") o.lCount = std::atol(v);
        else vUsage();
    }
    if (o.iPort <= 0 || o.iPort > 65535 || o.iThreads < 1 || o.iThreads > 64 || o.iUnit < 0 || o.iUnit > 255 ||
        (o.dSeconds <= 0) == (o.lCount <= 0))
        vUsage();
    return o;
}

void vRun(const Options& o, std::chrono::steady_clock::time_point tEnd, Tally& t) {
    modbus_t* ctx = modbus_new_tcp(o.sHost.c_str(), o.iPort);
    if (!ctx) return;
    modbus_set_slave(ctx, o.iUnit);
    modbus_set_response_timeout(ctx, 2, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return;
    }
    t.bConnected = true;
    uint16_t regs[slaveload::kRegisters];
    int iRun = 0;
    for (;;) {
        if (o.lCount > 0 ? t.lDone + t.lErrors >= o.lCount : std::chrono::steady_clock::now() >= tEnd) break;
        const int n = modbus_read_registers(ctx, 0, slaveload::kRegisters, regs);
        if (n != slaveload::kRegisters) {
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
    modbus_close(ctx);
    modbus_free(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = xParse(argc, argv);
    std::vector<Tally> tallies(static_cast<size_t>(o.iThreads));
    const auto t0 = std::chrono::steady_clock::now();
    const auto tEnd = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(o.dSeconds));
    std::vector<std::thread> threads;
    for (auto& t : tallies) threads.emplace_back(vRun, std::cref(o), tEnd, std::ref(t));
    for (auto& th : threads) th.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long done = 0, errors = 0;
    bool ok = true;
    for (const auto& t : tallies) {
        done += t.lDone;
        errors += t.lErrors;
        ok = ok && t.bConnected && !t.bWrong;
    }
    std::printf("requests %ld errors %ld seconds %.3f rate %.1f\n", done, errors, secs, secs > 0 ? done / secs : 0.0);
    return ok ? 0 : 1;
}
