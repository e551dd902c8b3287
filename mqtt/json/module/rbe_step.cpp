// The queue side of the documents: the RBE reads of one RTU, the history
// replay, the host writes into RTU tasks and the point database, and the
// command trap. The documents themselves come from the documents library.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "json_publisher.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/clients/scan_client.hpp"

namespace jsonpub {

namespace dbm = saltrune::dbm;

namespace {
constexpr long MT_NODE_STAT = 1881;
// Node status, RBE read and RBE control share one message type, so the type alone does not tell
// these exchanges apart.
constexpr long MT_READ_RBE = 1881;
constexpr long MT_CTRL_RBE = 1881;
constexpr long MT_CHECK_RBE = 1887;
constexpr long MT_READ_TYPED = 1913;
constexpr long MT_WRITE = 1603;
// Serves twice: as the number of points asked for in one read, and as the cap applied to the
// parsed items. With READS_MAX a single pass handles at most 1000 reads of 250 items.
constexpr int32_t RBE_READ_MAX = 250;
// Above this depth a send first waits 30 ms; it is still attempted unless the queue has reached
// QUEUE_FULL by then.
constexpr int QUEUE_BUSY = 12;
constexpr int QUEUE_FULL = 32;
constexpr int READS_MAX = 1000;  // a database that never runs dry must not hold the loop
}  // namespace

// Sends without letting a slow reader stall the loop: at most one pause, then a yes or no. A false
// return means the message was not queued, and nothing here retries it.
bool JsonPublisher::bSendBounded(int32_t iQid, ModuleMessage& m, size_t uLen) {
    if (iQid < 0) return false;
    if (io.iQueueDepth(iQid) > QUEUE_BUSY) io.vSleepMs(30);
    // The depth is read again because the pause may have changed it. With 20 messages waiting the
    // call sleeps, and sends if 15 are left; at 32 or more it refuses. A negative depth means the
    // queue could not be examined and also refuses.
    const int depth = io.iQueueDepth(iQid);
    if (depth < 0 || depth >= QUEUE_FULL) return false;
    return io.iSend(iQid, m, uLen, true) == 0;
}

// The first RBE_DATA_PUB entry in the topic table wins. An empty result means none is configured,
// which lSendRbe takes as RBE publishing being switched off.
std::string JsonPublisher::sRbeTopic(const JsonRtuEntry& e) const {
    for (const auto& t : topics)
        if (t.uKind == RBE_DATA_PUB) return jsondocs::sExpandRtuTopic(t.sTopic(), e.sChanName, e.sRtuName);
    return {};
}

// Arms a birth and sends CONTROL_RBE for each RTU of the channel in list order. The first failure
// ends the walk with -1, so RTUs further down the list are left as they were. A channel without
// RTUs gives 0.
int JsonPublisher::Set_Rbe_Flags(int iChannel) {
    int32_t iDbm = -1;
    bool bLooked = false;
    for (auto& e : _axRtuList) {
        if (e.uChan != iChannel) continue;
        // Set before the exchange, so the birth stays pending even when the control request fails.
        e.fBirthPending = 1;
        e.wBirthDelay = 1;
        if (!e.dbm.bKnown()) {
            // One look-up serves every RTU of the channel.
            if (!bLooked) {
                iDbm = e.dbm.iQid();
                bLooked = true;
            }
            // The id found for the first RTU is handed to the others too. A negative id ends the
            // walk, as there is no queue to ask.
            e.dbm.vKnow(iDbm);
            if (iDbm < 0) return -1;
        }
        ModuleMessage& m = *_pMqMsg;
        m = ModuleMessage{};
        dbm::RbeCollection rbe = xRbe(m, "CONTROL_RBE");
        const dbm::RbeStep st = rbe.xCtrl(e.dbm.iKnown(), MT_CTRL_RBE, dbm::RbeCtrlRequest{e.uRtu, cfg.opts.wRbeFlag, 2});
        // Two separate failures: no reply at all, which bRbeAnswered logs itself, and a reply that
        // is not good, which is logged below.
        if (!bRbeAnswered(st, e.dbm, "CONTROL_RBE")) return -1;
        if (!st.bOk()) {
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Could not CONTROL_RBE on Chan %d", iChannel);
            return -1;
        }
    }
    return 0;
}

// The errno of the last exchange is judged first; only if that does not make the reference drop
// its id is the queue looked for through the port. A dropped id makes later callers look the queue
// up again.
void JsonPublisher::vLost(saltrune::QueueRef& q) {
    if (!q.bForgetIfGone(x_.iLastErrno())) q.bForgetIfMissing(&port_);
}

// Wraps the exchange by queue id: a negative result on a known reference goes through vLost, so a
// queue that vanished with its channel is not asked again under its old id. The result is passed
// on unchanged.
ssize_t JsonPublisher::lExchange(saltrune::QueueRef& q, ModuleMessage& m, size_t uLen, long lType, const char* sTag) {
    const ssize_t n = lExchange(q.iQid(), m, uLen, lType, sTag);
    if (n < 0 && q.bKnown()) vLost(q);
    return n;
}

// True means only that some reply arrived, even a refusal; callers still have to test bOk() or the
// answer. On false the cause has been logged and, unless only the segment was lacking, the queue
// reference has been rechecked.
bool JsonPublisher::bRbeAnswered(const dbm::RbeStep& st, saltrune::QueueRef& from, const char* sTag) {
    if (st.lLen >= 0) return true;
    // Kept before vLost, which may forget the id, so the last log line can still name the queue
    // that was asked.
    const int32_t iFrom = from.iKnown();
    // A lacking segment is a local failure and says nothing about the database queue, so the
    // reference is kept.
    if (!st.bNoSegment) vLost(from);
    // The calls in vLost may have changed errno; it is put back because the %m in the messages
    // below prints it.
    errno = x_.iLastErrno();
    if (st.bNoSegment) {
        // The maximum word is taken as a segment id for a UTF-STRING point:
        // only a segment of our own may stand there.
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: %s: no segment for a UTF-STRING point: %m", sTag);
        return false;
    }
    if (st.lLen == saltrune::ASK_SEND_FAILED) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Sending to %s: %m", sTag);
        io.vSleepMs(10);
        return false;
    }
    // EIDRM on the receive means that the queue waited on has been removed, so no reply can arrive
    // there any more and the process is ended.
    if (st.lLen == saltrune::ASK_RECV_FAILED && errno == EIDRM) {
        vEndProcess(0);
        return false;
    }
    // Running out of time is no failed system call and sets no errno; this gives %m a fitting
    // text.
    if (st.lLen == saltrune::ASK_NO_ANSWER) errno = ETIMEDOUT;
    saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: no reply from %s (%d): %m", sTag, iFrom);
    return false;
}

// Asks which point of the RTU at _lNextRtu is pending next. The index is not checked here, so the
// caller must have done it, as lSendRbe does. A result of -1 covers both nothing pending and a
// failed request. The message is a local one, so the shared buffers are left alone.
int32_t JsonPublisher::lGet_Next_Rbe_Reg(int32_t* piType) {
    JsonRtuEntry& e = _axRtuList[_lNextRtu];
    ModuleMessage m{};
    dbm::RbeCollection rbe = xRbe(m, "Get_Next_Rbe_Reg");
    dbm::RbeCheckRequest q{e.uRtu, cfg.opts.wRbeFlag, -1, -1};
    const dbm::RbeStep st = rbe.xCheck(e.dbm.iKnown(), MT_CHECK_RBE, q);
    // Called for its logging and for dropping a lost queue; the result is not needed, as the
    // answer is judged below.
    bRbeAnswered(st, e.dbm, "Get_Next_Rbe_Reg");
    if (st.eAnswer == dbm::Answer::Refused) {
        saltrune::ByteReader r = m.received(static_cast<size_t>(st.lLen));
        // The first two words of the refusal are skipped; the third is the code that is logged.
        r.i32();
        r.i32();
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) DBM %d", _lNextRtu, r.i32());
        return -1;
    }
    if (!st.bOk()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: Get_Next_Rbe_Reg(%d) msgrcv() too short: %m", _lNextRtu);
        return -1;
    }
    // Written before the test below, so the caller also sees the -1 type when nothing is pending.
    // After a failure it is not written.
    if (piType) *piType = q.iType;
    // The database answers the address of the next pending point; a type of -1 means none.
    return q.iType < 0 ? -1 : q.iAddress;
}

// Asks the point database for one point and returns its type from the low five bits of the word at
// offset 12: a word of 0x2B gives 0x0B, type 11. A bad index or failed request gives 4, so a
// caller cannot tell a failure from a real type 4.
uint16_t JsonPublisher::wGetRtdbType(int iRtu, int32_t lAddress) {
    if (iRtu < 0 || static_cast<size_t>(iRtu) >= _axRtuList.size()) return 4;
    JsonRtuEntry& e = _axRtuList[iRtu];
    ModuleMessage m{};
    const size_t uSend = dbm::uReadRequest(m, MT_READ_TYPED, _iMyMSQID, dbm::DbmReadRequest{e.uRtu, lAddress, 1}, true);
    const ssize_t n = lExchange(e.dbm, m, uSend, MT_READ_TYPED, "wGetRtdbType");
    // The type word occupies bytes 12 to 15, so a reply under 16 bytes cannot hold it.
    if (n < 16 || !dbm::bGood(m, n, 16)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: wGetRtdbType Rtu=%s @ Reg=%d", e.sRtuName.c_str(), lAddress);
        return 4;
    }
    saltrune::ByteReader r(m.abData + 12, 4);
    return static_cast<uint16_t>(r.u32() & 0x1F);
}

// Returns the result of iPublish, where 0 means the client took the document; publish_arch_message
// relies on that to move its marker. The file and the publish request carry the same text, after
// any blanking.
int JsonPublisher::iSendDocument(const std::string& sTopic, const std::string& sDoc, const std::string& sFile) {
    std::string d = sDoc;
    if (cfg.opts.wOpCode == JSON_OP_WONDERWARE) jsondocs::vBlankControlBytes(d);
    // The result of the write is not looked at: publishing goes on with the text in d.
    io.iWriteFile(sFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()), 0644, false);
    _fSentToMQtt = 1;
    vVxDiagLog(DIAG_DUMP, "Payload=<%s>", d.c_str());
    return iPublish(sTopic, d, sFile, 0);
}

// Does one pass for the RTU at _lNextRtu: node status, check for a pending point, reads until the
// database runs dry, closing document. Returns the point count of the last document, 1 for a dead
// notice, or 0 when nothing was sent. It does not move _lNextRtu on; that is left to the caller.
int32_t JsonPublisher::lSendRbe() {
    if (_lNextRtu < 0 || static_cast<size_t>(_lNextRtu) >= _axRtuList.size()) return 0;
    JsonRtuEntry& e = _axRtuList[_lNextRtu];
    // The delay counts passes. Set to 1 by an earlier call, it reaches 0 here and the birth can
    // complete in this same pass. If Set_Rbe_Flags runs further down in this pass, the 1 stands
    // until the next one, and documents closed meanwhile are marked as birthing.
    if (e.fBirthPending && e.wBirthDelay) --e.wBirthDelay;
    const std::string sTopic = sRbeTopic(e);
    if (sTopic.empty()) {
        vVxDiagLog(DIAG_DUMP, "No valid Topics defined, Publishing RBEs disabled");
        return 0;
    }
    // A point database found again (after its channel restarted) takes the
    // RBE class anew before the first check.
    if (!e.dbm.bKnown() && Set_Rbe_Flags(e.uChan) != 0) return 0;
    if (e.scan.iQid() < 0) return 0;
    ModuleMessage& m = *_pMsg;
    m = ModuleMessage{};
    const size_t uAsk = saltrune::scan::uScanRequest(m, MT_NODE_STAT, CMD_NODE_STAT, _iMyMSQID, e.uRtu);
    const ssize_t n = lExchange(e.scan, m, uAsk, MT_NODE_STAT, "CMD_NODE_STAT");
    saltrune::scan::ScanRtuStatus rs;
    if (!saltrune::scan::bRtuStatus(m, n, rs)) {
        // A refusal carries an error code in its first word; any other failure is explained by
        // errno.
        if (dbm::eJudge(m, n, 0) == dbm::Answer::Refused)
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: CmdErr-%d from CMD_NOD_STAT Chn%d,Rtu-%d",
                                   n >= 16 ? m.received(static_cast<size_t>(n)).i32() : 0, e.uChan, e.uRtu);
        else
            saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: CMD_NODE_STAT Chn%d,Rtu-%d : %m", e.uChan, e.uRtu);
        return 0;
    }
    const int32_t state = rs.iState;
    // States 0 and 1 let the reads go on; any other value is published as dead.
    if (state != 0 && state != 1) {
        // A 2 records that the dead document was already made, so repeated passes over a dead RTU
        // do not publish it again.
        if (e.wLastStatus == 2) return 0;
        e.wLastStatus = 2;
        const std::string d = jsondocs::sRbeDeadDocument(_sLongGateway, e.sRtuName, _uSeqNum++);
        // Armed again, so that an RTU that comes back goes through a birth before its data counts
        // as alive.
        e.fBirthPending = 1;
        e.wBirthDelay = 1;
        vVxDiagLog(DIAG_DISPLAY, "%s is DEAD", e.sRtuName.c_str());
        iSendDocument(sTopic, d, e.sFileName);
        return 1;
    }
    jsondocs::RbeDocWriter doc(_sLongGateway, e.sRtuName);
    int32_t iType = -1;
    int32_t next = lGet_Next_Rbe_Reg(&iType);
    if (next < 0) {
        // With no point pending there are no reads, yet a birth that is due must still go out; it
        // is sent here as a document without points.
        if (e.fBirthPending && e.wBirthDelay == 0) {
            e.fBirthPending = 0;
            doc.vCountBirth();
            const jsondocs::RbeDocument d = doc.xClose(jsondocs::RbeClosing::Alive, _uSeqNum);
            vVxDiagLog(DIAG_STATUS, "<<<<RTU-%d Birth Delay Completed : %d RBEs>>>", e.uRtu, d.lCount);
            iSendDocument(sTopic, d.sText, e.sFileName);
            return d.lCount;
        }
        return 0;
    }
    // Count of the latest partial document, returned if nothing is left over for a closing one.
    int32_t lLast = 0;
    std::vector<rbe::RbeItem> items;
    std::vector<jsondocs::RbeDocument> split;
    for (int k = 0; k < READS_MAX; ++k) {
        m = ModuleMessage{};
        dbm::RbeCollection rbe = xRbe(m, "RBE_TYPED");
        // Each read starts at the address in next. The last argument tells whether the point there
        // is a UTF-STRING, which needs a segment, so iType must be kept in step with next.
        const dbm::RbeStep st = rbe.xRead(e.dbm.iKnown(), MT_READ_RBE,
                                          dbm::RbeReadRequest{e.uRtu, cfg.opts.wRbeFlag, next, RBE_READ_MAX},
                                          iType == dbm::PT_UTF_STRING);
        // Leaves the loop, not the method: points collected by earlier reads are still closed and
        // sent below.
        if (!bRbeAnswered(st, e.dbm, "RBE_TYPED")) break;
        if (st.eAnswer == dbm::Answer::Refused) {
            saltrune::vDiagLogEach(DIAG_STATUS, "\nDBM Returned Code %d for %d after %d RBEs\n\n", st.iError, next,
                                   doc.lCount());
            break;
        }
        if (!st.bOk()) break;
        items.clear();
        if (!rbe::bParseRbeItems(rbe.sItems(), items) || items.empty()) break;
        // Never more than was asked for, whatever number the reply claims.
        if (items.size() > static_cast<size_t>(RBE_READ_MAX)) items.resize(RBE_READ_MAX);
        split.clear();
        // Points gather in doc across the reads. Documents that fill up on the way come back in
        // split and go out at once; the rest waits for the closing document.
        doc.vAddItems(items, e.sTagNames, cfg.opts.wRegsToPublish != 0, _uSeqNum, split);
        for (const auto& s : split) {
            vVxDiagLog(DIAG_DISPLAY, "PARTIAL %d-Rbes Size=%d <%s>", s.lCount, static_cast<int>(s.sText.size()),
                       sTopic.c_str());
            iSendDocument(sTopic, s.sText, e.sFileName);
            lLast = s.lCount;
        }
        const int32_t a = static_cast<int32_t>(items.back().uAddress());
        // The following read starts at the last address received. If 100 is pending and a read
        // ends at 140, the next one starts at 140; getting only 140 back means no progress, and
        // the loop ends. The first read is exempt, since a single item at the address just
        // announced is a normal answer.
        if (a == next && items.size() == 1 && k > 0) break;
        next = a;
        iType = static_cast<int32_t>(items.back().uType());
    }
    // A birth still waiting for its delay closes the document as Birthing; one completed just
    // below closes it as Alive.
    bool bBirthing = e.fBirthPending != 0;
    if (e.fBirthPending && e.wBirthDelay == 0) {
        e.fBirthPending = 0;
        bBirthing = false;
        doc.vCountBirth();
        e.wLastStatus = 0;
        vVxDiagLog(DIAG_STATUS, "<<<<RTU-%d Birth Delay Completed : %d RBEs>>>", e.uRtu, doc.lCount());
    }
    // Nothing is left to close: either the partial documents took it all, and lLast has the last
    // count, or nothing was read, and lLast is 0.
    if (doc.lCount() == 0) return lLast;
    const jsondocs::RbeDocument d =
        doc.xClose(bBirthing ? jsondocs::RbeClosing::Birthing : jsondocs::RbeClosing::Alive, _uSeqNum);
    vVxDiagLog(DIAG_DISPLAY, "Send %d RBEs, %d bytes, <%s>/%d", d.lCount, static_cast<int>(d.sText.size()),
               sTopic.c_str(), static_cast<int>(sTopic.size()));
    iSendDocument(sTopic, d.sText, e.sFileName);
    return d.lCount;
}

// Publishes the history of one RTU on the first HISTORICAL_PUB topic. The index is used unchecked,
// so it must be valid. If the client refuses the document, the marker stays and the records remain
// due for a later call.
void JsonPublisher::publish_arch_message(int iRtu) {
    JsonRtuEntry& e = _axRtuList[iRtu];
    std::string sTopic;
    for (const auto& t : topics)
        if (t.uKind == HISTORICAL_PUB) {
            sTopic = jsondocs::sExpandRtuTopic(t.sTopic(), e.sChanName, e.sRtuName);
            break;
        }
    const jsondocs::HistoryDocument d = jsondocs::xHistoryDocument(e.hist, _sLongGateway, io.tvNow().tv_sec);
    // Without records or without a topic nothing is written or published, and the marker does not
    // move.
    if (d.sText.empty() || sTopic.empty()) return;
    const std::string sFile = jsondocs::sHistoryWorkPath(sTopic, _iMyInstance, _sLongGateway, e.sChanName, e.sRtuName);
    vVxDiagLog(DIAG_DISPLAY, "History %d records for %s", d.lCount, e.sRtuName.c_str());
    // The marker moves on only past a document the client took.
    const bool bTaken = iSendDocument(sTopic, d.sText, sFile) == 0;
    // The document went in the request: its work file is not kept either way.
    if (io.iRemoveFile(sFile) != 0) vVxDiagLog(DIAG_STATUS, "ERROR: cannot remove %s", sFile.c_str());
    if (bTaken) jsondocs::bHistoryDelivered(e.hist);
}

// Turns a host document into queue messages on one of two routes: RTDB_JSON_SUB goes to the point
// database, with several writes packed per message, and anything else to the RTU task, one write
// per message. Writes that cannot be queued are logged and dropped, not repeated.
void JsonPublisher::vProcessJson(const std::string& sPayload, int iRtu, int16_t wPlus, uint8_t uType) {
    if (iRtu < 0 || static_cast<size_t>(iRtu) >= _axRtuList.size()) return;
    JsonRtuEntry& e = _axRtuList[iRtu];
    const bool bRtdb = uType == RTDB_JSON_SUB;
    saltrune::QueueRef& to = bRtdb ? e.dbm : e.prot;
    // Resolves the queue before any parsing; vSend then works with the id known from here.
    const int32_t iTo = to.iQid();
    if (iTo < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: no %s queue for %s: host write skipped", bRtdb ? "DBM" : "RTU task",
                               e.sRtuName.c_str());
        return;
    }
    jsondocs::WriteInput in;
    in.sText = sPayload;
    in.eRoute = bRtdb ? jsondocs::WriteRoute::Rtdb : jsondocs::WriteRoute::RtuTask;
    in.bWonderware = cfg.opts.wOpCode == JSON_OP_WONDERWARE;
    // wPlus is the level where the '+' of the topic stood. The 15 that xMatch gives when it noted
    // none lies past the end of, say, a four-level topic, so sTopicLevel stays empty.
    if (wPlus >= 0 && static_cast<size_t>(wPlus) < asRcvTopicTokens.size()) in.sTopicLevel = asRcvTopicTokens[wPlus];
    in.sTagNames = e.sTagNames;
    in.sRtuName = e.sRtuName;
    // The parser learns point types through this callback; each call is a request to the point
    // database and waits for its answer.
    in.fnType = [this, iRtu](int32_t a) { return wGetRtdbType(iRtu, a); };
    std::vector<jsondocs::JsonWrite> writes;
    if (!jsondocs::bParseJsonWrites(in, writes)) return;
    ModuleMessage& m = *_pMqMsg;
    // Sends whatever m holds at that moment, so the message has to be built directly before the
    // call. A length of 0 means nothing was built.
    auto vSend = [&](size_t uLen) {
        if (uLen == 0) return;
        if (bSendBounded(to.iKnown(), m, uLen)) return;
        // Gone with its channel: this write is lost, the next finds the new queue.
        if (to.bForgetIfMissing(&port_))
            saltrune::vDiagLogEach(DIAG_STATUS, "Write for %s dropped: its queue is gone", e.sRtuName.c_str());
        else
            saltrune::vDiagLogEach(DIAG_STATUS, "Write for %s dropped: its queue is full", e.sRtuName.c_str());
    };
    if (bRtdb) {
        // The loop has no step of its own: uRtdbWrites moves k past the writes it packed. The
        // break on 0 keeps a write that cannot be packed from looping forever.
        for (size_t k = 0; k < writes.size();) {
            m = ModuleMessage{};
            const size_t n = jsondocs::uRtdbWrites(m, MT_WRITE, e.uRtu, writes, k);
            if (n == 0) break;
            vSend(n);
        }
    } else {
        for (const auto& w : writes) {
            m = ModuleMessage{};
            vSend(jsondocs::uRtuTaskWrite(m, MT_WRITE, e.uRtu, w));
        }
    }
}

// Publishes a trapped write command as a document on the first CMD_TRAP_PUB topic. The result is 0
// in every case, so a caller cannot see from it whether anything was published.
int32_t JsonPublisher::lProcessWriteCmd(const ModuleMessage& m, size_t uLen) {
    const JsonTopicEntry* trap = nullptr;
    for (const auto& t : topics)
        if (t.uKind == CMD_TRAP_PUB) {
            trap = &t;
            break;
        }
    if (!trap) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: no JSON CMD TRAP Topic");
        return 0;
    }
    // The reader is bounded by the length received, so short messages show up in bOk() instead of
    // being read past their end.
    saltrune::ByteReader r(m.abData, ModuleMessage::uSent(uLen));
    const uint32_t w0 = r.u32();
    const int32_t lFirst = r.i32();
    const int32_t lCount = r.i32();
    if (!r.bOk() || lCount < 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "JSON_CMD_TRAP of %d bytes malformed", static_cast<int>(uLen));
        return 0;
    }
    // One word packs RTU, channel and point type: 0x05020003 is RTU 3, channel 2, type 5. The top
    // three bits are masked off.
    const uint16_t uRtu = w0 & 0xFFFF, uChan = (w0 >> 16) & 0xFF, uPt = (w0 >> 24) & 0x1F;
    const JsonRtuEntry* e = nullptr;
    for (const auto& x : _axRtuList)
        if (x.uChan == uChan && x.uRtu == uRtu) e = &x;
    if (!e) {
        saltrune::vDiagLogEach(DIAG_STATUS, "JSON_CMD_TRAP to unknown Chan-%d/Rtu-%d", uChan, uRtu);
        return 0;
    }
    const bool bWw = cfg.opts.wOpCode == JSON_OP_WONDERWARE;
    // Addresses run past the first one in 64 bits: a first address near the
    // top of the range must not wrap.
    auto sName = [&](int64_t a) {
        // Each name is looked up on its own, so the search starts from the beginning every time.
        size_t pos = 0;
        std::string t = jsondocs::sTagFor(e->sTagNames, static_cast<uint32_t>(a), pos);
        if (t.empty()) {
            char b[24];
            // A point without a tag is named by its address, padded to five digits: 42 becomes
            // 00042.
            std::snprintf(b, sizeof b, "%05lld", static_cast<long long>(a));
            t = b;
        }
        return t;
    };
    std::string sTopic = jsondocs::sExpandRtuTopic(trap->sTopic(), e->sChanName, e->sRtuName);
    // The topic has room for one tag, that of the first address; to match, the Wonderware document
    // below carries only the first value.
    if (bWw) jsondocs::vReplaceString(sTopic, "${TAG}", sName(lFirst));
    // Bytes each value takes in the message. Anything that is neither a string nor 64 bits wide
    // takes four, a boolean or 8-bit value included.
    const uint32_t width = uPt == dbm::PT_STRING32 ? 32 : uPt == dbm::PT_STRING256 ? 256 : dbm::bIs64Bit(uPt) ? 8 : 4;
    std::vector<std::string> values;
    // The count in the message is only an upper limit. A count of 10 with 20 bytes left at width 4
    // yields 5 values, and a trailing fragment is ignored.
    for (int32_t i = 0; i < lCount && r.uLeft() >= width; ++i) {
        // Sized for the widest value and zeroed for each one, so the eight-byte copy below reads
        // defined bytes even after a four-byte value.
        uint8_t b[256] = {};
        r.bBytes(b, width);
        uint32_t v32;
        std::memcpy(&v32, b, 4);
        uint64_t v64;
        std::memcpy(&v64, b, 8);
        std::string t;
        switch (uPt) {
            case dbm::PT_BOOLEAN: t = v32 ? "true" : "false"; break;
            // The cast keeps the low byte and its sign: 0xFF prints as -1 here and as 255 for
            // PT_UINT8.
            case dbm::PT_SINT8: t = std::to_string(static_cast<int8_t>(v32)); break;
            case dbm::PT_UINT8: t = std::to_string(static_cast<uint8_t>(v32)); break;
            case dbm::PT_SINT16: t = std::to_string(static_cast<int16_t>(v32)); break;
            case dbm::PT_UINT16: t = std::to_string(static_cast<uint16_t>(v32)); break;
            case dbm::PT_SINT32: t = std::to_string(static_cast<int32_t>(v32)); break;
            case dbm::PT_UINT32: t = std::to_string(v32); break;
            case dbm::PT_REAL32: {
                float f;
                std::memcpy(&f, b, 4);
                t = saltrune::sJsonReal32(f);
                break;
            }
            case dbm::PT_REAL64: {
                double d;
                std::memcpy(&d, b, 8);
                t = saltrune::sJsonReal(d, saltrune::JsonReal::Real64Seven);
                break;
            }
            case dbm::PT_LONG64: t = std::to_string(static_cast<int64_t>(v64)); break;
            case dbm::PT_ULONG64: t = std::to_string(v64); break;
            case dbm::PT_STRING32:
            case dbm::PT_STRING256: {
                // Text that fills its field has no terminating zero, so the length is bounded by
                // the width.
                const std::string s(reinterpret_cast<const char*>(b), strnlen(reinterpret_cast<const char*>(b), width));
                // Wonderware gets the bare text as its whole payload; in the generic document it
                // has to be a quoted and escaped JSON string.
                t = bWw ? s : "\"" + saltrune::sJsonEscaped(s) + "\"";
                break;
            }
            default: break;
        }
        values.push_back(t);
    }
    std::string doc;
    if (bWw) {
        vVxDiagLog(DIAG_DISPLAY, "Processing WONDERWARE JSON_TRAP Payload");
        doc = values.empty() ? std::string() : values[0];
    } else {
        vVxDiagLog(DIAG_DISPLAY, "Processing %d Generic JSON_CMD_TRAP Payload <%s> %d regs",
                   static_cast<int>(6 + sTopic.size()), sTopic.c_str(), static_cast<int>(values.size()));
        doc = "{\n\t\"d\": {\n\t";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) doc += ",\n\t";
            // Names follow the position: with a first address of 100, the second value is named by
            // the tag of 101, or 00101 if it has none.
            doc += "\"" + saltrune::sJsonEscaped(sName(int64_t{lFirst} + static_cast<int64_t>(i))) + "\": " + values[i];
        }
        doc += "\n\t}\n}\n";
    }
    // Only the Wonderware branch can get here with an empty text; the generic document has at
    // least its braces.
    if (doc.empty()) {
        saltrune::vDiagLogEach(DIAG_STATUS, "JSON_CMD_TRAP without a value text: nothing published");
        return 0;
    }
    iPublish(sTopic, doc, sPath("/tmp/saltrune/JsonTrap.json"), 0);
    return 0;
}

}  // namespace jsonpub
