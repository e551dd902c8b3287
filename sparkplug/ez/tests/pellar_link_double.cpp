// A stand-in for the outside client PellarLink, for the EZ module's
// process tests: started with the path of its configuration, it says hello
// to its parent, sends one log line, keeps an MQTT connection to the broker
// of the file and serves its queue (type 1983) until CMD_SPB_SHUTDOWN or
// SIGTERM. What it sees goes, one line each, to "<configuration>.events":
//   start pid=<pid> host=<MQTT_HOSTS> port=<MQTT_PORT> index=<BROKER_INDEX> client=<CLIENT_ID>
//   connected | historic <path> | shutdown <value> | parent gone | signal
#include <mosquitto.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "saltrune/files/ez_bridge_config.hpp"
#include "saltrune/clients/spb_bridge.hpp"

namespace {

namespace spb = saltrune::spb;

std::atomic<bool> g_bSignal{false};
std::atomic<bool> g_bConnected{false};
std::string g_sEvents;

void vOnSignal(int) { g_bSignal.store(true); }

void vEvent(const std::string& line) {
    std::ofstream(g_sEvents, std::ios::app) << line << "\n";
}

void vOnConnect(mosquitto*, void*, int rc) {
    if (rc == 0) {
        g_bConnected.store(true);
        vEvent("connected");
    }
}
void vOnDisconnect(mosquitto*, void*, int) { g_bConnected.store(false); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: PellarLink Pellar.txt\n");
        return 1;
    }
    g_sEvents = std::string(argv[1]) + ".events";
    std::ifstream in(argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    saltrune::EzBridgeConfig cfg;
    std::string bad;
    if (!in || !cfg.bParse(ss.str(), &bad)) {
        std::fprintf(stderr, "PellarLink: %s unreadable (%s)\n", argv[1], bad.c_str());
        vEvent("bad configuration " + bad);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = vOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const int own = msgget(static_cast<key_t>(getpid()), IPC_CREAT | 0600);
    if (own < 0) {
        std::perror("PellarLink: msgget");
        return 1;
    }
    vEvent("start pid=" + std::to_string(getpid()) + " host=" + cfg.sHosts + " port=" + std::to_string(cfg.iPort) +
           " index=" + std::to_string(cfg.iBrokerIndex) + " client=" + cfg.sClientId);

    static ModuleMessage m;
    size_t len = spb::uBuildHello(m, own);
    msgsnd(cfg.iParentQid, &m, len, 0);
    len = spb::uBuildLog(m, 4, spb::sLogText("PellarLink double for " + cfg.sRtuName + " to " + cfg.sHosts, cfg.iPort,
                                             own));
    msgsnd(cfg.iParentQid, &m, len, 0);

    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new(cfg.sClientId.c_str(), true, nullptr);
    if (!mosq) return 1;
    mosquitto_connect_callback_set(mosq, vOnConnect);
    mosquitto_disconnect_callback_set(mosq, vOnDisconnect);
    if (cfg.sAccount != "NULL" && !cfg.sAccount.empty())
        mosquitto_username_pw_set(mosq, cfg.sAccount.c_str(), cfg.sPassword.c_str());
    const int keepalive = cfg.iKeepAlive < 5 ? 5 : cfg.iKeepAlive;
    bool bSocket = mosquitto_connect(mosq, cfg.sHosts.c_str(), cfg.iPort, keepalive) == MOSQ_ERR_SUCCESS;

    int iStop = -1;
    for (int pass = 0; iStop < 0; ++pass) {
        if (g_bSignal.load()) {
            vEvent("signal");
            break;
        }
        if (bSocket) {
            if (mosquitto_loop(mosq, 100, 1) != MOSQ_ERR_SUCCESS) {
                bSocket = false;
                g_bConnected.store(false);
            }
        } else {
            usleep(100000);
            // Tries again every second, as a client that lost its broker does.
            if (pass % 10 == 0) bSocket = mosquitto_reconnect(mosq) == MOSQ_ERR_SUCCESS;
        }
        for (;;) {
            const ssize_t n = msgrcv(own, &m, MSG_TEXT_MAX, MT_SPB_REQUEST, IPC_NOWAIT);
            if (n < 0) break;
            if (m.uCmd == CMD_SPB_SHUTDOWN) {
                iStop = ModuleMessage::uHave(static_cast<size_t>(n)) >= 4 ? m.iWord0() : 0;
                vEvent("shutdown " + std::to_string(iStop));
                break;
            }
            std::string path;
            if (m.uCmd == CMD_SPB_HISTORIC && spb::bParsePath(m, static_cast<size_t>(n), path, spb::SPB_PATH_MAX))
                vEvent("historic " + path);
        }
        msqid_ds ds{};
        if (msgctl(cfg.iParentQid, IPC_STAT, &ds) != 0 && (errno == EINVAL || errno == EIDRM)) {
            vEvent("parent gone");
            break;
        }
    }
    msgctl(own, IPC_RMID, nullptr);
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    return 0;
}
