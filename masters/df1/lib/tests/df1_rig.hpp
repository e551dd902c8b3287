// A small rig for the link tests: RTU nodes as the skeleton would make them,
// a scratch SALTRUNE_ROOT, helper processes started and stopped by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "df1.hpp"
#include "saltrune/files/rtu_circuit.hpp"
#include "saltrune/files/rtu_config_families.hpp"

// Builds in memory what the DF1 links expect from their surroundings: nodes with parameter and
// circuit records, the global RTU list, a scratch root and the PCCC buffer. The record builders
// make the bytes, Rtu points a node at them and has the family parse them into its state, and List
// chains such nodes. Cleanup is done by destructors, so declaration order matters: an Rtu must
// outlive the List that links it. The list head, the environment variable and the buffer pointer
// are process-wide, so a test holds one List, Root or Buffer at a time.
extern char** environ;

namespace rig {

namespace rc = saltrune::rtucfg::df1;

// One RTU node with its parameter block and circuit record.
struct Rtu {
    // The node keeps raw pointers into the two vectors and into its own circuitStore, so an Rtu
    // must stay where it was built and its vectors must not be resized.
    master::RtuNode node;
    std::vector<uint8_t> params, record;
    Rtu(int32_t lAddress, int32_t lType, const rc::Params& p, std::vector<uint8_t> rec, bool bCsp = false)
        : params(rc::Params::SIZE), record(std::move(rec)) {
        saltrune::ByteWriter w(params.data(), params.size());
        rc::Params q = p;
        // The stored count includes 4 bytes beyond the record, which pNewState subtracts again: a
        // 24-byte record is noted as 28.
        q.uCircuitBytes = static_cast<uint32_t>(record.size() + 4);
        q.bWrite(w);
        node.lAddress = lAddress;
        node.lCircuitType = lType;
        node.pParams = params.data();
        node.pCircuit = &node.circuitStore;
        node.circuitStore.pRecord = record.data();
        node.params.lTimeout = static_cast<int32_t>(p.uTimeout);
        node.params.lCircuitBytes = static_cast<int32_t>(record.size() + 4);
        node.iHandle = -1;
        // Comes last because the state is parsed from the fields set above. A record that is
        // refused leaves pState null.
        node.pState = bCsp ? df1fam::pNewCspState(&node) : df1fam::pNewDf1State(&node);
    }
    ~Rtu() {
        if (node.iHandle >= 0) ::close(node.iHandle);
        df1fam::vFreeDf1State(node.pState);
    }
    // Usable only after the constructor's parse succeeded, since the pointer is not checked.
    df1fam::Df1State& s() { return *df1fam::pDf1(&node); }
};

// The RTU list, in order; emptied at the end.
struct List {
    explicit List(std::initializer_list<Rtu*> l) {
        ::RtuNode** pp = &::_pRtuList;
        uint16_t cat = 16;
        for (Rtu* r : l) {
            r->node.wDiagCategory = cat;
            // Gives each RTU its own diagnostic category: 16, 32, 48 and so on.
            cat = static_cast<uint16_t>(cat + 16);
            *pp = &r->node;
            pp = &r->node.pNext;
        }
        *pp = nullptr;
    }
    ~List() { ::_pRtuList = nullptr; }
};

inline std::vector<uint8_t> vSerialRecord(int32_t lPort, uint32_t ackMs, uint32_t sendTries, uint32_t replyMs,
                                          uint32_t recvTries, uint32_t flags) {
    saltrune::CirDh232 c;
    c.key = 0;
    c.port = static_cast<uint32_t>(lPort);
    c.settings.baud = 19200;
    c.rxTimeout = ackMs;
    c.msgTimeouts = sendTries;
    c.pollTimeout = replyMs;
    c.pollTimeouts = recvTries;
    c.checksum = flags;
    // The length must be exactly CirDh232::SIZE, because bReadSerial tells the record kinds apart
    // by size alone.
    std::vector<uint8_t> v(saltrune::CirDh232::SIZE);
    saltrune::ByteWriter w(v.data(), v.size());
    c.bWrite(w);
    return v;
}

// Lays out a 12-byte head, 8 bytes per address and, for EtherNet/IP, a 4-byte tail. One address
// with the tail gives 12 + 8 + 4 = 24 bytes; the 512-byte work area has room for 62 addresses.
inline std::vector<uint8_t> vTcpRecord(std::vector<std::pair<uint32_t, uint16_t>> addrs, uint32_t idle, bool eip,
                                       uint8_t slot = 0, uint8_t counter = 0, uint16_t vendor = 126) {
    std::vector<uint8_t> v(512);
    saltrune::ByteWriter w(v.data(), v.size());
    w.u32(0);
    w.u32(idle);
    w.u32(static_cast<uint32_t>(addrs.size() * 8));
    for (auto [ip, port] : addrs) {
        // Big-endian, so 0x7F000001 is stored as 7F 00 00 01, the order in which bConnect copies
        // it to the socket address.
        w.u32be(ip);
        w.u32(port);
    }
    if (eip) {
        w.u8(slot);
        w.u8(counter);
        w.u16(vendor);
    }
    v.resize(w.uPos());
    return v;
}

// A scratch SALTRUNE_ROOT with a dev folder, removed at the end.
struct Root {
    std::string path;
    Root() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char t[] = "/tmp/df1rigXXXXXX";
        path = ::mkdtemp(t);
        std::filesystem::create_directories(path + "/dev");
        ::setenv("SALTRUNE_ROOT", path.c_str(), 1);
    }
    ~Root() {
        ::unsetenv("SALTRUNE_ROOT");
        // With an error_code, a failed removal is ignored instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A helper process, stopped (SIGTERM, then SIGKILL) by its pid.
struct Proc {
    pid_t pid = -1;
    explicit Proc(const std::vector<std::string>& argv, const std::string& sOut = "/dev/null") {
        std::vector<char*> a;
        // The pointers borrow the strings of argv, which only have to live until the spawn call
        // returns.
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Proc() { vStop(); }
    void vStop() {
        // Needed before kill: a pid of -1 would signal every process the user may signal, and 0
        // the whole process group.
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        // Allows about one second (100 polls of 10 ms) for a normal exit; waitpid also reaps the
        // child, so no zombie stays behind.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// Waits (bounded) until a path exists.
inline bool bWaitFor(const std::string& p, int iMs = 5000) {
    // The default of 5000 ms makes 500 polls, and a value below 10 makes none and returns false.
    // Only existence is tested, so a file found may still be in the middle of being written.
    for (int i = 0; i < iMs / 10; ++i) {
        if (::access(p.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

inline std::vector<std::vector<uint8_t>> vHexLines(const std::string& path) {
    std::vector<std::vector<uint8_t>> v;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::vector<uint8_t> b;
        // Takes two digits per byte and drops an odd last one: "0A1" gives the single byte 0A. An
        // empty line gives an empty entry, and a pair that does not start as hex makes std::stoi
        // throw.
        for (size_t i = 0; i + 1 < line.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        v.push_back(b);
    }
    return v;
}

inline std::string sReadFile(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The PCCC buffer of the process for one test.
struct Buffer {
    // Holds the start of the allocation, which is what must be freed; master::_pBfr points
    // HEAD_ROOM bytes further in and is not reset afterwards, so link calls belong within this
    // object's lifetime.
    uint8_t* p = df1fam::pAllocPcccBuffer();
    ~Buffer() { df1fam::vFreePcccBuffer(p); }
};

}  // namespace rig
