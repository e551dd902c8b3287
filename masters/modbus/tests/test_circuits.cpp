// Circuits: the port semaphore, serial descriptor sharing and the hand-over
// of TCP connections among RTUs on the same address.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "master.hpp"
#include "rtu_list.hpp"
#include "modbus.hpp"
#include "saltrune/message.hpp"
#include "saltrune/serial/serial.hpp"
#include "saltrune/serial/serial_settings.hpp"
#include "saltrune/wire.hpp"
#include "../../../runtime/tests/diag_capture.hpp"
#include "test_node.hpp"

using namespace master;

extern int32_t _iMyMSQID;  // the module's own queue (its header also names an RtuNode of its own)

namespace master {
// A successful iModSendCom keeps the port's semaphore until iModRecvCom has run. Tests that expect
// no reply call this in its place, or the next send on that semaphore would wait for good.
void vGiveBackPort();
}

namespace {

using master::RtuNode;
using Bytes = std::vector<uint8_t>;

// A private two-semaphore set like the root's, semaphore 0 free.
struct PortSem {
    // A failed semget leaves -1 here; the constructor and destructor then do nothing, and the
    // tests assert on id before they use the set.
    int id = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
    PortSem() {
        if (id >= 0) semctl(id, 0, SETVAL, 1);
    }
    // IPC_EXCL refuses a set that already exists under the key, so a valid id means that this
    // object made the set and may remove it.
    explicit PortSem(key_t key) : id(semget(key, 2, IPC_CREAT | IPC_EXCL | 0666)) {
        if (id >= 0) semctl(id, 0, SETVAL, 1);
    }
    // System V semaphores outlive the process, so the set has to be removed explicitly.
    ~PortSem() {
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    int value() const { return semctl(id, 0, GETVAL); }
};

// A pty whose slave is the board port N under a scratch SALTRUNE_ROOT.
struct PtyPort {
    std::string root;
    int master = -1;
    // The master finds the port through the environment variable, which is shared by the whole
    // process: two of these objects must not be alive at once.
    explicit PtyPort(int iPort) {
        char tmpl[] = "/tmp/mbcircXXXXXX";
        root = mkdtemp(tmpl);
        std::filesystem::create_directories(root + "/dev");
        // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        std::filesystem::create_symlink(ptsname(master), root + "/dev/obncomm" + std::to_string(iPort));
        setenv("SALTRUNE_ROOT", root.c_str(), 1);
    }
    ~PtyPort() {
        unsetenv("SALTRUNE_ROOT");
        close(master);
        std::filesystem::remove_all(root);
    }
    // Gives back fewer than n bytes after two seconds of silence or a failed read, so callers
    // compare the result or its size. It asks for no more than is still missing; later bytes stay
    // for the next call.
    Bytes take(size_t n) {
        Bytes b;
        while (b.size() < n) {
            struct pollfd pf{master, POLLIN, 0};
            if (::poll(&pf, 1, 2000) <= 0) break;
            uint8_t c[256];
            const ssize_t k = read(master, c, std::min(sizeof c, n - b.size()));
            if (k <= 0) break;
            b.insert(b.end(), c, c + k);
        }
        return b;
    }
};

// Points _pBfr behind the head room, so that code may put a header in front of the frame. pSaved
// is initialised before the constructor body runs and therefore holds the old pointer.
struct FrameBuffer {
    uint8_t ab[FRAME_HEAD_ROOM + FRAME_SIZE] = {};
    uint8_t* pSaved = _pBfr;
    FrameBuffer() { _pBfr = ab + FRAME_HEAD_ROOM; }
    ~FrameBuffer() { _pBfr = pSaved; }
};

// One RTU with its circuit record; not copied, its state points into itself.
struct Rtu {
    RtuNode node;
    Bytes rec;
    Rtu(const Rtu&) = delete;
    // The circuit state keeps a bare pointer to rec's bytes, so rec must not be resized
    // afterwards. The 4 added to the length is the path-count word, which rec does not contain.
    Rtu(int32_t lAddress, int32_t lType, Bytes record) : rec(std::move(record)) {
        node.lAddress = lAddress;
        node.lCircuitType = lType;
        node.params.lTries = 1;
        node.params.lTimeout = 200;
        node.params.lCircuitBytes = static_cast<int32_t>(rec.size() + 4);
        node.pCircuit = &node.circuitStore;
        node.circuitStore.pRecord = rec.data();
        // -1 means that no semaphore is known yet. A test either stores an id here itself or lets
        // the send look the set up by the record's key.
        node.circuitStore.lSemOrCountdown = -1;
        modbus_test::vReadRecord(node, rec);
    }
};

Bytes serialRecord(int32_t lKey, int32_t lPort, uint32_t uBaud, int32_t lLineMode = 1) {
    return modbus_test::vSerialRecord(lKey, lPort, uBaud, lLineMode);
}

Bytes tcpRecord(int32_t lIdle, const std::vector<std::pair<uint32_t, int32_t>>& table) {
    std::vector<saltrune::CirTcpAddress> t;
    for (auto [uIp, lPort] : table) {
        // Dotted order, first octet first.
        saltrune::CirTcpAddress a;
        // The table holds octets, the argument one number: 0x0A000001 becomes 10, 0, 0, 1.
        a.ip[0] = static_cast<uint8_t>(uIp >> 24);
        a.ip[1] = static_cast<uint8_t>(uIp >> 16);
        a.ip[2] = static_cast<uint8_t>(uIp >> 8);
        a.ip[3] = static_cast<uint8_t>(uIp);
        a.port = static_cast<uint32_t>(lPort);
        t.push_back(a);
    }
    return modbus_test::vTcpRecord(lIdle, t);
}

using modbus_test::RtuList;

// ------------------------------------------------------------------ semaphore

TEST(PortSemaphore, TakeAndGiveBackMoveSemaphoreZero) {
    PortSem sem;
    ASSERT_GE(sem.id, 0);
    vGetRes(sem.id);
    EXPECT_EQ(sem.value(), 0);
    EXPECT_EQ(semctl(sem.id, 1, GETVAL), 0) << "semaphore 1 is not the port's";
    vRelRes(sem.id);
    EXPECT_EQ(sem.value(), 1);
    // An id of -1 stands for a port without a semaphore: both calls return at once and leave the
    // real set at 1.
    vGetRes(-1);
    vRelRes(-1);
    EXPECT_EQ(sem.value(), 1);
}

// The child writes its second byte before it gives the semaphore back. If vGetRes really waited,
// that byte is already in the pipe when it returns.
TEST(PortSemaphore, TakeWaitsUntilTheOtherProcessGivesItBack) {
    PortSem sem;
    ASSERT_GE(sem.id, 0);
    int held[2], released[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(released), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SEM_UNDO the kernel reverts the take if the child dies early, so the parent cannot
        // hang in vGetRes.
        struct sembuf take{0, -1, SEM_UNDO};
        semop(sem.id, &take, 1);
        (void)!write(held[1], "h", 1);
        // Holds the semaphore long enough for the parent to reach vGetRes while it is still taken.
        usleep(100 * 1000);
        (void)!write(released[1], "r", 1);
        struct sembuf give{0, 1, SEM_UNDO};
        semop(sem.id, &give, 1);
        // _exit skips the destructors; a normal return would run PortSem's in the child and remove
        // the set the parent still uses.
        _exit(0);
    }
    char c = 0;
    struct pollfd pf{held[0], POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    ASSERT_EQ(read(held[0], &c, 1), 1);
    vGetRes(sem.id);
    struct pollfd pr{released[0], POLLIN, 0};
    // A timeout of 0 matters here: waiting would let the byte arrive late and hide a semaphore
    // taken too early.
    EXPECT_EQ(poll(&pr, 1, 0), 1) << "taken while the other process still held it";
    vRelRes(sem.id);
    int st = 0;
    waitpid(pid, &st, 0);
    for (int fd : {held[0], held[1], released[0], released[1]}) close(fd);
}

// ------------------------------------------------------------------ serial send

TEST(SerialCircuit, SecondRtuOnThePortTakesTheFirstOnesDescriptorAndSettings) {
    PtyPort pty(5);
    FrameBuffer fb;
    Rtu a(1, CIRCUIT_SERIAL, serialRecord(0, 5, 9600));
    Rtu b(2, CIRCUIT_SERIAL, serialRecord(0, 5, 19200));
    // Stands first in the list on another port, so the search for an open descriptor has to pass
    // over it and go by port number.
    Rtu other(3, CIRCUIT_SERIAL, serialRecord(0, 6, 9600));
    RtuList list{&other, &a, &b};
    PortSem semA, semB;
    a.node.pCircuit->lSemOrCountdown = semA.id;
    b.node.pCircuit->lSemOrCountdown = semB.id;

    // A read of one holding register from station 1, with its CRC in the last two bytes.
    const Bytes req = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    std::memcpy(_pBfr, req.data(), req.size());
    ASSERT_EQ(iModSendCom(&a.node, 8), 0);
    ASSERT_GE(a.node.iHandle, 0);
    EXPECT_EQ(pty.take(8), req);
    vGiveBackPort();

    std::memcpy(_pBfr, req.data(), req.size());
    ASSERT_EQ(iModSendCom(&b.node, 8), 0);
    EXPECT_EQ(b.node.iHandle, a.node.iHandle);
    EXPECT_EQ(pty.take(8), req);
    vGiveBackPort();

    termios t{};
    ASSERT_EQ(tcgetattr(a.node.iHandle, &t), 0);
    // b asks for 19200, so finding 9600 on the shared descriptor shows that b's own settings were
    // not applied.
    EXPECT_EQ(cfgetospeed(&t), B9600) << "the second RTU configured the port again";
    iVxCloseCom(a.node.iHandle);
}

TEST(SerialCircuit, SemaphoreSetIsFoundByItsKeyAndNeverCreated) {
    PtyPort pty(5);
    FrameBuffer fb;
    // The process id in the low half keeps parallel runs apart. The second key differs in one bit:
    // 0x4D421234 gives 0x4D431234.
    const key_t key = static_cast<key_t>(0x4D420000 | (getpid() & 0xFFFF));
    const key_t missing = key ^ 0x00010000;
    // Clears what an aborted run may have left under either key; PortSem's exclusive create would
    // fail on it. Without IPC_CREAT a missing set just yields -1, and semctl then fails without
    // effect.
    semctl(semget(missing, 2, 0), 0, IPC_RMID);
    semctl(semget(key, 2, 0), 0, IPC_RMID);
    PortSem sem(key);
    ASSERT_GE(sem.id, 0);

    Rtu a(1, CIRCUIT_SERIAL, serialRecord(key, 5, 9600));
    Rtu b(2, CIRCUIT_SERIAL, serialRecord(missing, 5, 9600));
    RtuList list{&a, &b};
    std::memcpy(_pBfr, "\x01\x07\x41\xE2", 4);
    ASSERT_EQ(iModSendCom(&a.node, 4), 0);
    EXPECT_EQ(a.node.pCircuit->lSemOrCountdown, sem.id);
    EXPECT_EQ(sem.value(), 0) << "the port is held until the reply";
    // No station answers on the pty, so the receive ends with -2, and it gives the port back on
    // that path as well.
    EXPECT_EQ(iModRecvCom(&a.node), -2);
    EXPECT_EQ(sem.value(), 1);

    // A port without its set is used without locking.
    b.node.iHandle = -1;
    ASSERT_EQ(iModSendCom(&b.node, 4), 0);
    EXPECT_EQ(b.node.pCircuit->lSemOrCountdown, -1);
    // Looks the key up without creating it: -1 proves that the send did not make a set of its own.
    EXPECT_EQ(semget(missing, 2, 0), -1);
    EXPECT_EQ(iModRecvCom(&b.node), -2);
    iVxCloseCom(a.node.iHandle);
}

TEST(SerialCircuit, FailedWriteGivesTheSemaphoreBack) {
    FrameBuffer fb;
    PortSem sem;
    Rtu a(1, CIRCUIT_SERIAL, serialRecord(0, 5, 9600));
    RtuList list{&a};
    a.node.pCircuit->lSemOrCountdown = sem.id;
    // A valid descriptor that is open for reading only: the send has no reason to open the port,
    // and its write fails.
    a.node.iHandle = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(a.node.iHandle, 0);
    std::memcpy(_pBfr, "\x01\x07\x41\xE2", 4);
    EXPECT_EQ(iModSendCom(&a.node, 4), -1);
    EXPECT_EQ(sem.value(), 1);
    // iSendMsg reports the failed attempt as -2 where iModSendCom says -1; the semaphore must be
    // free after both.
    EXPECT_EQ(iSendMsg(&a.node, 4), -2);
    EXPECT_EQ(sem.value(), 1);
    close(a.node.iHandle);
}

// The lines f logs with every level let through.
template <class F>
std::vector<std::string> logged(F f) {
    // The lambda is run inside captureDiag and may set variables of the caller by reference.
    // _lDiagLevel is global and is put back for the tests that follow.
    vOpenCapturedDiag("MBCIRC");
    vVxDiagSet(DIAG_DUMP);
    const uint32_t saved = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    auto lines = captureDiag("MBCIRC", f);
    _lDiagLevel = saved;
    return lines;
}

// A port that does not open fails the RTU's attempt, logged once for a run
// of failures; the next send tries again, and the master's queue stays.
TEST(SerialCircuit, PortThatDoesNotOpenFailsTheAttemptOnly) {
    PtyPort pty(5);
    const std::string link = pty.root + "/dev/obncomm5";
    // Without the link the open fails with ENOENT, which gives the error text expected below. The
    // pty itself stays open, so making the link again is enough to bring the port back.
    std::filesystem::remove(link);
    FrameBuffer fb;
    Rtu a(1, CIRCUIT_SERIAL, serialRecord(0, 5, 9600));
    RtuList list{&a};
    const int own = saltrune::iQueueCreate(IPC_PRIVATE);
    ASSERT_GE(own, 0);
    const int32_t savedQid = _iMyMSQID;
    _iMyMSQID = own;
    const Bytes req = {0x01, 0x07, 0x41, 0xE2};
    auto send = [&] {
        std::memcpy(_pBfr, req.data(), req.size());
        return iModSendCom(&a.node, 4);
    };
    const std::vector<std::string> once{"Failed to open com port: No such file or directory"};

    int r = 0;
    EXPECT_EQ(logged([&] { r = send(); }), once);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(a.node.iHandle, -1);
    EXPECT_TRUE(logged([&] { r = send(); }).empty()) << "logged again within the same run";
    EXPECT_EQ(r, -1);
    std::memcpy(_pBfr, req.data(), req.size());
    EXPECT_EQ(iSendMsg(&a.node, 4), -2);

    std::filesystem::create_symlink(ptsname(pty.master), link);
    ASSERT_EQ(send(), 0);
    ASSERT_GE(a.node.iHandle, 0);
    EXPECT_EQ(pty.take(4), req);

    // Closed and gone again: a new run, logged again.
    iVxCloseCom(a.node.iHandle);
    // Closing the descriptor does not change the node's field; it has to be reset by hand, or the
    // next send would use the closed number and not try to open the port.
    a.node.iHandle = -1;
    std::filesystem::remove(link);
    EXPECT_EQ(logged([&] { r = send(); }), once);
    EXPECT_EQ(r, -1);

    struct msqid_ds ds;
    // IPC_STAT fails on a removed queue, so success shows that the failed opens left it in place.
    EXPECT_EQ(msgctl(own, IPC_STAT, &ds), 0) << "the master's queue was removed";
    saltrune::iQueueRemove(own);
    _iMyMSQID = savedQid;
}

Bytes frame512() {
    Bytes b(FRAME_SIZE);
    // Values run from 0x20 to 0x79 and start again at index 90. They contain no control characters
    // such as XON or XOFF, which a terminal could act on.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x20 + i % 90);
    return b;
}

// A port that takes nothing for a while (output held, as by XOFF): the
// frame goes out whole once the line moves again, within the line time.
TEST(SerialCircuit, FrameHeldBackByTheLineIsCompleted) {
    PtyPort pty(5);
    FrameBuffer fb;
    // The low rate makes the time allowed for the frame long: at about ten bits a byte, one byte
    // alone takes 0.2 s, more than the 100 ms for which the line is held.
    Rtu a(1, CIRCUIT_SERIAL, serialRecord(0, 5, 50));
    RtuList list{&a};
    PortSem sem;
    a.node.pCircuit->lSemOrCountdown = sem.id;
    std::memcpy(_pBfr, "\x01\x07\x41\xE2", 4);
    ASSERT_EQ(iModSendCom(&a.node, 4), 0);  // opens the port
    ASSERT_EQ(pty.take(4).size(), 4u);
    vGiveBackPort();

    const int fd = a.node.iHandle;
    ASSERT_EQ(tcflow(fd, TCOOFF), 0);
    const Bytes frame = frame512();
    Bytes got;
    // The release has to come from a second thread, because iModSendCom blocks this one while the
    // line is held.
    std::thread line([&] {
        usleep(100 * 1000);  // the send finds the line held
        tcflow(fd, TCOON);
        got = pty.take(frame.size());
    });
    std::memcpy(_pBfr, frame.data(), frame.size());
    const int r = iModSendCom(&a.node, static_cast<int>(frame.size()));
    // got belongs to the thread until the join, so it may be compared only after it.
    line.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(got, frame);
    EXPECT_EQ(sem.value(), 0) << "held for the reply";
    vGiveBackPort();
    iVxCloseCom(fd);
}

// A line that never takes the frame: the attempt fails (never counted as
// sent) and the port is given back.
TEST(SerialCircuit, FrameTheLineNeverTakesFails) {
    PtyPort pty(5);
    FrameBuffer fb;
    // The high rate keeps the test short: a byte of ten bits takes about 87 microseconds, so the
    // allowed time soon runs out.
    Rtu a(1, CIRCUIT_SERIAL, serialRecord(0, 5, 115200));
    RtuList list{&a};
    PortSem sem;
    a.node.pCircuit->lSemOrCountdown = sem.id;
    std::memcpy(_pBfr, "\x01\x07\x41\xE2", 4);
    ASSERT_EQ(iModSendCom(&a.node, 4), 0);
    vGiveBackPort();
    ASSERT_EQ(tcflow(a.node.iHandle, TCOOFF), 0);
    const Bytes frame = frame512();
    std::memcpy(_pBfr, frame.data(), frame.size());
    EXPECT_EQ(iSendMsg(&a.node, static_cast<int>(frame.size())), -2);
    EXPECT_EQ(sem.value(), 1);
    tcflow(a.node.iHandle, TCOON);
    iVxCloseCom(a.node.iHandle);
}

TEST(SerialCircuit, ShortRecordIsNotSent) {
    FrameBuffer fb;
    // Twenty zero bytes are too few for a serial record. The send gives up before it opens
    // anything, which is why no pty is needed here.
    Rtu a(1, CIRCUIT_SERIAL, Bytes(20, 0));
    RtuList list{&a};
    EXPECT_EQ(iModSendCom(&a.node, 4), -1);
    EXPECT_EQ(a.node.iHandle, -1);
}

// ------------------------------------------------------------ shared TCP connections

constexpr uint32_t kIpA = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kIpB = 0x0A000002;

TEST(TcpCircuit, ConnectionGoesToRtusWithTheSameAddressAtTheSameIndex) {
    Rtu owner(1, CIRCUIT_TCP, tcpRecord(30, {{kIpA, 502}, {kIpB, 502}}));
    Rtu same(2, CIRCUIT_TCP, tcpRecord(10, {{kIpA, 502}}));
    Rtu sameToo(3, CIRCUIT_TCP, tcpRecord(10, {{kIpA, 502}, {kIpB, 503}}));
    Rtu otherIndex(4, CIRCUIT_TCP, tcpRecord(10, {{kIpB, 502}, {kIpA, 502}}));
    Rtu otherPort(5, CIRCUIT_TCP, tcpRecord(10, {{kIpA, 503}}));
    Rtu otherIp(6, CIRCUIT_TCP, tcpRecord(10, {{kIpB, 502}}));
    Rtu sameAddress(1, CIRCUIT_TCP, tcpRecord(10, {{kIpA, 502}}));
    Rtu serial(7, CIRCUIT_SERIAL, serialRecord(0, 5, 9600));
    Rtu cutTable(8, CIRCUIT_TCP, Bytes(10, 0));
    Rtu pastCount(9, CIRCUIT_TCP, tcpRecord(10, {{kIpA, 502}}));
    RtuList list{&owner, &same, &sameToo, &otherIndex, &otherPort, &otherIp, &sameAddress, &serial, &cutTable,
                 &pastCount};
    // The node is still linked through pNext, so the walk has to stop at the count and not just at
    // the end of the list.
    _cRtu = 9;  // the last one is not counted

    // 42 is just a number to be copied from node to node; nothing is connected in this test.
    owner.node.iHandle = 42;
    owner.node.lIdleLeft = 30;
    const uint8_t abA[4] = {10, 0, 0, 1};
    vOpenSameCircuit(&owner.node, 0, abA, 502);

    const struct {
        Rtu* r;
        bool bShares;
    } want[] = {{&same, true},          {&sameToo, true}, {&otherIndex, false}, {&otherPort, false},
                {&otherIp, false},      {&sameAddress, false}, {&serial, false}, {&cutTable, false},
                {&pastCount, false}};
    for (const auto& w : want) {
        EXPECT_EQ(w.r->node.iHandle == 42, w.bShares) << "RTU " << w.r->node.lAddress;
        if (w.bShares) {
            // The sharers' own records say 10, so 30 shows that the owner's remaining idle time
            // came along with the descriptor.
            EXPECT_EQ(w.r->node.lIdleLeft, 30);
        }
    }

    vCloseSameCircuit(&owner.node);
    EXPECT_EQ(owner.node.iHandle, 42) << "the closer marks itself";
    for (const auto& w : want) EXPECT_EQ(w.r->node.iHandle, -1) << "RTU " << w.r->node.lAddress;
}

// A node that already has a descriptor is left alone by both calls: opening does not replace 43
// with 42, and closing resets only nodes that carry the owner's descriptor.
TEST(TcpCircuit, RtuOnAConnectionOfItsOwnKeepsIt) {
    Rtu owner(1, CIRCUIT_TCP, tcpRecord(30, {{kIpA, 502}}));
    Rtu busy(2, CIRCUIT_TCP, tcpRecord(30, {{kIpA, 502}}));
    RtuList list{&owner, &busy};
    owner.node.iHandle = 42;
    busy.node.iHandle = 43;
    const uint8_t abA[4] = {10, 0, 0, 1};
    vOpenSameCircuit(&owner.node, 0, abA, 502);
    EXPECT_EQ(busy.node.iHandle, 43);
    vCloseSameCircuit(&owner.node);
    EXPECT_EQ(busy.node.iHandle, 43);
}

}  // namespace
