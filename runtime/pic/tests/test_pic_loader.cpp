// The firmware loader and the machine's bounds, over a scripted line.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "diag_capture.hpp"
#include "saltrune/pic_modem.hpp"
#include "scripted_line.hpp"

using namespace saltrune::pic;
using pic_test::ScriptedLine;

namespace {

// The blanks before the last record are deliberate: the loader sends words, not lines, so they
// must not reach the co-processor.
const char* const kImage = ":020000040000FA\n:0400000001020304F2\n  :00000001FF\n";

class PicLoader : public ::testing::Test {
protected:
    void SetUp() override {
        vOpenCapturedDiag("pictest");
        vVxDiagSet(6);
        _lDiagLevel = 6;
        // Clearing comes before the image name is set below, since the name is part of the
        // machine's state.
        vPicMachineClear();
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/pic-loaderXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        FILE* f = std::fopen((dir + "/image.picx").c_str(), "w");
        std::fputs(kImage, f);
        std::fclose(f);
        vPicSetFirmwareDir(dir);
        std::snprintf(_xPicMac.acImageName, sizeof _xPicMac.acImageName, "image.picx");
    }
    void TearDown() override {
        // The machine and the firmware directory are reset before the files go, so nothing later
        // looks for them. The directory must be empty for rmdir; modem.ver exists in just one
        // test, and removing it elsewhere simply fails.
        vPicMachineClear();
        vPicSetFirmwareDir("");
        unlink((dir + "/image.picx").c_str());
        unlink((dir + "/modem.ver").c_str());
        rmdir(dir.c_str());
    }
    // Hands an open file to the machine. vSendPicHex closes it and clears pImage, whether or not
    // the load took place.
    void openImage() {
        _xPicMac.pImage = std::fopen((dir + "/image.picx").c_str(), "rb");
        ASSERT_NE(_xPicMac.pImage, nullptr);
    }
    static int count(const std::vector<std::string>& lines, const std::string& what) {
        int n = 0;
        for (const auto& l : lines) n += l.find(what) != std::string::npos;
        return n;
    }

    std::string dir;
    PicModemSettings settings;
    PicCircuit circuit{&settings, -1};
    PicPortHandle handle{&circuit, -1, 7, 0};
};

// The words of kImage with their blanks and line ends removed and a carriage return after each.
const std::string kSent = ":020000040000FA\r:0400000001020304F2\r:00000001FF\r";

TEST_F(PicLoader, WaitsForTheGreetingThroughChatterAndSendsEveryWord) {
    openImage();
    // The line is not passed to the driver; declaring it is enough for the handle's reads and
    // writes to run through the script.
    ScriptedLine line;
    line.silence(3);
    line.bytes("xyzLoaf");  // chatter and a near miss do not use up waits
    line.silence(1);
    line.bytes("\r\n\r");  // the near miss's seven characters end here
    line.bytes("\nlOaD mE");
    line.bytes("...");  // one reaction per word is read back
    line.bytes("OK");   // and the drain takes the rest until a silence
    line.silence(1);
    line.bytes("late");
    // The greeting is recognised whatever its case. Once it is complete the image goes out, with
    // one byte read back after each of the three words.
    std::vector<std::string> logs = captureDiag("pictest", [&] { vSendPicHex(&handle, 30); });
    // Four silent waits (30 to 27); every byte waits again without using one up.
    EXPECT_EQ(count(logs, "Wait 30 for Bootloader"), 1);
    EXPECT_EQ(count(logs, "Wait 28 for Bootloader"), 1);
    // The seven bytes of "xyzLoaf" and the silence after them are each logged at 27. At 26 it is
    // three bytes plus the eight up to the end of the greeting, hence 11.
    EXPECT_EQ(count(logs, "Wait 27 for Bootloader"), 8);
    EXPECT_EQ(count(logs, "Wait 26 for Bootloader"), 11);
    EXPECT_EQ(count(logs, "Wait 25 for Bootloader"), 0);
    EXPECT_EQ(line.written, kSent);
    EXPECT_EQ(count(logs, "Bootloader-> O"), 1);  // the drain logs what follows
    EXPECT_EQ(count(logs, "Bootloader-> l"), 0);
    // The four characters of "late" are still in the script, which shows that the drain stopped at
    // the silence.
    EXPECT_EQ(line.events.size(), 4u);
    EXPECT_EQ(_xPicMac.pImage, nullptr);
    EXPECT_EQ(_xPicMac.wState, PIC_IDENTIFY);
    EXPECT_EQ(_xPicMac.wSubState, 0);
    EXPECT_GE(line.pausedMs, 3 * 50);  // paced: 50 ms before every word
}

TEST_F(PicLoader, NoGreetingWithinTheWaitsSendsNothing) {
    openImage();
    ScriptedLine line;
    // Three silences use up the three waits, so the greeting that follows comes too late and is
    // not read.
    line.silence(3);
    line.bytes("Load Me");
    const auto logs = captureDiag("pictest", [&] { vSendPicHex(&handle, 3); });
    EXPECT_EQ(line.written, "");
    EXPECT_EQ(count(logs, "Wait 1 for Bootloader"), 1);
    EXPECT_EQ(_xPicMac.pImage, nullptr);  // closed and forgotten all the same
}

// The count -99 says that the greeting has already been seen. The script holds no greeting here,
// so waiting for one would send nothing.
TEST_F(PicLoader, AlreadyGreetedSendsAtOnce) {
    openImage();
    ScriptedLine line;
    vSendPicHex(&handle, -99);
    EXPECT_EQ(line.written, kSent);
}

TEST_F(PicLoader, GreetingInsideAReplyStreamStartsTheLoad) {
    FILE* f = std::fopen((dir + "/modem.ver").c_str(), "w");
    std::fputs("image.picx\n", f);
    std::fclose(f);
    // An empty name makes the receive step consult modem.ver when the greeting turns up.
    _xPicMac.acImageName[0] = 0;  // not yet determined: modem.ver names it
    ScriptedLine line;
    line.bytes("\xE3\x10\xA6");  // a carrier packet
    line.bytes("garbage LOAD ME");
    line.bytes("...");
    int r = -9;
    int first = -9;
    const auto logs = captureDiag("pictest", [&] {
        first = wHandleReceive(&handle);
        r = wHandleReceive(&handle);
    });
    EXPECT_EQ(first, 3);
    // The load runs inside the receive call, which then returns 0 because no packet was kept.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(line.written, kSent);
    EXPECT_EQ(std::string(_xPicMac.acImageName), "image.picx");
    EXPECT_EQ(count(logs, "modem.ver = [image.picx] vs []"), 1);
    // The data bytes 00 00 01 02 03 04 add up to 10, logged in hex as a, over 6 bytes.
    EXPECT_EQ(count(logs, "PIC ChkSum=a Size=6"), 1);
}

// With no image to send, the greeting is passed over like other noise and the carrier packet
// behind it is still returned.
TEST_F(PicLoader, GreetingWithoutModemVerIsAReplyByte) {
    _xPicMac.acImageName[0] = 0;
    ScriptedLine line;
    line.bytes("Load Me\xE3\x10\xA6");
    EXPECT_EQ(wHandleReceive(&handle), 3);
    EXPECT_EQ(line.written, "");
}

// A line that does not fall silent would hold the reset for good, so the run is broken off once:
// the machine pauses for at least two seconds, discards input and sets the stuck counter back to
// 0.
TEST_F(PicLoader, AnEndlessStreamBreaksTheRun) {
    ScriptedLine line;
    line.endless = true;
    int16_t state = -1;
    const auto logs = captureDiag("pictest", [&] { state = wPicReset(&handle); });
    EXPECT_LT(state, PIC_READY);
    EXPECT_EQ(count(logs, ".... Break streaming data ..."), 1);
    EXPECT_GE(line.pausedMs, 2000);
    EXPECT_GE(line.discards, 1);
    EXPECT_EQ(_wStuckCount, 0);
}

TEST_F(PicLoader, SilenceEndsEveryCallWithinItsBudget) {
    ScriptedLine line;
    EXPECT_EQ(wPicReset(&handle), PIC_IDENTIFY);
    EXPECT_EQ(line.written, std::string("\x64\x13\x05\x27", 4));  // one version query
    // The number of waits is bounded, so a dead co-processor delays the caller for a limited time
    // and then hands control back.
    EXPECT_LE(line.waits, 12);
    _cXmitBits = 16;
    EXPECT_EQ(wPicWrite(&handle), -1);  // not ready: a reset instead, nothing sent
    // 0x16 is the command byte of a data chunk, so its absence shows that no data was sent.
    EXPECT_EQ(line.written.find('\x16'), std::string::npos);
    // A read and the three flushes also answer -1 as long as the machine has not become ready.
    EXPECT_EQ(wPicRead(&handle), -1);
    EXPECT_EQ(iVxPicTxFlsh(&handle), -1);
    EXPECT_EQ(iVxPicRxFlsh(&handle), -1);
    EXPECT_EQ(iVxPicRxFlsh2Recv(&handle), -1);
}

}  // namespace
