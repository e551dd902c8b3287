// Report delivery: the closed report file handed to the output module of
// its slot (an MQTT client, WebPoster, SparkplugPublisher0 or a process
// script), the conversion of binary Sparkplug reports, the error file and
// the pace after each report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "report_writer.hpp"

namespace saltrune::automation {

// Message type of every delivery request and its answer.
inline constexpr long MT_DELIVERY = 2000;
// What wHandleMsgQ adds to the payload length for the send size.
inline constexpr size_t DELIVERY_SEND_BASE = 16;
// The MQTT client takes the depth request only at this send size.
inline constexpr size_t DEPTH_REQUEST_SEND = 12;
// Publishes waiting in a client above which a report is held back.
inline constexpr int DEPTH_MAX = 15;
inline constexpr uint16_t DEPTH_MASK = 0x7FF;
// The error file goes when it holds more than this after a line.
inline constexpr long ERRFILE_PENDING_MAX = 30000;
inline constexpr long ERRFILE_ANSWER_MAX = 10000;
inline constexpr char DELIVERY_ERROR_FILE[] = "/tmp/saltrune/MeasurementPublisher.err";
inline constexpr char CONVERT_FILE[] = "/tmp/saltrune/Rpt.bin";
inline constexpr char DELIVERY_BIN[] = "/usr/saltrune/bin";
// Slots whose reports an MQTT client publishes.
constexpr bool bMqttSlot(uint32_t uSlot) { return (uSlot >= 1 && uSlot <= 3) || uSlot == 7; }

// Sends the request already in ctx.msg() (its type set by the caller) to
// lQid with the command and the own queue, uPayloadLen + 16 bytes, and takes
// the first message of the same type on the own queue into ctx.msg(). One
// six-second bound covers a full target queue and the answer. Returns -1
// for lQid -1 (nothing sent), -2 when the send failed (the error flag is
// then set in the request's command word) or nothing arrived, -3 when the
// wait failed or ran out ("Zombie" logged), else the answer's length.
int32_t wHandleMsgQ(AutomationContext& ctx, int32_t lQid, uint32_t uCmd, size_t uPayloadLen);

// Appends sLine to the error file (through the root prefix) and removes
// the file when it then holds more than lMax bytes; a file that does not
// open drops the line.
void vAppendDeliveryError(const std::string& sLine, long lMax);

// What a kind of report changes in the delivery steps.
struct DeliveryRules {
    int iDepthMax = DEPTH_MAX;
    bool bPendingLineEnd = true;  // the "too many pending" log line ends in a line feed
    std::function<std::vector<std::string>(const std::string&, const ReportRun&)> fnScriptArgs;
    int64_t lPauseUs = -1;  // -1: the module's pace; else this pause after every delivery
};

// The delivery step of the report writer. Kept open: the XML and protobuf
// hooks derive from it and keep its delivery.
class DeliveryHooks : public ReportHooks {
public:
    void vDeliver(ReportRun& run) override;
    // The same steps under other rules (the text-file source's).
    void vDeliverBy(ReportRun& run, const DeliveryRules& rules);

    // The pace sleep in microseconds (tests record it instead).
    std::function<void(uint64_t)> fnSleepUs = vSleepMicros;

protected:
    // Slot 5 binary reports: hex2bin's output in place of the file.
    virtual void vConvertBinary(ReportRun& run);
    // Slots 1 to 3 and 7; false when the report ended before its publish
    // request (no pace sleep then).
    virtual bool bPublishMqtt(ReportRun& run);
    // Slots 4 and 5: CMD_FILE_READY to the module named sWho.
    virtual void vFileReady(ReportRun& run, const char* sWho);
    // Slots 40 and up: the process script, waited for.
    virtual void vRunScript(ReportRun& run);

    static void vSleepMicros(uint64_t uUs);

    DeliveryRules rules_;
};

// A ProcessScript's argument vector: program path, report path, header,
// channel, RTU, TrVal, TWrp, Run, Parm1.
std::vector<std::string> vScriptArgs(const std::string& sProgram, const ReportRun& run);

}  // namespace saltrune::automation
