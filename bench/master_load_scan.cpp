// Scan stand-in of the master load run: sends a master one poll request at a
// time on its queue, waits for the answer in one blocking receive and takes
// the copy the master sends to the scan queue, as the scan scheduler would.
// Plain C on the queues, so what is timed is the master, not this driver.
//
//   master_load_scan --master Q --reply Q --scan Q --dbm Q --rtu R --index I
//                    --mtype T --cmd C --answer A --count N [--bound S]
//
// The request carries (rtu, index, database queue); an answer must have
// the command A. Prints "polls N seconds S rate X"; exits 1 on a wrong or
// missing answer. The whole run is bounded (--bound, 120 s by default).
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    int iMaster = -1, iReply = -1, iScan = -1, iDbm = -1;
    long lType = 0;
    uint32_t uCmd = 0, uAnswer = 0;
    int iRtu = 0, iIndex = 0;
    long lCount = 0;
    double dBound = 120;
};

struct Buf {
    long lType;
    char aBody[8192];
};

void vUsage() {
    std::fprintf(stderr,
                 "usage: master_load_scan --master Q --reply Q --scan Q --dbm Q --rtu R --index I"
                 " --mtype T --cmd C --answer A --count N [--bound S]\n");
    std::exit(2);
}

void vAlarm(int) {}  // only interrupts a receive that waits too long

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int k = 1; k + 1 < argc; k += 2) {
        const std::string a = argv[k];
        const char* v = argv[k + 1];
        if (a == "--master") o.iMaster = std::atoi(v);
        else if (a == "--reply") o.iReply = std::atoi(v);
        else if (a == "--scan") o.iScan = std::atoi(v);
        else if (a == "--dbm") o.iDbm = std::atoi(v);
        else if (a == "--rtu") o.iRtu = std::atoi(v);
        else if (a == "--index") o.iIndex = std::atoi(v);
        else if (a == "--mtype") o.lType = std::atol(v);
        else if (a == "--cmd") o.uCmd = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        else if (a == "--answer") o.uAnswer = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        else if (a == "--count") o.lCount = std::atol(v);
        else if (a == "--bound") o.dBound = std::atof(v);
        else vUsage();
    }
    if ((argc - 1) % 2 || o.iMaster < 0 || o.iReply < 0 || o.iScan < 0 || o.iDbm < 0 || o.lType <= 0 ||
        o.lCount <= 0 || o.dBound <= 0)
        vUsage();

    struct sigaction sa {};
    sa.sa_handler = vAlarm;  // no SA_RESTART: the receive ends with EINTR
    sigaction(SIGALRM, &sa, nullptr);
    itimerval it{};
    it.it_value.tv_sec = static_cast<long>(o.dBound);
    it.it_value.tv_usec = static_cast<long>((o.dBound - static_cast<double>(it.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &it, nullptr);

    // command, reply queue, then rtu and index as 16-bit words and the
    // database's queue; the queue's messages are little-endian on this host.
    Buf req{};
    req.lType = o.lType;
    const int32_t iReplyQ = o.iReply;
    const uint16_t wRtu = static_cast<uint16_t>(o.iRtu), wIndex = static_cast<uint16_t>(o.iIndex);
    const int32_t iDbmQ = o.iDbm;
    std::memcpy(req.aBody, &o.uCmd, 4);
    std::memcpy(req.aBody + 4, &iReplyQ, 4);
    std::memcpy(req.aBody + 8, &wRtu, 2);
    std::memcpy(req.aBody + 10, &wIndex, 2);
    std::memcpy(req.aBody + 12, &iDbmQ, 4);
    constexpr size_t kRequestBytes = 20;  // the header and payload padded as the queue protocol has it

    Buf ans{};
    const auto t0 = std::chrono::steady_clock::now();
    for (long k = 0; k < o.lCount; ++k) {
        if (msgsnd(o.iMaster, &req, kRequestBytes, 0) != 0) {
            std::fprintf(stderr, "poll %ld: send: %s\n", k, std::strerror(errno));
            return 1;
        }
        const ssize_t n = msgrcv(o.iReply, &ans, sizeof ans.aBody, o.lType, 0);
        if (n < 0) {
            std::fprintf(stderr, "poll %ld: no answer: %s\n", k, std::strerror(errno));
            return 1;
        }
        uint32_t uGot = 0;
        if (n >= 4) std::memcpy(&uGot, ans.aBody, 4);
        if (uGot != o.uAnswer) {
            std::fprintf(stderr, "poll %ld: answer 0x%x, not 0x%x\n", k, uGot, o.uAnswer);
            return 1;
        }
        // The copy for the scan scheduler, taken so it does not pile up.
        while (msgrcv(o.iScan, &ans, sizeof ans.aBody, 0, IPC_NOWAIT) >= 0) {
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("polls %ld seconds %.3f rate %.1f\n", o.lCount, secs, secs > 0 ? o.lCount / secs : 0.0);
    return 0;
}
