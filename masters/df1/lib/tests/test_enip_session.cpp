/*
 * Checks how an EtherNet/IP session is opened, first the bytes of each request and then the whole
 * exchange. The request tests compare the builders' output with literal hex and expect 0 where a
 * request cannot be built. The exchange test queues the peer's replies on a fake line before it
 * calls the open, so no second thread has to answer. It then compares the result, the noted link
 * fault, the bytes sent and the diagnostic lines with a table that covers two sets of rules. Its
 * expected requests come from the same builders, so it relies on the request tests for their exact
 * layout.
 */
#include <gtest/gtest.h>

#include <array>

#include "enip_session.hpp"
#include "hex.hpp"

namespace {

// A route of two hops (backplane slot 2, then port 2 to station 7) before
// the Message Router: a path neither program's own route has, so the
// length words are seen to follow the path.
const uint8_t kTwoHops[] = {0x01, 0x02, 0x12, 0x01, 0x07, 0x00, 0x20, 0x02, 0x24, 0x01};

// Nearly every field has bytes that differ from one another, so a wrong byte order shows in the
// hex: 0x11223344 must appear as 44332211. The one uRpi and the one wParams are each sent twice,
// once for either direction.
enip::ForwardOpen xOpen(std::span<const uint8_t> path) {
    enip::ForwardOpen fo;
    fo.uSession = 0x11223344;
    fo.bTimeoutTicks = 14;
    fo.wConnSerial = 0x0507;
    fo.wVendor = 0x1234;
    fo.uOriginatorSerial = 0x0A0B0C0D;
    fo.bMultiplier = 1;
    fo.uRpi = 0x001F8240;
    fo.wParams = 0x4312;
    fo.path = path;
    return fo;
}

}  // namespace

TEST(EnipSession, ForwardOpenLengthsFollowThePath) {
    std::array<uint8_t, 128> out{};
    const size_t n = enip::uBuildForwardOpen(out, xOpen(kTwoHops));
    // With the ten-byte path this is 92 bytes. Three lengths depend on the path: 68 (0x44) behind
    // the header, 52 (0x34) for the item and 5 path words. A four-byte path would make them 62, 46
    // and 2.
    ASSERT_EQ(n, 24u + 16u + 42u + sizeof kTwoHops);
    EXPECT_EQ(X({out.data(), n}),
              X(H("6f00 4400 44332211 00000000 0000000000000000 00000000"  // 16 + 52 behind the header
                  "00000000 0000 0200 0000 0000 b200 3400"                 // item of 52
                  "54 02 20062401 0a 0e 00000000 0001000b 0705 3412 0d0c0b0a 01 000000"
                  "40821f00 1243 40821f00 1243 a3 05"                      // five path words
                  "0102 1201 0700 2002 2401")));
}

TEST(EnipSession, ForwardOpenRefusesWhatItCannotCarry) {
    std::array<uint8_t, 128> out{};
    const uint8_t abOdd[] = {0x20, 0x02, 0x24};  // a path is whole words
    // The buffer has ample room here, so the odd path length alone causes the 0.
    EXPECT_EQ(enip::uBuildForwardOpen(out, xOpen(abOdd)), 0u);
    // A buffer one byte short of the request.
    std::array<uint8_t, 24 + 16 + 42 + sizeof kTwoHops - 1> shortOut{};
    EXPECT_EQ(enip::uBuildForwardOpen(shortOut, xOpen(kTwoHops)), 0u);
}

TEST(EnipSession, RegisterCarriesTheSenderContextOrZeros) {
    std::array<uint8_t, 28> out{};
    const uint8_t abCtx[8] = {'c', 't', 'x', '-', '0', '0', '0', '1'};
    ASSERT_EQ(enip::uBuildRegister(out, abCtx), 28u);
    EXPECT_EQ(X(out), X(H("6500 0400 00000000 00000000 6374782d30303031 00000000 0100 0000")));
    // The array still holds the context of the call before, so this also shows that a null context
    // writes its eight zeros and does not just skip the field.
    ASSERT_EQ(enip::uBuildRegister(out, nullptr), 28u);
    EXPECT_EQ(X(out), X(H("6500 0400 00000000 00000000 0000000000000000 00000000 0100 0000")));
    std::array<uint8_t, 27> shortOut{};
    EXPECT_EQ(enip::uBuildRegister(shortOut, nullptr), 0u);
}

// ------------------------------------------------------------ the open

#include <sys/socket.h>

#include <string>
#include <vector>

#include "../../../../runtime/tests/diag_capture.hpp"
#include "df1.hpp"
#include "io.hpp"
#include "saltrune_test/fake_line.hpp"
#include "saltrune/diag_rate.hpp"

namespace {

// Four bytes of path make the Forward Open 24 + 16 + 42 + 4 = 86 bytes, the number expected in the
// diagnostic line below.
const uint8_t kPath[] = {0x20, 0x02, 0x24, 0x01};
const uint8_t kCtx[8] = {'c', 't', 'x', '-', '0', '0', '0', '1'};

// The peer's replies: the session 0x11223344, then the Forward Open reply
// with connection id 0x55667788 (general status at byte 42).
const char kRegisterOk[] = "6500 0400 44332211 00000000 0000000000000000 00000000 0100 0000";
// A refusal has the full 28 bytes; only the session of 0 and the status 0x69 in bytes 8 to 11, low
// byte first, tell it from a success.
const char kRegisterRefused[] = "6500 0400 00000000 69000000 0000000000000000 00000000 0100 0000";
// The header announces 46 (0x2e) bytes: 16 up to the end of the item header and the item's 30
// (0x1e). With the 24 of the header itself a whole reply is 70 bytes, the RespSize in the
// diagnostic text.
const char kOpenHead[] = "6f00 2e00 44332211 00000000 0000000000000000 00000000 00000000 0000 0200 0000 0000 b200 1e00";
const char kOpenOk[] = "d4 00 00 00 88776655 0001000b 0705 3412 0d0c0b0a 40821f00 40821f00 00 00";
const char kOpenRefused[] = "d4 00 01 01 88776655 0001000b 0705 3412 0d0c0b0a 40821f00 40821f00 00 00";
// The head still announces 30, so 24 + 16 + 14 = 54 bytes arrive where 70 are due.
const char kOpenCut[] = "d4 00 00 00 88776655 0001000b 0705";  // 14 of the 30 announced

enum class Rules { Pccc, Cip };

// The two sets differ in texts, sender context and in what is shown or noted. What a set leaves
// alone keeps the default of OpenRules, and the cases check that too: sRegisterGot is set for Cip
// only, so "Received 28" must not appear for Pccc.
enip::OpenRules xRules(Rules e) {
    enip::OpenRules r;
    r.pfSend = [](master::RtuNode* p, const uint8_t* b, size_t n) { return df1fam::io::bWriteAll(p->iHandle, b, n, 1000); };
    // The session is known only once the register reply is in, so the open calls back for this
    // request instead of being handed finished bytes.
    r.buildForwardOpen = [](std::span<uint8_t> out, uint32_t uSession) {
        enip::ForwardOpen fo = xOpen(kPath);
        fo.uSession = uSession;
        return enip::uBuildForwardOpen(out, fo);
    };
    r.sRegistered = e == Rules::Pccc ? "Session with RTU %d registered as %x" : "Session with RTU %d registered as 0x%8x";
    r.wShowCode = DIAG_DISPLAY;
    r.wDumpCode = DIAG_DUMP;
    if (e == Rules::Pccc) {
        r.sRegisterNoReply = "Failed receiving Register Session from RTU %d";
        r.sRegisterShort = "recv() = %d vs %d";
        r.bNoteRefusal = true;
        r.bShowBadOpenReply = true;
    } else {
        r.pContext = kCtx;
        r.sRegisterNoReply = "Timed out waiting for Session Handle";
        r.sRegisterGot = "Received %d from RegSession";
        r.bShowForwardOpen = true;
        r.uPauseUs = 1000;
    }
    return r;
}

struct OpenCase {
    const char* name;
    Rules eRules;
    std::string peer;        // hex of what the peer sends, all of it ready
    // With an empty peer this makes the read meet the end of the stream, which is noted as Closed.
    bool bPeerStopsSending;  // the peer closes its sending side after it
    bool bOpened;
    // Kept apart from bOpened because a refused or cut reply comes after the request has gone out,
    // while a failed registration must stop before it.
    bool bForwardOpenSent;
    master::LinkFault eNoted;
    std::vector<std::string> shown, notShown;
};

bool bShown(const std::vector<std::string>& lines, const std::string& s) {
    for (const auto& l : lines)
        if (l.find(s) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(EnipSession, OpenFollowsEachProgramsRules) {
    const std::string ok = std::string(kRegisterOk) + kOpenHead + kOpenOk;
    // The expected numbers follow from the replies: 1432778632 is 0x55667788 in decimal, and the
    // first 45 characters of kRegisterOk are 20 bytes, hence "20 vs 28".
    const std::vector<OpenCase> cases = {
        {"pccc opens", Rules::Pccc, ok, false, true, true, master::LinkFault::None,
         {"Session with RTU 5 registered as 11223344", "T3 connection established with RTU 5 as ID 1432778632"},
         {"Received 28", "Forward Open Sending"}},
        {"cip opens, its request shown", Rules::Cip, ok, false, true, true, master::LinkFault::None,
         {"Received 28 from RegSession", "Session with RTU 5 registered as 0x11223344", "Forward Open Sending 86 bytes"},
         {"recv() ="}},
        {"pccc refusal noted", Rules::Pccc, kRegisterRefused, false, false, false, master::LinkFault::BadReply,
         {"Failed to register session with RTU 5", "Response status code: 0x00000069"}, {}},
        {"cip refusal not noted", Rules::Cip, kRegisterRefused, false, false, false, master::LinkFault::None,
         {"Failed to register session with RTU 5", "Response status code: 0x00000069"}, {}},
        {"pccc short register reply", Rules::Pccc, std::string(kRegisterOk).substr(0, 45), false, false, false,
         master::LinkFault::BadReply, {"recv() = 20 vs 28", "Failed to register session with RTU 5"}, {}},
        {"pccc no register reply", Rules::Pccc, "", true, false, false, master::LinkFault::Closed,
         {"Failed receiving Register Session from RTU 5"}, {"Timed out waiting for Session Handle"}},
        {"cip no register reply", Rules::Cip, "", true, false, false, master::LinkFault::Closed,
         {"Timed out waiting for Session Handle"}, {"Failed receiving Register Session"}},
        {"pccc refused open shown", Rules::Pccc, std::string(kRegisterOk) + kOpenHead + kOpenRefused, false, false, true,
         master::LinkFault::None,
         {"TC3 RespSize=70, uSize=46 GenStat=1", "Unconnected Fwd Open Reply error: 0x01"}, {}},
        {"cip refused open", Rules::Cip, std::string(kRegisterOk) + kOpenHead + kOpenRefused, false, false, true,
         master::LinkFault::None, {"Unconnected Fwd Open Reply error: 0x01"}, {"TC3 RespSize"}},
        // Both programs refuse a Forward Open reply cut short.
        {"pccc cut open reply", Rules::Pccc, std::string(kRegisterOk) + kOpenHead + kOpenCut, false, false, true,
         master::LinkFault::Framing, {"TC3 RespSize=54, uSize=46", "Failed receiving T3 Session Response from RTU 5"}, {}},
        {"cip cut open reply", Rules::Cip, std::string(kRegisterOk) + kOpenHead + kOpenCut, false, false, true,
         master::LinkFault::Framing, {"Failed receiving T3 Session Response from RTU 5"}, {"TC3 RespSize"}},
    };
    vOpenCapturedDiag("ENIPTEST");
    vVxDiagSet(DIAG_DUMP);
    // The level is a global of the whole test program, so it is kept here and put back after the
    // loop.
    const uint32_t uSavedLevel = _lDiagLevel;
    _lDiagLevel = DIAG_DUMP;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's lines are a first of their kind: repeats within the
        // interval are only counted.
        saltrune::xDiagEachTable().vClear();
        saltrune_test::FakeLine line;
        ASSERT_TRUE(line.bOpen());
        // Both replies lie in one stream from the start. The open must take just the 28 bytes of
        // the first, or it would eat into the Forward Open reply behind it.
        ASSERT_TRUE(line.bFeed(H(c.peer)));
        // Only the peer's sending side closes, so the device can still write and its
        // RegisterSession can be compared below.
        if (c.bPeerStopsSending) ::shutdown(line.iPeer(), SHUT_WR);
        master::RtuNode rtu;
        rtu.lAddress = 5;
        rtu.iHandle = line.iDevice();
        const enip::OpenRules rules = xRules(c.eRules);
        enip::Opened o;
        bool bOpened = false;
        const auto lines = captureDiag("ENIPTEST", [&] { bOpened = enip::bOpen(&rtu, rules, o); });
        EXPECT_EQ(bOpened, c.bOpened);
        if (c.bOpened) {
            EXPECT_EQ(o.uSession, 0x11223344u);
            EXPECT_EQ(o.uConnId, 0x55667788u);
        }
        EXPECT_EQ(rtu.health.eNoted, c.eNoted);
        // The requests: RegisterSession with the program's context, then
        // the Forward Open carrying the session registered.
        std::array<uint8_t, 128> req{};
        const size_t uReg = enip::uBuildRegister(req, rules.pContext);
        std::string want = X({req.data(), uReg});
        if (c.bForwardOpenSent) {
            // The array can be used again, as want already holds the first request as text.
            // Comparing all that was sent also proves that no Forward Open follows a failed
            // registration.
            const size_t uFo = rules.buildForwardOpen(req, 0x11223344);
            want += " " + X({req.data(), uFo});
        }
        EXPECT_EQ(X(line.sent()), want);
        for (const auto& s : c.shown) EXPECT_TRUE(bShown(lines, s)) << s;
        for (const auto& s : c.notShown) EXPECT_FALSE(bShown(lines, s)) << s;
    }
    _lDiagLevel = uSavedLevel;
}
