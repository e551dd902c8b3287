// The Host Link receiver over a socket pair standing for the serial line,
// and FINS carried in Host Link FA frames.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fins.hpp"
#include "prot.hpp"
#include "test_support.hpp"

using namespace fins_test;

namespace {

// Feeds hand-written Host Link lines to the receiver and converts FINS to and from its FA text
// form. This helper closes a text with its check sum as two hex digits, an asterisk and a carriage
// return; the sum comes from the library's own routine. The receiver tests write the whole line
// into one end of a socket pair before reading the other, so a single thread is enough. The last
// test calls the converters directly on memory.
std::string withFcs(const std::string& body) {
    char fcs[3];
    std::snprintf(fcs, sizeof fcs, "%02X",
                  prot::bHostLinkFcs(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    return body + fcs + "*\r";
}

// Owns both sockets and the control block and releases them together; the node merely borrows
// fd[0].
struct Line {
    int fd[2] = {-1, -1};
    Rtu rtu{1};
    prot::ProtControlBlock* c = prot::pNewControl();
    Line() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        rtu.node.iHandle = fd[0];
        rtu.node.pIo = &master::kSocketIo;
        rtu.node.params.lTimeout = 100;
        rtu.node.lCircuitType = master::CIRCUIT_SERIAL;
        // The start of an FA command for unit 01 lies in the buffer before the receive; a good
        // answer replaces it with decoded bytes.
        std::memcpy(c->pCmdBuf, "@01FA0", 6);
    }
    ~Line() {
        close(fd[0]);
        close(fd[1]);
        prot::vFreeControl(c);
    }
    void send(const std::string& s) { ASSERT_EQ(write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

}  // namespace

// A good answer is stored as the end code, a zero byte and the words with their bytes exchanged:
// 00, 1234 and ABCD become 00 00 3412 CDAB, a length of 6. Result 2 means that no frame for this
// unit came in time, 3 that one came but was bad.
TEST(HostLink, ReceiveCases) {
    const std::string good = withFcs("@01FA00" "1234" "ABCD");
    struct Case {
        const char* name;
        std::string line;
        int want;               // iRecvMsgCom's result
        const char* decoded;    // command buffer after a good one
    } cases[] = {
        {"plain", good, 0, "00 00 3412 CDAB"},
        {"noise before the @", "\x11xyz" + good, 0, "00 00 3412 CDAB"},
        {"a second @ restarts", "@0" + good, 0, "00 00 3412 CDAB"},
        {"another unit is not taken", withFcs("@02FA00" "1234"), 2, nullptr},
        {"bad FCS", "@01FA00" "1234" "00*\r", 3, nullptr},
        {"end code DE", withFcs("@01FADE" "1234"), 3, nullptr},
        {"other end code passes", withFcs("@01FA13" "1234"), 0, "13 00 3412"},
        {"silence", "", 2, nullptr},
    };
    for (const auto& k : cases) {
        // A new pair for each row keeps unread characters of one case out of the next.
        Line l;
        l.send(k.line);
        EXPECT_EQ(prot::iRecvMsgCom(*l.c, &l.rtu.node), k.want) << k.name;
        if (k.decoded) {
            const Bytes want = hex(k.decoded);
            EXPECT_EQ(l.c->lReplyLen, static_cast<int32_t>(want.size())) << k.name;
            EXPECT_EQ(Bytes(l.c->pCmdBuf, l.c->pCmdBuf + want.size()), want) << k.name;
        }
    }
}

TEST(HostLink, WithoutCarriageReturnTheFrameEndsAt132Characters) {
    Line l;
    std::string body = "@01FA00";
    while (body.size() < 128) body += "0";
    // 128 characters, the 2-digit sum, the asterisk and 20 Z make 151. Taking 132 leaves 19,
    // enough for the 8 read below.
    l.send(withFcs(body).substr(0, 130) + "*" + std::string(20, 'Z'));  // no CR
    uint8_t out[prot::HOSTLINK_MAX];
    size_t n = 0;
    // The FCS is tested on the 132 characters taken.
    const int r = prot::iRecvHostLink(*l.c, &l.rtu.node, out, &n);
    EXPECT_TRUE(r == 132 || r == -3) << r;
    char left[8] = {};
    EXPECT_EQ(read(l.fd[0], left, sizeof left), 8) << "the receiver read past 132 characters";
}

// The text form carries just four header bytes, here 80, 04, 07 and 01; the network and node
// numbers are dropped.
TEST(HostLinkFins, RequestFrameAndResponseImage) {
    Rtu r(1, {record(3, 100, 3, 40001, 3, 4, 1)});
    r.state.prm.ext.awWords[1] = 4;
    r.state.prm.ext.awWords[4] = 7;
    prot::ProtControlBlock* c = prot::pNewControl();
    uint8_t req[32];
    const size_t n = fins::uPollFrame(&r.node, r.at(0), req);
    uint8_t line[128];
    const size_t k = fins::uHostLinkFrame(*c, &r.node, req, n, line, sizeof line);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line), k), withFcs("@01FA0" "80" "04" "07" "01" "0101820064000003"));
    // The PLC's answer: end code, ICF DA2 SA2 SID, command, end code, words.
    const std::string ans = withFcs("@01FA00" "40" "07" "04" "01" "0101" "0000" "1234ABCD0007");
    uint8_t img[64];
    // The request supplies the header fields that the line does not carry, so the rebuilt image
    // passes iCheckReply. Its 20 bytes are 10 of header, 2 of command, 2 of end code and 6 of
    // data.
    const size_t m = fins::uHostLinkToFins(req, reinterpret_cast<const uint8_t*>(ans.data()), ans.size(), img, sizeof img);
    ASSERT_EQ(m, 20u);
    EXPECT_EQ(fins::iCheckReply(req, n, img, m), 0);
    EXPECT_EQ(Bytes(img + 14, img + 20), hex("1234ABCD0007"));
    // Three hex digits do not make whole bytes, so the conversion returns 0.
    const std::string odd = withFcs("@01FA00" "40" "07" "04" "01" "0101" "0000" "123");
    EXPECT_EQ(fins::uHostLinkToFins(req, reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), img, sizeof img), 0u);
    prot::vFreeControl(c);
}
