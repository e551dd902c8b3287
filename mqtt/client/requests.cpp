/*
 * Answers the requests on an MQTT client's message queue, writing replies over the messages they
 * answer. A message goes from uServe into the shared control service, which is given uOwn and
 * uModStat as callbacks; uOwn picks a handler by command word, and the handler returns the reply's
 * send size. The handlers share tca_, which is null until uConfigure has loaded a configuration,
 * so publishes and subscriptions are refused before that. Accepted publishes go into the outgoing
 * queue and filters into the slot table; talking to the broker is left to the thread that the
 * startThread hook starts.
 */
#include "requests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "saltrune/diag.hpp"
#include "saltrune/module.hpp"
#include "saltrune/rtos.hpp"
#include "saltrune/sys_path.hpp"

namespace mqtt {

using saltrune::ByteReader;
using saltrune::ByteWriter;
using saltrune::MqttPublishRequest;

namespace {

constexpr int32_t ERR_REFUSED = 7;
constexpr uint8_t PRIORITY_MAX = 2;
constexpr uint8_t QOS_MAX = 2;

// The result ends in "/", so a prefix test stops at a folder boundary: "/tmp/saltrune/" is no
// prefix of "/tmp/saltrune2/x". A folder that cannot be resolved gives an empty string, which the
// caller has to skip.
std::string sRealDir(const std::string& dir) {
    char buf[PATH_MAX];
    if (!realpath(dir.c_str(), buf)) return {};
    return std::string(buf) + "/";
}

// MQTT's rules for what a broker takes: a topic name holds no wildcard; in
// a filter "+" fills a whole level and "#" only the last. A broker closes
// the connection on either, and the client would send it again after every
// reconnect.
bool bTopicName(std::string_view s) { return s.find_first_of("+#") == std::string_view::npos; }

// Checks one level between slashes at a time. "a/+/b" passes; "a+/b" fails because a level with a
// wildcard must be one character long; "#/a" fails because a level follows the "#". Empty levels,
// as in "a//b", pass.
bool bTopicFilter(std::string_view s) {
    for (size_t start = 0;;) {
        const size_t end = s.find('/', start);
        const std::string_view level = s.substr(start, end == std::string_view::npos ? end : end - start);
        if (level.find_first_of("+#") != std::string_view::npos && level.size() != 1) return false;
        if (level == "#" && end != std::string_view::npos) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

// The request's bytes from offset 12, for the refusals that show them.
void vDumpRequest(const ModuleMessage* m, size_t uLen) {
    const size_t n = ModuleMessage::uSent(uLen);
    // Capped before the cast, because 16 bits would wrap: 65536 bytes would be dumped as 0.
    vVxDiagHex(DIAG_ERROR, m->abData, static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n));
}

// Runs while the ClientServer is still being constructed, so s is only stored here. afterSetDiag
// asks for pTca() when it is called, and so sees a configuration loaded later.
saltrune::ControlHooks xHooks(ClientServer* s, const std::function<void()>& stop,
                              const std::function<size_t(ModuleMessage*, size_t)>& own,
                              const std::function<size_t(ModuleMessage*)>& modStat) {
    saltrune::ControlHooks h;
    h.own = own;
    h.modStat = modStat;
    h.sBadGuard = "Invalid Magic Number";
    h.uBadGuardLevel = DIAG_FATAL;
    h.lBadGuardCode = ERR_REFUSED;
    h.afterSetDiag = [s] {
        if (s->pTca()) s->pTca()->subs.vLogSlots();
    };
    h.stop = [stop](ModuleMessage*) {
        if (stop) stop();
    };
    return h;
}

}  // namespace

// errno is part of the result, since uPublishFile picks its log line by it. After a failure in the
// read loop, out may hold the first part of the file, so use it only when 0 comes back.
int iReadSpoolFile(const char* sPath, std::vector<uint8_t>& out) {
    out.clear();
    // First a handle that opens nothing (no device, FIFO or terminal sees an
    // open), to learn what the path names; read only once it passed.
    const int fdPath = open(sPath, O_PATH | O_CLOEXEC);
    if (fdPath < 0) return -1;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) close(fd);
        }
    } path{fdPath};
    struct stat st{};
    if (fstat(fdPath, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    // Where the file really lies: links and ".." resolved by the kernel, so
    // what is checked is what is read.
    char real[PATH_MAX];
    const std::string sFd = "/proc/self/fd/" + std::to_string(fdPath);
    // One byte is held back for the terminator, which readlink does not write.
    const ssize_t k = readlink(sFd.c_str(), real, sizeof real - 1);
    if (k <= 0) return -1;
    real[k] = 0;
    bool bInside = false;
    for (const char* d : SPOOL_DIRS) {
        const std::string dir = sRealDir(saltrune::sSysPath(d));
        // An empty dir must not reach the comparison: with length 0, strncmp finds any two texts
        // equal, and a missing folder would admit every path.
        if (!dir.empty() && std::strncmp(real, dir.c_str(), dir.size()) == 0) bInside = true;
    }
    if (!bInside) {
        errno = EACCES;
        return -1;
    }
    if (st.st_size > 0xFFFF) {
        errno = EFBIG;
        return -1;
    }
    // The same file opened again through its handle, whatever the path
    // names by now.
    const Closer file{open(sFd.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (file.fd < 0) return -1;
    uint8_t buf[4096];
    for (ssize_t n; (n = read(file.fd, buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        out.insert(out.end(), buf, buf + n);
        // The size from fstat can be out of date by now, as the file may still grow. Checking
        // after each block keeps the overshoot to one buffer.
        if (out.size() > 0xFFFF) {
            errno = EFBIG;
            return -1;
        }
    }
    return 0;
}

// Undoes the naming of sDeliveryFileName, which puts "~~" before the topic and turns "/" into "~".
// "/tmp/saltrune/20240102-030405.006~~a~b" gives "a~b" and then "a/b"; without a "~~",
// "/tmp/sdcard1/x~y" gives "x/y".
std::string sFileTopic(const std::string& sPath) {
    std::string t;
    const size_t tilde = sPath.find("~~");
    if (tilde != std::string::npos) {
        t = sPath.substr(tilde + 2);
    } else {
        const size_t slash = sPath.rfind('/');
        if (slash == std::string::npos) {
            t = sPath;
        } else if (slash + 1 == sPath.size()) {
            vVxDiagLog(DIAG_STATUS, "ERROR: FILE Topic with trailing SLASH %s", sPath.c_str());
            t = sPath;
        } else {
            t = sPath.substr(slash + 1);
        }
    }
    for (char& c : t)
        if (c == '~') c = '/';
    return t;
}

// control_ is built from hooks_.stop, so hooks_ must stay declared before it in the class. The
// callbacks capture this, so the object must keep its address for as long as control_ can call
// them.
ClientServer::ClientServer(int32_t iOwnQid, std::string sSerial, Hooks h)
    : iOwnQid_(iOwnQid),
      sSerial_(std::move(sSerial)),
      hooks_(std::move(h)),
      control_(xHooks(
          this, hooks_.stop, [this](ModuleMessage* m, size_t uLen) { return uOwn(m, uLen); },
          [this](ModuleMessage* m) { return uModStat(m); })) {
    // Set before any request is served, because uConfigure hands the clock to the queue it
    // creates.
    if (!hooks_.clock) hooks_.clock = get_sys_time;
}

size_t ClientServer::uServe(ModuleMessage* m, size_t uLen) {
    // Kept for the handlers further down: uSubscribe and uUnsubAll use it as the mailbox that owns
    // the subscriptions.
    iRequester_ = m->iReplyId;
    // No receive brings more; a larger count would reach past the buffer.
    if (uLen > MSG_TEXT_MAX) uLen = MSG_TEXT_MAX;
    return control_.uServe(m, uLen, iOwnQid_);
}

// Turns the message into an error reply and returns its send size, so a handler can end with
// "return uRefuse(m)".
size_t ClientServer::uRefuse(ModuleMessage* m) const { return saltrune::uMakeError(m, iOwnQid_, ERR_REFUSED); }

size_t ClientServer::uOwn(ModuleMessage* m, size_t uLen) {
    // The whole command word, as received: a code with other bits is unknown.
    switch (m->uCmd & ~MSG_REPLY) {
        case CMD_CONFIGURE: return uConfigure(m, uLen);
        case CMD_MQ_PUBLISH: return uPublish(m, uLen);
        case CMD_MQ_PUB_STATUS: return uPubStatus(m, uLen);
        case CMD_MQ_CONN_INFO: return uConnInfo(m, uLen);
        case CMD_MQ_QUE_STAT: return uQueStat(m, uLen);
        case CMD_MQ_FLUSH: return uFlush(m, uLen);
        case CMD_MQ_SUBSCRIBE: return uSubscribe(m, uLen);
        case CMD_MQ_UNSUBSCRIBE: return uUnsubscribe(m, uLen);
        case CMD_MQ_UNSUB_ALL: return uUnsubAll(m, uLen);
        // Just leaves a mark in the record for a host change asked for by an operator. The reply
        // is a zero word even when nothing is configured yet.
        case CMD_MQ_NEXT_HOST:
            if (tca_) tca_->fWalkHostTable = WALK_OPERATOR;
            m->vSetWord0(0);
            return uSendLen(4);
        // Only logged here; the status reply is built by uModStat, which xHooks passes on as a
        // hook of its own.
        case CMD_MOD_STAT:
            vVxDiagLog(DIAG_DUMP, "Module status of 0 being returned.");
            return saltrune::CONTROL_NOT_OWN;
        default: return saltrune::CONTROL_NOT_OWN;
    }
}

// Loads into a local record and moves it to tca_ only after success. A file that fails to load
// therefore leaves the server unconfigured, and unless the version was wrong a later request may
// try again.
size_t ClientServer::uConfigure(ModuleMessage* m, size_t uLen) {
    const size_t n = ModuleMessage::uSent(uLen);
    // The terminator must lie within the bytes sent; otherwise building sPath would run on into
    // whatever follows them in the buffer.
    const void* nul = std::memchr(m->abData, 0, n);
    if (!nul) {
        vVxDiagLog(DIAG_ERROR, "Failed to open %s config.", "(no path)");
        return uRefuse(m);
    }
    const std::string sPath(reinterpret_cast<const char*>(m->abData));
    // One configuration per process: a second would start a second
    // connection thread over new state.
    if (tca_) {
        vVxDiagLog(DIAG_ERROR, "Already configured, %s refused", sPath.c_str());
        return uRefuse(m);
    }
    auto t = std::make_unique<MqttTca>();
    t->iOwnQid = iOwnQid_;
    const int r = iLoadClientConfig(sPath.c_str(), _uVersion, _uRevision, sSerial_, *t);
    // A wrong version is refused like other load errors, but also raises the flag by which the
    // main loop learns that the process must end after this reply.
    if (r == CFG_WRONG_VERSION) {
        bEnd_ = true;
        return uRefuse(m);
    }
    if (r != CFG_OK) return uRefuse(m);
    // The table and the queue keep a pointer to mem_. It is declared before tca_, so it is
    // destroyed after them.
    t->subs.vSetMem(&mem_);
    t->queue = std::make_unique<OutgoingQueue>(QUEUE_ENTRIES, hooks_.clock, &mem_);
    // Moved into place before the thread starts, because the thread is given a reference to *tca_.
    // No later request replaces the record, so that reference stays valid.
    tca_ = std::move(t);
    // Without a startThread hook the configuration still stands and is answered as a success, only
    // with no thread running.
    if (hooks_.startThread && !hooks_.startThread(*tca_)) {
        vVxDiagLog(DIAG_ERROR, "Could  not create I/O pthread");
        bEnd_ = true;
        // A size of 0 means that no reply goes out, unlike the refusals above.
        return 0;
    }
    return uSendLen(4);
}

// Returns 0 when there is no queue yet. Both callers take a handle below 1 as a failure, so a
// publish before the configuration is refused.
int16_t ClientServer::wPush(std::string_view sTopic, std::span<const uint8_t> payload, const MqttPublishRequest& h) {
    if (!tca_ || !tca_->queue) return 0;
    return tca_->queue->wPushOntoQue(sTopic, payload, h.bQos, h.bRetain, h.bPriority);
}

// The message carries a path where uPublish expects topic and payload. The topic is derived from
// the file name and the payload is the file's content; QoS and priority were already range-checked
// by uPublish.
size_t ClientServer::uPublishFile(ModuleMessage* m, size_t uLen, const MqttPublishRequest& h) {
    // The path's NUL within what the sender counted.
    const size_t n = ModuleMessage::uSent(uLen);
    const uint8_t* p = m->abData + saltrune::MQ_PUBLISH_HEAD;
    // The length test comes first because the subtraction is unsigned: a message shorter than the
    // head would give a huge search length.
    const void* nul = n > saltrune::MQ_PUBLISH_HEAD ? std::memchr(p, 0, n - saltrune::MQ_PUBLISH_HEAD) : nullptr;
    if (!nul) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (invalid publish packet): %d", h.uLength);
        return uRefuse(m);
    }
    const std::string sPath(reinterpret_cast<const char*>(p));
    vVxDiagLog(DIAG_DUMP, "PUB-FILE [%s]", sPath.c_str());
    std::vector<uint8_t> bytes;
    if (iReadSpoolFile(sPath.c_str(), bytes) != 0) {
        if (errno == EFBIG)
            vVxDiagLog(DIAG_STATUS, "ERROR <%s> of 65536 bytes or more not published", sPath.c_str());
        else if (errno == EACCES)
            vVxDiagLog(DIAG_STATUS, "ERROR <%s> lies outside the spool folders", sPath.c_str());
        // Logged for every failure, after the more specific line if there was one.
        vVxDiagLog(DIAG_STATUS, "ERROR <%s> not opened", sPath.c_str());
        return uRefuse(m);
    }
    const std::string sTopic = sFileTopic(sPath);
    if (!bTopicName(sTopic)) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (wildcard in topic %s)", sTopic.c_str());
        return uRefuse(m);
    }
    const int16_t wHandle = wPush(sTopic, bytes, h);
    if (wHandle <= 0) {
        vVxDiagLog(DIAG_ERROR, "Error adding publish msg to queue (%d)", wHandle);
        return uRefuse(m);
    }
    // Bytes 2 and 3 keep the request's QoS and priority.
    ByteWriter w = m->writer();
    w.i16(wHandle);
    return uSendLen(4);
}

// Expects the head, the topic, a NUL and then the payload. Only the payload length is sent, so the
// topic's length is worked out backwards from the end of the message.
size_t ClientServer::uPublish(ModuleMessage* m, size_t uLen) {
    ByteReader r = m->received(uLen);
    MqttPublishRequest h;
    if (!h.bRead(r)) {
        vVxDiagLog(DIAG_ERROR, "cannot publish (invalid payload length): %d", 0);
        vDumpRequest(m, uLen);
        return uRefuse(m);
    }
    if (h.bQos > QOS_MAX || h.bPriority > PRIORITY_MAX) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (QoS %d, priority %d)", h.bQos, h.bPriority);
        return uRefuse(m);
    }
    // This value is a marker and not a length, so it must be tested before the length arithmetic
    // below.
    if (h.uLength == saltrune::MQ_PUBLISH_FILE) return uPublishFile(m, uLen, h);

    const size_t L = h.uLength;
    // 12 header bytes, 5 of head, at least one of topic and its NUL.
    if (L == 0 || uLen < MSG_LEN_BASE + 7 + L) {
        vVxDiagLog(DIAG_ERROR, "cannot publish (invalid payload length): %d", h.uLength);
        vDumpRequest(m, uLen);
        return uRefuse(m);
    }
    // The topic's NUL stands right before the payload, and it is the first:
    // a topic with a NUL inside would shift the payload.
    const size_t uNul = uLen - L - 1 - MSG_LEN_BASE;
    // With the 5-byte head, topic "a/b" and a payload of 2 bytes, the data is 5 + 3 + 1 + 2 = 11
    // bytes. uNul is then 11 - 2 - 1 = 8, T is 8 - 5 = 3, and the payload starts at 9.
    const size_t T = uNul - saltrune::MQ_PUBLISH_HEAD;
    const char* pTopic = reinterpret_cast<const char*>(m->abData + saltrune::MQ_PUBLISH_HEAD);
    if (m->abData[uNul] != 0 || (T > 0 && strnlen(pTopic, T) != T)) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (invalid publish packet): %d", h.uLength);
        vDumpRequest(m, uLen);
        return uRefuse(m);
    }
    if (T == 0) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (zero length topic): %d", h.uLength);
        vDumpRequest(m, uLen);
        return uRefuse(m);
    }
    if (T > saltrune::MQ_TOPIC_MAX) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (topic of %zu characters): %d", T, h.uLength);
        return uRefuse(m);
    }
    if (!bTopicName(std::string_view(pTopic, T))) {
        vVxDiagLog(DIAG_ERROR, "Cannot publish (wildcard in topic %s)", pTopic);
        return uRefuse(m);
    }
    // The payload is a view into the message buffer, so it must be pushed before the reply is
    // written over it.
    const int16_t wHandle = wPush(std::string_view(pTopic, T), {m->abData + uNul + 1, L}, h);
    if (wHandle < 1) {
        vVxDiagLog(DIAG_ERROR, "Error adding publish msg to queue (%d)", wHandle);
        return uRefuse(m);
    }
    // Tells the sender how the link stands at this moment. A message can be accepted into the
    // queue while the connection is down.
    const int16_t wState = tca_ ? tca_->wState.load() : int16_t{CONN_DOWN};
    ByteWriter w = m->writer();
    saltrune::MqttPublishReply{wHandle, static_cast<uint8_t>(wState & 0xFF), 0}.bWrite(w);
    return uSendLen(4);
}

// Does not refuse: before the configuration the status is simply 0.
size_t ClientServer::uPubStatus(ModuleMessage* m, size_t uLen) {
    // A handle that did not arrive is 0, which no message holds.
    ByteReader r(m->abData, ModuleMessage::uSent(uLen));
    const int16_t wHandle = r.i16();
    const int16_t wStatus = tca_ && tca_->queue ? tca_->queue->wStatusByHandle(wHandle) : 0;
    ByteWriter w = m->writer();
    w.i16(wStatus);
    return uSendLen(4);
}

// Answers before the configuration too, with the default values of MqttConnInfo. The request takes
// no parameters, so its length must match exactly.
size_t ClientServer::uConnInfo(ModuleMessage* m, size_t uLen) {
    if (uLen != MSG_LEN_BASE) {
        vVxDiagLog(DIAG_ERROR, "Cannot flush queue - parameter length wrong");
        return uRefuse(m);
    }
    saltrune::MqttConnInfo c;
    if (tca_) {
        const LinkView v = tca_->xView();
        c.wState = tca_->wState;
        // The state is read apart from the view and may have changed in between, so address, port
        // and adaptor are filled in only when both say the link is up.
        if (c.wState == CONN_UP && v.bLinked) {
            c.abAddress = v.abAddress;
            c.uPort = v.uPort;
            const char* a = v.bAdaptor ? saltrune::MQ_ADAPTOR_ETHER : saltrune::MQ_ADAPTOR_PPP;
            std::memcpy(c.acAdaptor, a, std::strlen(a));
        }
        c.wHostIndex = v.wHostIndex;
        // With a URL list the index is the entry before lUrlCurrent, wrapping at the start: of 3
        // URLs, 0 gives 2 and 2 gives 1.
        if (!tca_->urls.empty())
            c.wHostIndex = static_cast<int16_t>(v.lUrlCurrent == 0 ? tca_->urls.size() - 1 : v.lUrlCurrent - 1);
        c.uSessions = v.uSessions;
        c.ulKeepAliveLimit = tca_->times.ulKeepAliveLimit;
    }
    // Clears the whole reply area first, so no bytes of the request remain where the writer puts
    // nothing.
    std::memset(m->abData, 0, saltrune::MQ_CONN_INFO_SEND - MSG_HEAD_LEN);
    ByteWriter w = m->writer();
    c.bWrite(w);
    return saltrune::MQ_CONN_INFO_SEND;
}

size_t ClientServer::uQueStat(ModuleMessage* m, size_t uLen) {
    if (uLen != MSG_LEN_BASE) {
        vVxDiagLog(DIAG_ERROR, "Cannot flush queue - parameter length wrong");
        return uRefuse(m);
    }
    // Unlike the connection info, there is nothing to report without a queue, so this is an error.
    if (!tca_ || !tca_->queue) return uRefuse(m);
    ByteWriter w = m->writer();
    saltrune::MqttQueueStat{tca_->queue->wCheckQue(), tca_->queue->wCapacity()}.bWrite(w);
    return uSendLen(4);
}

size_t ClientServer::uFlush(ModuleMessage* m, size_t uLen) {
    if (uLen != MSG_LEN_BASE) {
        vVxDiagLog(DIAG_ERROR, "Cannot flush queue - parameter length wrong");
        return uRefuse(m);
    }
    if (!tca_ || !tca_->queue) return uRefuse(m);
    // The flush result is not passed on; the sender gets a plain success.
    tca_->queue->wFlushQue();
    return uSendLen(4);
}

// Only records the filter. The slot is marked as still to be subscribed, and the SUBSCRIBE itself
// goes out later, outside this request.
size_t ClientServer::uSubscribe(ModuleMessage* m, size_t uLen) {
    saltrune::MqttSubscribeRequest q;
    const bool bRead = q.bRead(*m, uLen);
    if (!bRead || q.sFilter.empty() || q.sFilter.size() > SUB_FILTER_MAX || !bTopicFilter(q.sFilter)) {
        vVxDiagLog(DIAG_ERROR, "Cannot add subscription (invalid topic)");
        vDumpRequest(m, uLen);
        return uRefuse(m);
    }
    if (!tca_) {
        vVxDiagLog(DIAG_ERROR, "Cannot add subscription (no list)");
        return uRefuse(m);
    }
    // Slot numbers start at 0, so only a negative value is an error here, while publish handles
    // start at 1. The same filter from the same requester gives back its existing slot. For a
    // requester of -1, deliveries are written to files instead of mailed.
    const int16_t h = tca_->subs.wAddSubscription(iRequester_, q.sFilter);
    if (h < 0) {
        vVxDiagLog(DIAG_ERROR, "Cannot add subscription (error: %d)", h);
        return uRefuse(m);
    }
    ByteWriter w = m->writer();
    w.i16(h);
    return uSendLen(4);
}

size_t ClientServer::uUnsubscribe(ModuleMessage* m, size_t uLen) {
    if (!tca_) {
        vVxDiagLog(DIAG_ERROR, "Cannot unsubscribe (no list)");
        return uRefuse(m);
    }
    // Without this check a shorter message would have old buffer bytes read as a handle.
    if (uLen < MSG_LEN_BASE + 2) {
        vVxDiagLog(DIAG_ERROR, "Cannot unsubscribe - parameter length wrong");
        return uRefuse(m);
    }
    ByteReader r(m->abData, 2);
    const int16_t wHandle = r.i16();
    vVxDiagLog(DIAG_DUMP, "Unsubscribe to Handle=%d", wHandle);
    // Marks the slot only. It stays taken until vUnsubscribeSent frees it, so the handle cannot go
    // to another filter before then.
    if (tca_->subs.wRemoveSubscription(wHandle) < 0) {
        vVxDiagLog(DIAG_ERROR, "Error removing subscription");
        return uRefuse(m);
    }
    return uSendLen(4);
}

size_t ClientServer::uUnsubAll(ModuleMessage* m, size_t uLen) {
    if (!tca_) {
        vVxDiagLog(DIAG_ERROR, "Cannot unsubscribe (no list)");
        return uRefuse(m);
    }
    if (uLen != MSG_LEN_BASE) {
        vVxDiagLog(DIAG_ERROR, "Error removing subscriptions (parameter length wrong)");
        return uRefuse(m);
    }
    // Touches only slots whose mailbox is this requester. Having none is a success as well.
    if (tca_->subs.wRemoveAllSubscriptions(iRequester_) < 0) {
        vVxDiagLog(DIAG_ERROR, "Error removing subscriptions");
        return uRefuse(m);
    }
    return uSendLen(4);
}

// Before the configuration it reports the defaults of MqttClientStatus. The counters and topics
// come from one view, so they belong to the same moment.
size_t ClientServer::uModStat(ModuleMessage* m) {
    saltrune::MqttClientStatus s;
    if (tca_) {
        const LinkView v = tca_->xView();
        s.lState = tca_->wState;
        if (s.lState == CONN_UP && v.bLinked) {
            s.abAddress = v.abAddress;
            s.lPort = v.uPort;
        }
        s.lSessions = v.uSessions;
        const MqttPubStats& p = v.stats;
        s.ulRecvBytes = p.ulRecvBytes;
        s.ulSentBytes = p.ulSentBytes;
        s.ulRecvPackets = p.ulRecvPackets;
        s.ulSentPackets = p.ulSentPackets;
        s.ulPubQos0 = p.ulPubQos0;
        s.ulPubQos1 = p.ulPubQos1;
        s.ulPubQos2 = p.ulPubQos2;
        s.ulLastSend = p.ulLastSend;
        s.ulLastRecv = p.ulLastRecv;
        // Copies as many bytes as the reply's field holds, so the arrays in the statistics must
        // not be shorter than those in the reply.
        std::memcpy(s.acLastRecvTopic, p.acLastRecvTopic, sizeof s.acLastRecvTopic);
        std::memcpy(s.acLastPubTopic, p.acLastPubTopic, sizeof s.acLastPubTopic);
    }
    std::memset(m->abData, 0, saltrune::MQ_STATUS_SEND - MSG_HEAD_LEN);
    ByteWriter w = m->writer();
    s.bWrite(w);
    return saltrune::MQ_STATUS_SEND;
}

}  // namespace mqtt
