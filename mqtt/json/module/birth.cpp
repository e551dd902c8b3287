// The gateway birth and state documents, built as files on the removable
// storage (kept there as the copy of the last one sent) and published.
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "json_publisher.hpp"
#include "saltrune/clients/control_client.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/json_text.hpp"
#include "saltrune/msqid.hpp"

namespace jsonpub {

namespace {
// The same type is put into the request and waited for in lExchange, so the two must stay equal.
constexpr long MT_MOD_STAT_WAIT = MT_CONTROL;

// The first line, cut at the first byte below 0x20 or at or above 0x80.
std::string sFirstLineCut(const std::string& s, size_t uMax) {
    std::string out;
    for (size_t i = 0; i < s.size() && out.size() < uMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // A line end is below 0x20, so this one test both stops at the first line and keeps
        // non-ASCII bytes out. A tab ends the text too, and a leading line end gives an empty
        // result.
        if (c < 0x20 || c >= 0x80) break;
        out.push_back(s[i]);
    }
    return out;
}

// Skips leading blanks and line ends: "  v12 rest" gives "v12". Blank text gives an empty string.
std::string sFirstWord(const std::string& s, size_t uMax) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const size_t e = s.find_first_of(" \t\r\n", b);
    return s.substr(b, std::min(uMax, (e == std::string::npos ? s.size() : e) - b));
}

// The value is escaped but the key is not, so callers must pass plain key text. The trailing comma
// needs another member to follow, which SeqNumb provides in the birth document.
void vMember(std::string& d, const char* sKey, const std::string& sValue) {
    d += "\t\"";
    d += sKey;
    d += "\": \"";
    d += saltrune::sJsonEscaped(sValue);
    d += "\",\n";
}

void vNumber(std::string& d, const char* sKey, long long v) {
    d += "\t\"";
    d += sKey;
    d += "\": ";
    d += std::to_string(v);
    d += ",\n";
}
}  // namespace

// The text is fixed and has no SeqNumb, so sending the state does not use up a sequence number.
std::string JsonPublisher::sStateDocument() { return "{\n\t\"d\": {\n\t\"HostState\": \"ONLINE\"\n\t}\n}\n"; }

// Builds the document by gathering files, command output and the client's counters one after
// another. A source that fails costs its own member or leaves it empty, but the document is still
// completed. The call has side effects: it writes work files, reuses the shared message buffer and
// advances _uSeqNum.
std::string JsonPublisher::sGateBirth() {
    std::string d = "{\n\t\"d\": {\n\t\"gwName\": \"" + saltrune::sJsonEscaped(_sLongGateway) + "\",\n\t\"Tarball_Date\": ";
    std::string text;
    // Without a tarball file the date is empty.
    io.bReadText(sPath("/usr/saltrune/bin/tarball"), text, 4096);
    d += "\"" + saltrune::sJsonEscaped(sFirstWord(text, 255)) + "\",\n";
    char ip[32];
    std::snprintf(ip, sizeof ip, "%d.%d.%d.%d", _xBrokerInfo.abAddress[0], _xBrokerInfo.abAddress[1],
                  _xBrokerInfo.abAddress[2], _xBrokerInfo.abAddress[3]);
    vMember(d, "MQttBroker_IP", ip);
    vNumber(d, "MQtt_NumbConnects", _xBrokerInfo.uSessions);
    vNumber(d, "Numb_Devices", static_cast<long long>(_axRtuList.size()));
    for (size_t i = 0; i < _axRtuList.size(); ++i) {
        // The number is the position in _axRtuList, starting at 0, so reordering the list renames
        // the keys.
        const std::string k = "Device_" + std::to_string(i) + "_Name";
        vMember(d, k.c_str(), _axRtuList[i].sRtuName);
    }
    const std::string sWork = sPath("/tmp/saltrune");
    for (int n = 0; n < static_cast<int>(CHANNELS); ++n) {
        char f[64];
        std::snprintf(f, sizeof f, "/usr/saltrune/bin/is%02d000000", n);
        // A channel is asked for its information if its file exists; channel 3 looks for
        // "is03000000".
        if (!io.bFileExists(sPath(f))) continue;
        const std::string out = sWork + "/KalVers.txt";
        extra.iRunToFile({"PlcAppInfo", std::to_string(n)}, out);
        // Cleared so that a failed read does not report the previous channel's text under this
        // one.
        text.clear();
        io.bReadText(out, text, 4096);
        const std::string info = sFirstLineCut(text, 63);
        // Error output and lines of five characters or fewer are left out, so such a channel has
        // no member at all.
        if (info.find("ERROR") == std::string::npos && info.size() > 5) {
            const std::string k = "Kalvet_Chan_" + std::to_string(n) + "_Info";
            vMember(d, k.c_str(), info);
        }
    }
    // Configuration fingerprints: the md5sum line of the first file of each kind.
    auto sFingerprint = [&](const char* sExt, bool& bFound) {
        bFound = false;
        const std::string sDir = sPath("/usr/saltrune/config");
        for (const std::string& name : extra.vListDir(sDir)) {
            // The name must be longer than the extension, which also makes the substr below valid.
            // A file called just ".uff" is passed over.
            if (name.size() <= std::strlen(sExt)) continue;
            std::string tail = name.substr(name.size() - std::strlen(sExt));
            // The comparison ignores case, so "SITE.XML.GZ" matches ".xml.gz". Which of several
            // matches is used depends on the order in which vListDir returns them.
            for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (tail != sExt) continue;
            const std::string out = sWork + "/XML_Info.txt";
            extra.iRunToFile({"md5sum", sDir + "/" + name}, out);
            std::string t;
            // bFound is still false here, so a file whose sum could not be read counts as not
            // found.
            if (!io.bReadText(out, t, 4096)) return std::string();
            bFound = true;
            return sFirstLineCut(t, 255);
        }
        return std::string();
    };
    bool bFound = false;
    const std::string xml = sFingerprint(".xml.gz", bFound);
    if (xml.size() > 5) vMember(d, "Vantrel_Config_XML_Info", xml);
    const std::string uff = sFingerprint(".uff", bFound);
    // This member depends on bFound, which the second call set anew, and not on the length of the
    // line as the XML member does.
    if (bFound) vMember(d, "Vantrel_Config_UFF_Info", uff);
    struct SysLine {
        const char* sKey;
        std::vector<std::string> argv;
        const char* sFile;
        const char* sPrefix;  // the line kept; empty: the first
    };
    const SysLine lines[] = {
        {"Gateway_Uptime", {"uptime"}, "/uptime.txt", ""},
        {"Free_Memory", {"free"}, "/free.txt", "Mem:"},
        {"Disk_Usage", {"df"}, "/disk.txt", "rootfs"},
    };
    for (const SysLine& l : lines) {
        const std::string out = sWork + l.sFile;
        extra.iRunToFile(l.argv, out);
        text.clear();
        io.bReadText(out, text, 64 * 1024);
        if (*l.sPrefix) {
            // The line that holds the word, as grep would pick it.
            size_t p = 0;
            std::string hit;
            while (p < text.size()) {
                const size_t nl = text.find('\n', p);
                const std::string line = text.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
                // The word may stand anywhere in the line, in spite of the field's name. The first
                // line that holds it is kept.
                if (line.find(l.sPrefix) != std::string::npos) {
                    hit = line;
                    break;
                }
                p = nl == std::string::npos ? text.size() : nl + 1;
            }
            // Without a match hit is empty, and the member is still written with an empty value.
            text = hit;
        }
        vMember(d, l.sKey, sFirstLineCut(text, 99));
    }
    const timeval tv = io.tvNow();
    std::tm tm{};
    const time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    char ts[64];
    // This is local time without a zone offset. The microseconds are divided down to milliseconds,
    // so 123456 prints as .123.
    std::snprintf(ts, sizeof ts, "%d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    vMember(d, "Gateway_Time", ts);

    // The client's traffic counters.
    ModuleMessage& m = *_pMqMsg;
    // The buffer is a shared member, so it is reset before the request is built, and whatever it
    // held before this call is lost.
    m = ModuleMessage{};
    const size_t uSend = saltrune::control::uModStatRequest(m, MT_MOD_STAT_WAIT, _iMyMSQID);
    vVxDiagLog(DIAG_DISPLAY, "Waiting for low Priority CMD_MOD_STAT from %s(%d)", sClientName().c_str(), _lProcessMSQID);
    const ssize_t n = lExchange(_lProcessMSQID, m, uSend, MT_MOD_STAT_WAIT, "CMD_MOD_STAT");
    // A refusal is tested before the body is read, since its content is not a status record. When
    // the exchange fails or the reply is refused or too short, both counters are left out and the
    // document goes on.
    if (n >= 16 && saltrune::bRefused(m)) {
        saltrune::vDiagLogEach(DIAG_STATUS, "Got Error Reply(%d) from MqttLegacyClient for CMD_MOD_STAT",
                               saltrune::iRefusal(m));
    } else if (n >= 16) {
        // uHave turns the received length into the number of body bytes, which keeps the reader
        // inside what really arrived.
        saltrune::ByteReader rs(m.abData, ModuleMessage::uHave(static_cast<size_t>(n)));
        saltrune::MqttClientStatus st;
        if (st.bRead(rs)) {
            vNumber(d, "MQtt_Msgs_Recv", static_cast<int32_t>(st.ulRecvPackets));
            vNumber(d, "MQtt_Msgs_Sent", static_cast<int32_t>(st.ulSentPackets));
        }
    } else if (n >= 0) {
        saltrune::vDiagLogEach(DIAG_STATUS, "ERROR: too few CMD_MOD_STAT bytes(%d) from %s", static_cast<int>(n),
                               sClientName().c_str());
    }
    text.clear();
    // Without the serial file the member is missing, unlike the tarball date, which is then
    // written as empty.
    if (io.bReadText(sPath("/usr/saltrune/bin/.serial"), text, 4096))
        vMember(d, "HW_Serial_Number", sFirstWord(text, 127));
    // The code digest: the md5sum of the list of md5sums of the programs.
    {
        const std::string sBin = sPath("/usr/saltrune/bin");
        std::vector<std::string> argv{"md5sum"};
        // The queue id file and dot files stay out of the digest. The second md5sum runs over the
        // list's text, so the file paths and the order from vListDir affect the result as much as
        // the contents do.
        for (const std::string& name : extra.vListDir(sBin))
            if (name != CORE_MSQID_FILE && name[0] != '.') argv.push_back(sBin + "/" + name);
        const std::string sList = sWork + "/md5sums.txt", sSum = sWork + "/MD5SUM.txt";
        // argv starts with the command itself, so more than one entry means that there is a file
        // to sum. Without a file name md5sum would read its standard input.
        if (argv.size() > 1 && extra.iRunToFile(argv, sList) >= 0 && extra.iRunToFile({"md5sum", sList}, sSum) >= 0) {
            text.clear();
            if (io.bReadText(sSum, text, 4096)) {
                std::string dig = text.empty() ? "ERROR_NO_MD5SUM" : sFirstWord(text.substr(0, text.find('\n')), 255);
                // Covers a first line that is empty or blank although the file has text, so the
                // member does not go out without a value.
                if (dig.empty()) dig = "ERROR_NO_MD5SUM";
                vMember(d, "Moltraze_Code_MD5SUM", dig);
            }
        }
    }
    d += "\t\"Connection\": \"ONLINE\",\n";
    // The last member carries no comma and closes both braces, so new members must be added above
    // this line.
    d += "\t\"SeqNumb\": " + std::to_string(_uSeqNum) + "\n\t}\n}\n";
    // The number is used up as soon as the document is built, whether or not it is published
    // later.
    ++_uSeqNum;
    return d;
}

int32_t JsonPublisher::lSendGateBirth() {
    // Leaving before the document is built means that no commands run and no sequence number is
    // spent when there is no birth topic.
    if (iGateDataPub < 0) return -1;
    const std::string sTopic = topics[iGateDataPub].sTopic();
    vVxDiagLog(DIAG_DISPLAY, "GatewayTopic(%d) <%s>", static_cast<int>(sTopic.size()), sTopic.c_str());
    const std::string doc = sGateBirth();
    char f[64];
    // The flag is part of the name, so settings with different flags keep separate copies; flag 2
    // writes Gateway2.json.
    std::snprintf(f, sizeof f, "/tmp/sdcard1/Gateway%d.json", cfg.opts.wRbeFlag);
    const std::string sFile = sPath(f);
    // Without the removable storage (no folder) the copy is not kept: the
    // unit's make-up, not a fault to report at every connection.
    if (io.iWriteFile(sFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()), 0644,
                      false) != 0)
        vVxDiagLog(errno == ENOENT ? DIAG_DISPLAY : DIAG_STATUS, "ERROR: could not keep the birth in %s: %m",
                   sFile.c_str());
    _fSentToMQtt = 1;
    vVxDiagLog(DIAG_DUMP, "Gateway Payload(%d) <%s>", static_cast<int>(doc.size()), doc.c_str());
    return iPublish(sTopic, doc, sFile, 0);
}

// Follows the same path as lSendGateBirth, with the fixed state text and its own topic and file.
// The last argument to iPublish also differs: 1 here, 0 for the birth.
int32_t JsonPublisher::lSendGateState() {
    if (iGateStatePub < 0) return -1;
    const std::string sTopic = topics[iGateStatePub].sTopic();
    vVxDiagLog(DIAG_DISPLAY, "GatewayState(%d) <%s>", static_cast<int>(sTopic.size()), sTopic.c_str());
    const std::string doc = sStateDocument();
    char f[64];
    std::snprintf(f, sizeof f, "/tmp/sdcard1/State%d.json", cfg.opts.wRbeFlag);
    const std::string sFile = sPath(f);
    if (io.iWriteFile(sFile, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()), 0644,
                      false) != 0)
        vVxDiagLog(errno == ENOENT ? DIAG_DISPLAY : DIAG_STATUS, "ERROR: could not keep the state in %s: %m",
                   sFile.c_str());
    _fSentToMQtt = 1;
    vVxDiagLog(DIAG_DUMP, "STATE Payload(%d) <%s>", static_cast<int>(doc.size()), doc.c_str());
    return iPublish(sTopic, doc, sFile, 1);
}

}  // namespace jsonpub
