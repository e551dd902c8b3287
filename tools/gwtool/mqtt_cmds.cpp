// PR, PF, ST, UT and WT: point values and files published through an MQTT
// client module (or a file handed to a Sparkplug publisher), the client's
// file subscriptions and its broker table.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "commands.hpp"
#include "publish_pack.hpp"
#include "saltrune/file_record.hpp"
#include "saltrune/clients/mqtt_client_msgs.hpp"
#include "saltrune/queue_status.hpp"
#include "saltrune/sys_path.hpp"

namespace gwtool {

namespace {

constexpr int32_t PR_COUNT_MAX = 100;
constexpr int32_t PR_PENDING_MAX = 3;  // refused from this many on
constexpr size_t PR_REPLY_MAX = 256;
constexpr int PF_DEPTH_MAX = 16;
constexpr uint16_t PF_DEPTH_MASK = 0x7FF;
constexpr size_t WT_REPLY_MAX = 512;
constexpr off_t ERR_LOG_MAX = 30000;
constexpr useconds_t PF_PAUSE_US = 5000;
// Larger than any file the client takes; read whole only for compression.
constexpr size_t PF_FILE_MAX = 16u << 20;
constexpr int PF_COMPRESS_CHANNEL = 15;
constexpr int PF_COMPRESS_RTU = 15;
constexpr int UNREDUCED_CHANNEL = 100;

// PR's statuses.
constexpr int ST_PR_COUNT = 14;
// Two failures share 15, and PR's numbers overlap those of the commands below: 17 is a failed
// queue count in PR but a missing client in PF, ST, UT and WT. The status can be read only
// together with the command.
constexpr int ST_PR_NO_CLIENT = 15;
constexpr int ST_PR_NO_DBM_REPLY = 15;
constexpr int ST_PR_DBM_ERROR = 16;
constexpr int ST_PR_NO_COUNT = 17;
constexpr int ST_PR_PENDING = 18;
// PF's, ST's, UT's and WT's.
constexpr int ST_MQ_ARGS = 15;
constexpr int ST_PF_NO_FILE = 16;
constexpr int ST_MQ_NO_CLIENT = 17;
constexpr int ST_PF_SEND = 18;
constexpr int ST_PF_RECEIVE = 19;
constexpr int ST_PF_FULL = 20;
// The file could not be backed up or compressed; it is left as it was.
constexpr int ST_PF_PREPARE = 21;
constexpr int ST_MQ_SEND = 22;

// Text that does not start with a number gives 0, and anything after the number is dropped, so
// "12x" is 12. The caller is not told.
int32_t iNum(const std::string& s) { return static_cast<int32_t>(std::strtol(s.c_str(), nullptr, 10)); }

// An MQTT client's (or publisher's) queue at the root; -1 when not
// registered. A queue id of 0 is a queue like any other.
int32_t iClientQueue(Frame& f, const std::string& sName) { return f.iFindRoot(sName.c_str()); }

// The client named by the fifth argument (PF, ST, UT, WT): its queue, or
// -1 with the refusal's line printed.
int32_t iNamedClient(Frame& f) {
    const int32_t q = iClientQueue(f, f.sArg(4));
    if (q < 0) std::fprintf(f.out(), "ERROR: <%s> not a process\n", f.sArg(4).c_str());
    return q;
}

bool bWriteWhole(const std::string& path, std::span<const uint8_t> data) {
    std::FILE* fp = std::fopen(path.c_str(), "wb");
    if (!fp) return false;
    // Buffered bytes may be written only by fclose, so its result counts as well. It stands first
    // in the return so that the file is closed even after a short write.
    const bool ok = std::fwrite(data.data(), 1, data.size(), fp) == data.size();
    return std::fclose(fp) == 0 && ok;
}

// gwtool.err collects PF's failures; past its limit it starts again.
void vLogError(const std::string& sLine) {
    const std::string path = saltrune::sSysPath("/tmp/saltrune/gwtool.err");
    if (std::FILE* fp = std::fopen(path.c_str(), "a")) {
        std::fputs(sLine.c_str(), fp);
        std::fclose(fp);
    }
    struct stat st {};
    // The size is tested after the line is added, so the line that takes the file past ERR_LOG_MAX
    // is deleted with it.
    if (stat(path.c_str(), &st) == 0 && st.st_size > ERR_LOG_MAX) unlink(path.c_str());
}

// The file PF publishes: its backup for the unreduced channel 100 and up,
// and what is left of it afterwards.
class PublishedFile {
public:
    // Touches no file. bKeep matters only in vFinish; the backup is a call of its own and has to
    // come before bCompress, so that the .bak holds the plain content.
    PublishedFile(std::string path, bool bKeep) : path_(std::move(path)), bKeep_(bKeep) {}

    // The .bak copy and the note of it; false (errno set) when the copy
    // failed.
    bool bBackup() {
        std::error_code ec;
        std::filesystem::copy_file(path_, sBak(), std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            // The caller prints the reason with %m, which reads errno.
            errno = ec.value();
            return false;
        }
        bBacked_ = true;
        const std::string note = "Created backup CSV file " + path_ + "\n";
        bWriteWhole(saltrune::sSysPath("/tmp/saltrune/gw_backup"),
                    {reinterpret_cast<const uint8_t*>(note.data()), note.size()});
        return true;
    }

    // The file as the gzip data behind its flagged big-endian length,
    // replaced in one step so no half-written file is ever seen.
    bool bCompress() {
        std::vector<uint8_t> plain, framed;
        if (!saltrune::bReadFileBytes(path_, plain, PF_FILE_MAX) || !bGzipFramed(plain, framed)) return false;
        // Written beside the file because rename replaces a file in one step only within one file
        // system. On failure the partial .gz is removed and the path still holds the old content.
        const std::string gz = path_ + ".gz";
        if (!bWriteWhole(gz, framed) || std::rename(gz.c_str(), path_.c_str()) != 0) {
            unlink(gz.c_str());
            return false;
        }
        return true;
    }

    // Done with the file: removed, or given back its backed-up content.
    void vFinish() {
        // With a kept backup the plain .bak takes the name back, even if compressed content was
        // published; without one the path is gone. vRestore, in contrast, does nothing when there
        // is no backup.
        unlink(path_.c_str());
        if (bKeep_ && bBacked_) std::rename(sBak().c_str(), path_.c_str());
    }
    // A failure before the file was changed leaves it alone; afterwards
    // the backup (when there is one) puts it back.
    void vRestore() {
        if (bBacked_) std::rename(sBak().c_str(), path_.c_str());
    }

    const std::string& sPath() const { return path_; }

private:
    std::string sBak() const { return path_ + ".bak"; }

    std::string path_;
    bool bKeep_;
    bool bBacked_ = false;
};

// Asks the client for its queue depth, then sends the publish. One message buffer holds each
// request and its reply, so lType and the body are set again for the second exchange. The file
// goes through vFinish on each way out, failed sends included, except when its name does not fit
// the message; vRestore is used there.
int iPublishThroughClient(Frame& f, const std::string& sName, int32_t q, int32_t iQos, PublishedFile& file) {
    std::FILE* out = f.out();
    ModuleMessage* m = f.pMsg();
    m->lType = MT_TOOL;
    f.vShortWaitNext();
    ssize_t n = f.wHandleMsgQ(q, CMD_MQ_QUE_STAT, 0);
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) {
        std::fprintf(out, "ERROR: Sending to %s: %m", sName.c_str());
        file.vFinish();
        return ST_PF_SEND;
    }
    if (n < 0) {
        std::fprintf(out, "ERROR: Receiving from %s: %m", sName.c_str());
        file.vFinish();
        return ST_PF_RECEIVE;
    }
    // A refusal carries no depth; the publish below gets the same answer.
    if (!saltrune::bRefused(*m)) {
        saltrune::MqttQueueStat qs;
        saltrune::ByteReader r = m->received(static_cast<size_t>(n));
        qs.bRead(r);
        // Only the low 11 bits count as the depth. A wUsed of 0x0811 gives 17, over the limit of
        // 16, while 0x0810 gives 16 and still passes.
        const int depth = static_cast<uint16_t>(qs.wUsed) & PF_DEPTH_MASK;
        if (depth > PF_DEPTH_MAX) {
            char line[160];
            std::snprintf(line, sizeof line, "ERROR: MqttLegacyClient has too many pending %d Max=%d\n", depth,
                          static_cast<uint16_t>(qs.wCapacity));
            std::fputs(line, out);
            vLogError(line);
            file.vFinish();
            return ST_PF_FULL;
        }
    }
    // The argument packs two digits: the ones are the QoS and the tens are passed as a separate
    // value. 12 gives 2 and 1, a plain 1 gives 1 and 0.
    const size_t len = saltrune::uBuildMqttPublishFile(*m, file.sPath(), static_cast<uint8_t>(iQos % 10), 0,
                                                       static_cast<uint8_t>(iQos / 10));
    if (len == 0) {
        std::fprintf(out, "ERROR: Publish File <%s> name too long\n", file.sPath().c_str());
        file.vRestore();
        return ST_PF_SEND;
    }
    m->lType = MT_TOOL;
    // wHandleMsgQ takes the size of the body alone, so the base counted in by the builder is taken
    // off. The test for 0 has to come before this, since the unsigned length would wrap.
    n = f.wHandleMsgQ(q, CMD_MQ_PUBLISH, len - MSG_LEN_BASE);
    // Changed only by a failed send or a refusal. A request that was sent but brought no reply
    // still ends as ST_OK.
    int status = ST_OK;
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) {
        std::fprintf(out, "ERROR: Sending to %s: %m", sName.c_str());
        status = ST_PF_SEND;
    } else if (n >= 0 && saltrune::bRefused(*m)) {
        char line[96];
        std::snprintf(line, sizeof line, "ERROR: MqttLegacyClient returned error %d\n", m->iWord0());
        std::fputs(line, out);
        vLogError(line);
        status = ST_ERROR_REPLY;
    }
    usleep(PF_PAUSE_US);
    file.vFinish();
    return status;
}

}  // namespace

// Reads count points from addr on, packs their values into one payload and publishes it on the
// topic. The client's queue and backlog are checked before the points are read, so a client that
// is missing or behind causes no point read.
int iCmdPublishRecords(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 10) {
        std::fprintf(out, "ERROR: Not 10 arguments");
        return ST_ARGS;
    }
    f.lGetRtuInfo();
    const std::string& client = f.sArg(4);
    const int32_t qos = iNum(f.sArg(5));
    const int32_t addr = iNum(f.sArg(6));
    const int32_t count = iNum(f.sArg(7));
    const bool bBig = f.sArg(8) == "BIG";
    const std::string& topic = f.sArg(9);
    if (count > PR_COUNT_MAX) {
        std::fprintf(out, "ERROR: %d is more than (%d)", count, PR_COUNT_MAX);
        return ST_PR_COUNT;
    }
    const int32_t q = iClientQueue(f, client);
    if (q < 0) {
        std::fprintf(out, "ERROR: Could not locate %s MQttClient\n\r", client.c_str());
        return ST_PR_NO_CLIENT;
    }
    int32_t pending = 0;
    if (lPendingMsgs(q, &pending) != 0) {
        std::fprintf(out, "ERROR: Could not get MQ-Qud-Cnt");
        return ST_PR_NO_COUNT;
    }
    if (pending >= PR_PENDING_MAX) {
        std::fprintf(out, "ERROR: %s has too many Pending %d\n", client.c_str(), pending);
        return ST_PR_PENDING;
    }
    std::string rtuName;
    bAskRtuName(f, rtuName);

    ssize_t n = lReadTyped(f, MT_TOOL, addr, count);
    if (n < 0) {
        std::fprintf(out, "ERROR: Get-Typed for Address %d, Count=%d\n", addr, count);
        return ST_PR_NO_DBM_REPLY;
    }
    ModuleMessage* m = f.pMsg();
    // A refusal is a reply too, so n is not negative and the message itself has to be tested.
    if (saltrune::bRefused(*m)) {
        std::fprintf(out, "ERROR: Value=%d from DBM\n", m->iWord0());
        return ST_PR_DBM_ERROR;
    }
    // Packing stops at an EVENTS point, and iPacked is the number of points before it. The raw
    // read and the publish reuse the message buffer, so packed.data must not point into it.
    const PackedSlots packed = xPackSlots(out, aReplyData(m, n), count, bBig);
    if (packed.bEvents) {
        // With 10 points asked for and 4 packed, the other 6 are read raw from uEventAddr on. They
        // are printed, not added to the payload. A refused read only leaves out the printing,
        // while a missing reply ends the command before the publish.
        const int32_t left = count - packed.iPacked;
        n = lReadRaw(f, MT_TOOL, static_cast<int32_t>(packed.uEventAddr), left);
        if (n < 0) {
            std::fprintf(out, "ERROR: Get-Typed for Address %u, Count=%d\n", packed.uEventAddr, left);
            return ST_PR_NO_DBM_REPLY;
        }
        if (!saltrune::bRefused(*m)) {
            const auto words = aReplyData(m, n);
            saltrune::ByteReader r(words);
            // The announced count is held to the words that arrived: 6 announced with 20 bytes of
            // data gives 5, so the loop stays inside the reply.
            const int32_t got = std::min<int32_t>(iReplyCount(m), static_cast<int32_t>(words.size() / 4));
            for (int32_t k = 0; k < got; ++k)
                std::fprintf(out, "%u, %s, \"0x%x\"\n", packed.uEventAddr + static_cast<uint32_t>(k), "EVENTS",
                             r.u32());
        }
    }

    std::fprintf(out, "Sending %d Payload-Bytes for [%s]\n", static_cast<int>(packed.data.size()), topic.c_str());
    m->lType = MT_LISTING;
    const size_t len = saltrune::uBuildMqttPublish(*m, topic, packed.data, static_cast<uint8_t>(qos), 0, 0);
    if (len == 0) {
        std::fprintf(out, "ERROR: %d Payload-Bytes and topic [%s] do not make one publish\n",
                     static_cast<int>(packed.data.size()), topic.c_str());
        return ST_PR_COUNT;
    }
    n = f.wHandleMsgQ(q, CMD_MQ_PUBLISH, len - MSG_LEN_BASE, PR_REPLY_MAX);
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) {
        std::fprintf(out, "ERROR: Sending to %s: %m\n", client.c_str());
        return ST_PR_NO_CLIENT;
    }
    if (n >= 0 && saltrune::bRefused(*m)) {
        std::fprintf(out, "ERROR: MqttLegacyClient returned error %d\n", m->iWord0());
        return ST_ERROR_REPLY;
    }
    return ST_OK;
}

// The backup comes before the compression so that it holds the plain file. Both come before the
// client is looked up, so a missing client has to go through vFinish as a publish does. Failures
// before PublishedFile is created leave the file alone.
int iCmdPublishFile(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 7) {
        std::fprintf(out,
                     "ERROR: Publish File requires 7 not %d parameters\n  e.g. %s 0 0 PF MqttLegacyClientX1 "
                     "QOS[0-2] Path/FileName\n",
                     static_cast<int>(f.uArgc()), f.sPath());
        return ST_MQ_ARGS;
    }
    const std::string& client = f.sArg(4);
    const int32_t qos = iNum(f.sArg(5));
    const std::string& path = f.sArg(6);
    // Opened only to learn whether it can be read. A file that exists but cannot be opened gets
    // the same line as a missing one.
    if (std::FILE* fp = std::fopen(path.c_str(), "r")) {
        std::fclose(fp);
    } else {
        std::fprintf(out, "ERROR: Publish File <%s> not found\n", path.c_str());
        return ST_PF_NO_FILE;
    }
    PublishedFile file(path, f.iChanArg() >= UNREDUCED_CHANNEL);
    // The backup goes by the channel as given and the compression by iChannel(), so one call does
    // both when iChannel() yields 15 for an argument of 100 or more.
    if (f.iChanArg() >= UNREDUCED_CHANNEL && !file.bBackup()) {
        std::fprintf(out, "ERROR: Could not back up <%s>: %m\n", path.c_str());
        return ST_PF_PREPARE;
    }
    if (f.iChannel() == PF_COMPRESS_CHANNEL && f.iRtuArg() == PF_COMPRESS_RTU && !file.bCompress()) {
        std::fprintf(out, "ERROR: Could not compress <%s>\n", path.c_str());
        file.vRestore();
        return ST_PF_PREPARE;
    }
    const int32_t q = iNamedClient(f);
    if (q < 0) {
        file.vFinish();
        return ST_MQ_NO_CLIENT;
    }
    // The publisher is recognised by its name alone. It is sent the path and no answer is awaited,
    // so vFinish is not called: removing the file now could take it away before the publisher
    // opens it.
    if (client.find("Sparkplug") != std::string::npos) {
        if (path.find('@') == std::string::npos)
            std::fprintf(out, "ERROR: FileName needs @RegNum (e.g. @49008) appended to FileName");
        ModuleMessage* m = f.pMsg();
        m->lType = MT_LISTING;
        saltrune::ByteWriter w = m->writer();
        w.sCString(path);
        // bOk is false when the path did not fit the message. It is tested first so that a cut
        // path is not sent.
        if (!w.bOk() || f.iSendOnly(q, CMD_FILE_READY, uSendLen(w.uPos())) != 0) {
            std::fprintf(out, "ERROR: Sending to %s: %m", client.c_str());
            return ST_PF_SEND;
        }
        std::fprintf(out, "Sending %s to %s with DATA_SET_STRING", client.c_str(), path.c_str());
        return ST_OK;
    }
    return iPublishThroughClient(f, client, q, qos, file);
}

// No reply is awaited, so ST_OK means only that the request was sent, not that the client accepted
// the filter.
int iCmdSubscribe(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 6) {
        std::fprintf(out,
                     "ERROR: Subscribe TOPIC as /tmp/.../Files requires 6 not %d parameters\n  e.g. %s 0 0 ST "
                     "MqttLegacyClientX0 Topic/With/Wildcards/#\n",
                     static_cast<int>(f.uArgc()), f.sPath());
        return ST_MQ_ARGS;
    }
    const std::string& filter = f.sArg(5);
    const int32_t q = iNamedClient(f);
    if (q < 0) return ST_MQ_NO_CLIENT;
    ModuleMessage* m = f.pMsg();
    m->lType = MT_LISTING;
    const size_t len = saltrune::MqttSubscribeRequest{filter}.uBuild(*m);
    if (len == 0 || f.iSendOnly(q, CMD_MQ_SUBSCRIBE, len) != 0) {
        // Nothing was sent in this case, so errno is set by hand to give %m a reason to print.
        if (len == 0) errno = EINVAL;
        std::fprintf(out, "ERROR: Subscribing to <%s> : %m", filter.c_str());
        return ST_MQ_SEND;
    }
    return ST_OK;
}

int iCmdUnsubscribe(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 6) {
        std::fprintf(out,
                     "ERROR: UnSubscribe TOPIC as /tmp/.../Files requires 6 not %d parameters\n  e.g. %s 0 0 UT "
                     "MqttLegacyClientX0 Topic_Index\n",
                     static_cast<int>(f.uArgc()), f.sPath());
        return ST_MQ_ARGS;
    }
    const int32_t q = iNamedClient(f);
    if (q < 0) return ST_MQ_NO_CLIENT;
    const int32_t handle = iNum(f.sArg(5));
    std::fprintf(out, "Removing Handle %d\n", handle);
    ModuleMessage* m = f.pMsg();
    m->lType = MT_LISTING;
    saltrune::ByteWriter w = m->writer();
    // The handle travels as two bytes, the 2 given to uSendLen below, so it has to fit an int16.
    w.i16(static_cast<int16_t>(handle));
    if (f.iSendOnly(q, CMD_MQ_UNSUBSCRIBE, uSendLen(2)) != 0) {
        std::fprintf(out, "ERROR: UnSubscribing to <%s> : %m", f.sArg(5).c_str());
        return ST_MQ_SEND;
    }
    return ST_OK;
}

// Sends one request and waits for its answer. The status tells a failed send, a missing reply and
// a reply apart; what the reply contains is not looked at.
int iCmdWalkTable(Frame& f) {
    std::FILE* out = f.out();
    if (f.uArgc() != 5) {
        std::fprintf(out, "ERROR: MQTT Walk Table Only has 5 Parameters not %d\n  e.g. %s 0 0 WT MqttLegacyClient\n",
                     static_cast<int>(f.uArgc()), f.sPath());
        return ST_MQ_ARGS;
    }
    const std::string& client = f.sArg(4);
    const int32_t q = iNamedClient(f);
    if (q < 0) return ST_MQ_NO_CLIENT;
    ModuleMessage* m = f.pMsg();
    m->lType = MT_LISTING;
    f.vShortWaitNext();
    const ssize_t n = f.wHandleMsgQ(q, CMD_MQ_NEXT_HOST, 0, WT_REPLY_MAX);
    if (n == XCHG_NO_QUEUE || n == XCHG_NOT_SENT) {
        std::fprintf(out, "ERROR: Walking Table to <%s> : %m", client.c_str());
        return ST_MQ_SEND;
    }
    return n < 0 ? ST_TIMEOUT : ST_OK;
}

}  // namespace gwtool
