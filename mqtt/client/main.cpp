// MqttLegacyClient: the system's own MQTT 3.1 and 3.1.1 client. One process
// per configured client; its main thread serves the queue, the connection
// thread owns the broker connection.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "connection.hpp"
#include "requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"
#include "saltrune/module.hpp"

uint8_t _fReconfigure = 0;
const char* _sVersion = "$Revision: 1.33 $";

namespace {

using namespace mqtt;

constexpr size_t IO_THREAD_STACK = 256 * 1024;  // the resolver and syslog need more than 16 KiB
constexpr auto STOP_WAIT = std::chrono::seconds(2);

// Deliveries: subscribers' queues and files under /tmp/saltrune.
class QueueSink : public DeliverySink {
public:
    int iSend(int32_t iQid, const ModuleMessage& m, size_t uLen) override {
        return saltrune::iMsgSend(iQid, &m, uLen);
    }
    int iWriteFile(const std::string& sPath, std::span<const uint8_t> bytes) override {
        // Never through a link someone left in the folder.
        const int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return -1;
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t k = write(fd, bytes.data() + done, bytes.size() - done);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            done += static_cast<size_t>(k);
        }
        close(fd);
        return done == bytes.size() ? 0 : -1;
    }
    timeval tvNow() override {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return tv;
    }
};

SocketIo g_io;
QueueSink g_sink;
ClientServer* g_server = nullptr;
// A publish was queued while the connection thread idled; the wake-up waits
// until the module queue is drained or half the outgoing queue waits to be
// sent, so a run of publishes costs one wake-up, not one each. The main
// thread's own.
bool g_bWakePending = false;

void vWakeConnection() {
    if (!g_bWakePending) return;
    g_bWakePending = false;
    g_io.vWake();
}

void* pthrdMqttLegacyClientIO(void* arg) {
    auto* tca = static_cast<MqttTca*>(arg);
    // Heap-held: the thread's own state stays off its stack.
    auto conn = std::make_unique<Connection>(*tca, g_io, g_sink);
    conn->vRun();
    tca->fParked = true;
    return nullptr;
}

bool bStartThread(MqttTca& tca) {
    tca.queue->vSetPushHook([](void*) { g_bWakePending = true; }, nullptr);
    return saltrune::iStartThread(pthrdMqttLegacyClientIO, IO_THREAD_STACK, &tca) == 0;
}

[[noreturn]] void vEnd(int iStatus) {
    saltrune::iQueueRemove(_iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Exiting");
    std::fflush(nullptr);
    _exit(iStatus);
}

void vStop() {
    MqttTca* tca = g_server ? g_server->pTca() : nullptr;
    if (tca) {
        tca->fTerminate = true;
        // The connection thread closes its socket at its next pass.
        const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
        while (!tca->fParked && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    vVxDiagLog(DIAG_DISPLAY, "TERMINATE, free memory, exit");
    if (tca && tca->queue) tca->queue->wFlushQue();
    vEnd(0);
}

bool bServedWithoutReplyQueue(uint32_t uCmd) { return uCmd == CMD_MQ_SUBSCRIBE || uCmd == CMD_MQ_UNSUBSCRIBE; }

}  // namespace

int main(int argc, char** argv) {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    // A broker that went away is seen by the send's result.
    signal(SIGPIPE, SIG_IGN);

    if (Module_Starter(argc, argv, nullptr) != 0) return 1;

    ClientServer::Hooks h;
    h.startThread = bStartThread;
    h.stop = vStop;
    ClientServer server(_iMyMSQID, sReadSerialNumber(), h);
    g_server = &server;
    vVxDiagLog(DIAG_DISPLAY, "MqttLegacyClient protocol started (MSQID: %ld)", static_cast<long>(_iMyMSQID));

    ModuleMessage* m = _pMsg;
    bool bDraining = false;  // what waits is taken without blocking
    for (;;) {
        const ssize_t n = saltrune::lMsgRecv(_iMyMSQID, m, MSG_TEXT_MAX, 0, bDraining);
        saltrune::vDrainSignalLog();
        if (n < 0) {
            const int e = errno;
            if (saltrune::bQueueGone(e)) saltrune::vEndOnQueueGone();
            if (e == ENOMSG) {
                bDraining = false;
                vWakeConnection();
            }
            continue;
        }
        bDraining = true;
        const size_t uLen = static_cast<size_t>(n);
        if ((m->iReplyId == -1 && !bServedWithoutReplyQueue(m->uCmd)) || (m->uCmd & MSG_REPLY)) {
            vVxDiagLog(DIAG_DISPLAY, "Skipping lCommand=0x%x/%d", m->uCmd, m->iReplyId);
            continue;
        }
        m->vClearBehind(uLen);
        const int32_t iTo = m->iReplyId;
        const size_t len = server.uServe(m, uLen);
        if (len && iTo != -1) saltrune::iMsgSend(iTo, m, len);
        if (g_bWakePending) {
            const MqttTca* tca = server.pTca();
            if (!tca || !tca->queue || tca->queue->wUnsent() >= QUEUE_ENTRIES / 2) vWakeConnection();
        }
        // A configuration it cannot run or a connection thread that did not start.
        if (server.bEndProcess()) vEnd(1);
    }
}
