// The engine between host lines and the shared line: who gets which bytes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_io.hpp"
#include "mux.hpp"
#include "saltrune/crc16.hpp"
#include "saltrune/dnp3_crc.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int SHARED = 100;

// Appends the Modbus CRC-16, started at 0xFFFF, in the byte order uVxCrc16 stores it. The DLE
// frames with a CRC are closed by it too.
Bytes mb(Bytes b) {
    uint8_t c[2];
    uVxCrc16(c, b.data(), static_cast<uint16_t>(b.size()), 0xFFFF);
    b.push_back(c[0]);
    b.push_back(c[1]);
    return b;
}

Bytes dnp(uint8_t ctl, uint16_t dest, uint16_t src, const Bytes& user = {}) {
    Bytes f = {0x05, 0x64, static_cast<uint8_t>(5 + user.size()), ctl, static_cast<uint8_t>(dest),
               static_cast<uint8_t>(dest >> 8), static_cast<uint8_t>(src), static_cast<uint8_t>(src >> 8), 0, 0};
    saltrune::vDnp3CrcPut(f.data(), 8);
    for (size_t k = 0; k < user.size(); k += 16) {
        size_t n = std::min<size_t>(16, user.size() - k);
        f.insert(f.end(), user.begin() + static_cast<long>(k), user.begin() + static_cast<long>(k + n));
        f.resize(f.size() + 2);
        saltrune::vDnp3CrcPut(f.data() + f.size() - n - 2, n);
    }
    return f;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One engine on fake lines. Hosts are added first, then start() builds the engine, which keeps its
// own copy of the configuration: a later add() or change of cfg shows only after another start().
struct Rig {
    muxtest::FakeIo io;
    saltrune::MuxManagerConfig cfg;
    // Declared after io because the engine holds a reference to it and must be destroyed first.
    std::unique_ptr<mux::Mux> m;

    Rig() {
        cfg.lPort = 1;
        cfg.lBufferSize = 256;
        cfg.lDemark = 20;
    }
    // Returns the row of the new host; the same number serves for fd(), got(), hostSends() and
    // m->hosts.
    int add(int32_t type, int32_t bufLen = 256, int32_t kp = 0, int32_t kmin = 0, int32_t kmax = 0) {
        auto& h = cfg.hosts[static_cast<size_t>(cfg.lHostCount)];
        h.lPort = 2 + cfg.lHostCount;
        h.lType = type;
        h.lBufferLength = bufLen;
        h.lKeyPosition = kp;
        h.lKeyMin = kmin;
        h.lKeyMax = kmax;
        std::snprintf(h.acComment, sizeof h.acComment, "host%d", cfg.lHostCount);
        return cfg.lHostCount++;
    }
    static int fd(int k) { return 10 + k; }
    // Does the caller's part of the setup: the engine builds its tables but opens no ports, so the
    // descriptors are filled in afterwards.
    void start() {
        m = std::make_unique<mux::Mux>(io, cfg);
        m->vInitMuxTbls();
        m->iSharedFd = SHARED;
        for (size_t k = 0; k < m->hosts.size(); ++k) {
            m->hosts[k].fd = fd(static_cast<int>(k));
            if (m->hosts[k].cfg.lType == mux::HOST_SPY && m->iSpyFd < 0) m->iSpyFd = fd(static_cast<int>(k));
        }
    }
    // One polling pass with the frame waiting on host k.
    Bytes hostSends(int k, const Bytes& b) {
        io.vFeed(fd(k), b);
        m->wHandleTblRecv();
        return io.vTake(SHARED);
    }
    void line(const Bytes& b) {
        io.vFeed(SHARED, b);
        m->wRecvShare();
    }
    Bytes got(int k) { return io.vTake(fd(k)); }
};

const Bytes REQ1 = mb({0x01, 0x03, 0x00, 0x00, 0x00, 0x02});
const Bytes REQ2 = mb({0x02, 0x03, 0x00, 0x10, 0x00, 0x02});
const Bytes REP1 = mb({0x01, 0x03, 0x04, 0x00, 0x01, 0x00, 0x02});
const Bytes REP2 = mb({0x02, 0x03, 0x04, 0x00, 0x0B, 0x00, 0x0C});

TEST(MuxModbus, RepliesGoToTheirOwnHostAndTheSpySeesBothWays) {
    Rig r;
    const int a = r.add(mux::HOST_MODBUS_RTU), b = r.add(mux::HOST_MODBUS_RTU), spy = r.add(mux::HOST_SPY);
    r.start();
    EXPECT_EQ(r.hostSends(a, REQ1), REQ1);
    EXPECT_EQ(r.hostSends(b, REQ2), REQ2);
    r.line(cat(REP2, REP1));  // one burst, the second host's reply first
    EXPECT_EQ(r.got(a), REP1);
    EXPECT_EQ(r.got(b), REP2);
    EXPECT_EQ(r.m->uFill, 0u);
    EXPECT_EQ(r.got(spy), cat(cat(cat(REQ1, REQ2), REP1), REP2));  // replies in table order
    // Both keys are spent: a repeated reply goes nowhere.
    r.line(REP1);
    EXPECT_TRUE(r.got(a).empty());
}

// A burst without a match stays in the buffer in full, while a delivered reply also takes away the
// junk before it.
TEST(MuxModbus, SharedBurstsForOneHost) {
    Bytes bad = REP1;
    bad.back() ^= 0xFF;
    // An exception sets bit 0x80 in the function, 0x03 becoming 0x83, and has no byte count: three
    // bytes plus the CRC.
    const Bytes exc = mb({0x01, 0x83, 0x02});
    const Bytes wr = mb({0x01, 0x06, 0x00, 0x01, 0x00, 0x03});
    // Same unit and function as REP1 but other register values, so both fit the request. The later
    // one must win, and the older must not stay in the buffer.
    const Bytes older = mb({0x01, 0x03, 0x04, 0x00, 0x09, 0x00, 0x09});
    struct Row {
        const char* name;
        Bytes request, burst, delivered;
        size_t left;
    } rows[] = {
        {"reply", REQ1, REP1, REP1, 0},
        {"exception reply is five bytes", REQ1, exc, exc, 0},
        {"junk before the reply is cleaned up", REQ1, cat({0xFF, 0x00, 0x7E}, REP1), REP1, 0},
        {"bad CRC stays", REQ1, bad, {}, bad.size()},
        {"other unit stays", REQ1, REP2, {}, REP2.size()},
        {"reply not all in", REQ1, Bytes(REP1.begin(), REP1.begin() + 5), {}, 5},
        {"write reply", mb({0x01, 0x06, 0x00, 0x01, 0x00, 0x03}), wr, wr, 0},
        {"of two replies the last is taken", REQ1, cat(older, REP1), REP1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        const int a = r.add(mux::HOST_MODBUS_RTU);
        r.start();
        r.hostSends(a, row.request);
        r.line(row.burst);
        EXPECT_EQ(r.got(a), row.delivered);
        EXPECT_EQ(r.m->uFill, row.left);
    }
}

TEST(MuxModbus, ReplyKeyAgesOut) {
    Rig r;
    const int a = r.add(mux::HOST_MODBUS_RTU);
    r.start();
    r.hostSends(a, REQ1);
    // The fake clock moves only with the engine's sleeps, so the test itself carries it one
    // millisecond past the key's life.
    r.io.lNow += mux::REPLY_KEY_LIFE_MS + 1;
    r.line(REP1);
    EXPECT_TRUE(r.got(a).empty());
    // The next request's reply is the one delivered; the stale one is cleaned away.
    const Bytes fresh = mb({0x01, 0x03, 0x04, 0x00, 0x07, 0x00, 0x07});
    r.hostSends(a, REQ1);
    r.line(fresh);
    EXPECT_EQ(r.got(a), fresh);
    EXPECT_EQ(r.m->uFill, 0u);
}

TEST(MuxModbus, HostThatStartedANewRequestLosesTheOldReply) {
    Rig r;
    const int a = r.add(mux::HOST_MODBUS_RTU);
    r.start();
    r.hostSends(a, REQ1);
    // This byte is fed but not polled, so it is still waiting on the host's port when the old
    // reply comes in. The reply must be dropped then, neither delivered nor kept.
    r.io.vFeed(Rig::fd(a), {0x01});
    r.line(REP1);
    EXPECT_TRUE(r.got(a).empty());
    EXPECT_EQ(r.m->uFill, 0u);
}

// The key is the byte at position 1 of the request, counted from 0 and configured for 0x20 to
// 0x2F; here it is 0x21. The reply has that byte at position 1 too, so delivery starts one byte
// before it, at 0x7E in each row. The run ends at the next burst, at the host's buffer length or
// with the data.
TEST(MuxKeyWindow, RunEndsAtTheNextFrameAndAtTheBufferLength) {
    const Bytes one = {0x7E, 0x21, 0x01, 0x02, 0x03};
    const Bytes other = {0x7E, 0x30, 0x09, 0x09};
    struct Row {
        const char* name;
        int32_t bufLen;
        std::vector<Bytes> bursts;
        Bytes delivered;
        size_t left;
    } rows[] = {
        {"one burst", 64, {one}, one, 0},
        {"cut where the next burst began", 64, {one, other}, one, other.size()},
        {"cut at the buffer length", 3, {one}, {0x7E, 0x21, 0x01}, 2},
        {"junk before the key", 64, {cat({0x00}, one)}, one, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        const int a = r.add(mux::HOST_KEY_WINDOW, row.bufLen, 1, 0x20, 0x2F);
        r.start();
        r.hostSends(a, {0xA0, 0x21, 0x05});
        // Each call marks a burst start, which the second row needs: five bytes are delivered and
        // the four of the next burst stay. The fake port itself keeps no gaps between bytes.
        for (const Bytes& b : row.bursts) r.m->vAppendShared(b.data(), b.size());
        r.m->vRouteShared();
        EXPECT_EQ(r.got(a), row.delivered);
        EXPECT_EQ(r.m->uFill, row.left);
    }
}

// The length byte is the data size less 5, so at least five data bytes are needed. Eight give 3,
// and the closing 0x10 0x03 stands at offset 3 + 8 = 11.
Bytes dleSum(const Bytes& data) {
    Bytes f = {0x10, 0x02, static_cast<uint8_t>(data.size() + 3 - 8)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x10);
    f.push_back(0x03);
    uint8_t s = 0;
    // Sums the frame from the first 0x10 to the closing 0x03, modulo 256. For data 1 to 8 that is
    // 76, and the check byte is one less, 75.
    for (uint8_t b : f) s = static_cast<uint8_t>(s + b);
    f.push_back(static_cast<uint8_t>(s - 1));
    return f;
}

Bytes dleCrc(const Bytes& data) {
    Bytes f = {0x10, 0x02, static_cast<uint8_t>(data.size() + 3 - 8)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0x10);
    f.push_back(0x03);
    return mb(f);
}

// No host sends anything here, so these frames must be recognised by framing and check bytes
// alone, with no reply key. In the junk row the stray 0x10 right before the real start must not
// hide it.
TEST(MuxDle, FramesAreTakenWithoutARequest) {
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    Bytes badSum = dleSum(data);
    badSum.back() ^= 1;
    struct Row {
        const char* name;
        int32_t type;
        Bytes burst, delivered;
        size_t left;
    } rows[] = {
        {"sum frame", mux::HOST_DLE_SUM, dleSum(data), dleSum(data), 0},
        {"sum frame after junk", mux::HOST_DLE_SUM, cat({0x55, 0x10}, dleSum(data)), dleSum(data), 0},
        {"wrong sum stays", mux::HOST_DLE_SUM, badSum, {}, badSum.size()},
        {"CRC frame", mux::HOST_DLE_CRC, dleCrc(data), dleCrc(data), 0},
        {"sum frame is no CRC frame", mux::HOST_DLE_CRC, dleSum(data), {}, dleSum(data).size()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        const int a = r.add(row.type);
        r.start();
        r.line(row.burst);
        EXPECT_EQ(r.got(a), row.delivered);
        EXPECT_EQ(r.m->uFill, row.left);
    }
}

TEST(MuxCopies, GluttonFirstTakesTheWholeBuffer) {
    Rig r;
    // The order of the rows matters: the glutton stands before the Modbus host and empties the
    // buffer, so a reply that fits the host's key does not reach it.
    const int g = r.add(mux::HOST_GLUTTON), a = r.add(mux::HOST_MODBUS_RTU), spy = r.add(mux::HOST_SPY),
              spy2 = r.add(mux::HOST_SPY);
    r.start();
    r.hostSends(a, REQ1);
    r.line(REP1);
    EXPECT_EQ(r.got(g), REP1);
    EXPECT_TRUE(r.got(a).empty());
    EXPECT_EQ(r.got(spy), cat(REQ1, REP1));
    EXPECT_TRUE(r.got(spy2).empty());  // only the first spy is written
}

TEST(MuxSetup, HostCountAboveTenIsCapped) {
    Rig r;
    for (int k = 0; k < 10; ++k) r.add(mux::HOST_MODBUS_RTU);
    r.cfg.lHostCount = 12;
    r.start();
    EXPECT_EQ(r.m->hosts.size(), 10u);
    r.cfg.lHostCount = -3;
    r.start();
    EXPECT_TRUE(r.m->hosts.empty());
}

// Transport byte, application control with sequence 1, function 1 (read), then object 60 variation
// 1 and qualifier 6. Ten header bytes, these six and one block CRC make 18.
const Bytes READ_CLASS0 = {0xC0, 0xC1, 0x01, 0x3C, 0x01, 0x06};

// An outstation's answer: control 0x44 has no direction bit, function 0x81 is a response and two
// zero indication bytes follow. With con set and seq 1 the application control is 0xE1; seq must
// stay in 0 to 15 or it runs into the flag bits.
Bytes response(uint16_t dest, uint16_t src, uint8_t seq = 1, bool con = false) {
    return dnp(0x44, dest, src, {0xC0, static_cast<uint8_t>(0xC0 | (con ? 0x20 : 0) | seq), 0x81, 0x00, 0x00});
}

TEST(MuxDnp3, LinkStatusRequestIsAnsweredOnlyDuringAnExchange) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12);
    r.start();
    const Bytes req = dnp(0x49, 1, 10);
    r.line(req);
    EXPECT_TRUE(r.io.vTake(SHARED).empty());  // no exchange open: it waits in the buffer
    // Fill and burst starts are cleared together, since a start may not lie past the bytes in use.
    r.m->uFill = 0;
    r.m->burstStarts.clear();
    const Bytes read = dnp(0xC4, 10, 1, READ_CLASS0);
    EXPECT_EQ(r.hostSends(a, read), read);
    Bytes badReq = req;
    badReq[8] ^= 1;
    r.line(badReq);
    EXPECT_TRUE(r.io.vTake(SHARED).empty());
    r.m->uFill = 0;
    r.m->burstStarts.clear();
    r.line(req);
    EXPECT_EQ(r.io.vTake(SHARED), dnp(0x8B, 10, 1));
    EXPECT_TRUE(r.got(a).empty());
    // Behind a frame it is answered too, and the frame still goes to its host.
    const Bytes resp = response(1, 10);
    r.line(cat(resp, req));
    EXPECT_EQ(r.io.vTake(SHARED), dnp(0x8B, 10, 1));
    EXPECT_EQ(r.got(a), resp);
    EXPECT_EQ(r.m->hosts[0].dnp.wMastWants, 0);  // the final response: the host waits for nothing
}

TEST(MuxDnp3, FramesGoToTheHostTheyAreAddressedTo) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12), b = r.add(mux::HOST_DNP3, 292, 12), spy = r.add(mux::HOST_SPY);
    r.start();
    r.hostSends(a, dnp(0xC4, 10, 1, READ_CLASS0));
    r.hostSends(b, dnp(0xC4, 11, 3, READ_CLASS0));
    r.got(spy);
    // Both exchanges open; the second host's answer comes first, then a
    // frame for an address no host has.
    const Bytes toB = response(3, 11), toA = response(1, 10), stray = response(7, 12);
    r.line(cat(cat(toB, stray), toA));
    EXPECT_EQ(r.got(a), toA);
    EXPECT_EQ(r.got(b), toB);
    // The stray frame is removed too, though no host takes it, and the spy gets all three in line
    // order.
    EXPECT_EQ(r.m->uFill, 0u);
    EXPECT_EQ(r.got(spy), cat(cat(toB, stray), toA));
}

TEST(MuxDnp3, ConfirmedResponseWaitsForTheHostsConfirm) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12);
    r.start();
    r.hostSends(a, dnp(0xC4, 10, 1, READ_CLASS0));
    const Bytes resp = response(1, 10, 1, true);
    r.line(resp);
    EXPECT_EQ(r.got(a), resp);
    mux::Host& h = r.m->hosts[0];
    EXPECT_EQ(h.dnp.wSlavWants, mux::SLAV_APP_CONFIRM);
    EXPECT_NE(h.wKey, mux::KEY_NONE);
    // The host's confirm closes it; the read of it ends at 15 bytes.
    const Bytes confirm = dnp(0xC4, 10, 1, {0xC0, 0xC1, 0x00});
    r.io.vFeed(Rig::fd(a), cat(confirm, {0x05, 0x64}));
    EXPECT_EQ(r.m->wHostRecv(a), 15);
    // The direct wHostRecv call forwards nothing, and the two bytes behind the confirm must not
    // mix with the next feed. The confirm is then fed again for a full pass.
    r.io.in[Rig::fd(a)].clear();
    r.io.vFeed(Rig::fd(a), confirm);
    r.m->wHandleTblRecv();
    EXPECT_EQ(r.io.vTake(SHARED), confirm);
    EXPECT_EQ(h.dnp.wSlavWants, 0);
    EXPECT_EQ(h.wKey, mux::KEY_NONE);
}

// A host read may stop at 10 or 15 bytes when a whole frame ends there, so the start of a
// following frame is not taken with it.
TEST(MuxDnp3, HostReadEndsEarlyOnlyForWholeFrames) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12);
    r.start();
    const Bytes status = dnp(0xC9, 10, 1), read = dnp(0xC4, 10, 1, READ_CLASS0);
    r.io.vFeed(Rig::fd(a), cat(status, {0x05, 0x64, 0x05}));
    EXPECT_EQ(r.m->wHostRecv(a), 10);
    r.io.in[Rig::fd(a)].clear();
    r.io.vFeed(Rig::fd(a), read);  // 18 bytes: no early end at 10 or 15
    EXPECT_EQ(r.m->wHostRecv(a), 18);
}

}  // namespace

namespace {

TEST(MuxDnp3, PollingStaysOnTheHostItsOutstationWaitsFor) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12), b = r.add(mux::HOST_MODBUS_RTU);
    r.start();
    r.hostSends(a, dnp(0xC4, 10, 1, READ_CLASS0));
    r.line(response(1, 10, 1, true));  // confirmed: the outstation waits for the host
    r.got(a);
    mux::Host& h = r.m->hosts[0];
    ASSERT_EQ(h.dnp.wSlavWants, mux::SLAV_APP_CONFIRM);
    // The next pass starts with the DNP3 host again; silent, it loses one
    // bit and the pass goes on to the Modbus host.
    EXPECT_EQ(r.hostSends(b, REQ2), REQ2);
    EXPECT_EQ(h.dnp.wSlavWants, 0);
    EXPECT_EQ(r.m->iCurrent, b);
}

// wMastWants starts at 1 + 4 = 5. The response clears 4, and the host's silence over the wait
// clears 1.
TEST(MuxDnp3, SilentHostLosesAMastWantsBitAfterTheWait) {
    Rig r;
    const int a = r.add(mux::HOST_DNP3, 292, 12);
    r.start();
    // Confirmed user data asks a link confirmation of the outstation.
    r.hostSends(a, dnp(0xF3, 10, 1, READ_CLASS0));
    mux::Host& h = r.m->hosts[0];
    ASSERT_EQ(h.dnp.wMastWants, mux::WANT_LINK_CONFIRM | mux::WANT_RESPONSE);
    // Its response asks a link confirmation back; the host never gives it.
    const int64_t t0 = r.io.lNow;
    // Control 0x73 is user data from the outstation that asks a link confirmation. Fake time
    // passes only in the engine's sleeps, so the difference to t0 is the wait itself.
    r.line(dnp(0x73, 1, 10, {0xC0, 0xC1, 0x81, 0x00, 0x00}));
    EXPECT_EQ(h.dnp.wSlavWants, mux::SLAV_LINK_CONFIRM);
    EXPECT_GE(r.io.lNow - t0, 1000);  // the bounded wait for the host
    EXPECT_EQ(h.dnp.wMastWants, 0);   // response in; the link confirm bit given up
}

}  // namespace
