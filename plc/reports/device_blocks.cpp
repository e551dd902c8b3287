/*
 * Answers questions about devices and their reports from an XML description file. Each action
 * loads the instance into a local copy, resets its counters, runs the parser over the file with a
 * callback that fills in that copy, and stores it back for the read function. DEVINFO and GETREPRT
 * find their entry by counting an index down at each closing tag, so a countdown of 0 means that
 * the parser has reached the wanted one. A callback returns 1 to go on and 0 to end the parse
 * early.
 */
#include "device_blocks.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "saltrune/diag.hpp"
#include "saltrune/sys_path.hpp"
#include "xml_parser.hpp"

namespace saltrune::plc {

namespace {

constexpr uint32_t INSTANCE_SIZE = sizeof(DeviceFileInstance);

// The instance is only 2-byte aligned in the kernel space: the action works
// on a copy and writes it back.
DeviceFileInstance xLoad(const uint8_t* pData) {
    DeviceFileInstance x;
    std::memcpy(&x, pData, sizeof x);
    return x;
}
void vSave(uint8_t* pData, const DeviceFileInstance& x) { std::memcpy(pData, &x, sizeof x); }

// A null argument becomes an empty text, so the callers need no test of their own.
const char* sTextArg(const void* pArgs, int i) {
    const char* s = reinterpret_cast<const char*>(static_cast<const ArgWord*>(pArgs)[i]);
    return s ? s : "";
}
int32_t lIntArg(const void* pArgs, int i) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<const ArgWord*>(pArgs)[i]));
}

// A text of more than 31 characters leaves the field as it was.
void vTakeText(char (&sField)[DEVICE_TEXT_SIZE], const char* sValue) {
    // The bound keeps the scan to 32 bytes. A text of 31 characters is copied with its NUL and
    // fills the field exactly.
    const size_t n = strnlen(sValue, DEVICE_TEXT_SIZE);
    if (n >= DEVICE_TEXT_SIZE) return;
    std::memcpy(sField, sValue, n + 1);
}

void vClearText(char (&sField)[DEVICE_TEXT_SIZE]) { std::memset(sField, 0, DEVICE_TEXT_SIZE); }

// The result slot holds the address of the caller's buffer, which needs room for 32 bytes; nothing
// is written to a null address. The scan stops after 31 characters, so the NUL added below always
// fits.
void vPutText(ArgWord* pResult, const char (&sField)[DEVICE_TEXT_SIZE]) {
    char* d = reinterpret_cast<char*>(*pResult);
    if (!d) return;
    const size_t n = strnlen(sField, DEVICE_TEXT_SIZE - 1);
    std::memcpy(d, sField, n);
    d[n] = 0;
}

// A null name matches nothing, so the callbacks can pass on whatever the parser gave them.
bool bIs(const char* s, const char* sWant) { return s && std::strcmp(s, sWant) == 0; }

// Opens the file or logs why not; null then. The program names the unit's
// paths (/usr/saltrune/..., /home/tunnel/...): under SALTRUNE_ROOT when set.
std::FILE* pOpen(const char* sBlock, const char* sPath) {
    std::FILE* f = std::fopen(sSysPath(sPath).c_str(), "r");
    if (!f) vVxDiagLog(DIAG_ERROR, "%s: cannot read file: %s", sBlock, sPath);
    return f;
}

namespace numdevices {

int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* x = static_cast<DeviceFileInstance*>(pUser);
    // Only the low 16 bits choose the event; the bits above them are ignored.
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "device")) ++x->lDevices;
            break;
        case XML_ERROR:
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s", "NUMBDEVS", sValue ? sValue : "");
            // The devices counted before the error are dropped, so that a partial count is not
            // taken for the whole file's.
            x->lDevices = 0;
            break;
        default: break;
    }
    return 1;
}

}  // namespace numdevices

namespace getdevice {

// With device index 2, the closing tags of the first two devices take lDevices from 2 to 1 to 0.
// The third device's attributes and reports are then taken, and its own closing tag ends the
// parse. An index past the last device takes nothing from the file.
int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* x = static_cast<DeviceFileInstance*>(pUser);
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "device")) {
                // For index 0 the countdown is 0 from the very start; this flag is what keeps
                // attributes ahead of the first device, such as those of an enclosing element,
                // from being taken.
                x->bInDevice = 1;
            } else if (bIs(sName, "report") && x->bInDevice && x->lDevices == 0) {
                ++x->lReports;
                x->bInReport = 1;
            }
            break;
        case XML_ELEMENT_CLOSE:
            if (!bIs(sName, "device")) break;
            // A device that closes while the countdown is not yet 0 was one to skip.
            if (x->lDevices != 0) {
                --x->lDevices;
                break;
            }
            vVxDiagLog(DIAG_DISPLAY, "%s: Number of reports for device: %d", "DEVINFO", int(x->lReports));
            return 0;
        case XML_ATTRIBUTE:
            // Once a report has opened, a further name belongs to the report or something inside
            // it and must not replace the device's name.
            if (!x->bInDevice || x->lDevices != 0 || x->lReports != 0 || !sValue) break;
            if (bIs(sName, "chan"))
                x->lChannel = lDecimalPrefix(sValue);
            else if (bIs(sName, "rtu"))
                x->lRtu = lDecimalPrefix(sValue);
            else if (bIs(sName, "comstatus"))
                x->lComStatus = lDecimalPrefix(sValue);
            else if (bIs(sName, "name"))
                vTakeText(x->sDeviceName, sValue);
            break;
        case XML_ERROR:
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s", "DEVINFO", sValue ? sValue : "");
            x->lChannel = x->lRtu = x->lReports = 0;
            break;
        default: break;
    }
    return 1;
}

}  // namespace getdevice

namespace getdevrpt {

// Used before a parse and again on a parser error, so that an error clears the values of a partly
// read report.
void vClearOutputs(DeviceFileInstance* x) {
    vClearText(x->sReportName);
    vClearText(x->sUnit);
    vClearText(x->sInhibit);
    vClearText(x->sInhibitValue);
    x->lArchive = x->lInterval = 0;
}

int XmlParserCallback(int iEvent, const char* sName, const char* sValue, void* pUser) {
    auto* x = static_cast<DeviceFileInstance*>(pUser);
    // True only while both countdowns stand at 0. For device 1, report 2, the first device's
    // closing tag takes lDevices to 0, its own reports having been passed over uncounted. Two
    // report closings in the second device then take lReports from 2 to 0, and the third report is
    // the one read.
    const bool bWanted = x->lDevices == 0 && x->lReports == 0;
    switch (iEvent & 0xFFFF) {
        case XML_ELEMENT_OPEN:
            if (bIs(sName, "device"))
                x->bInDevice = 1;
            else if (bIs(sName, "report") && x->lDevices == 0)
                x->bInReport = 1;
            else if (bIs(sName, "interval") && x->bInReport && bWanted)
                x->bInInterval = 1;
            break;
        // If the wanted report has no interval, its closing tag takes lReports to -1, so no later
        // report is mistaken for it; its name and archive value stay as read.
        case XML_ELEMENT_CLOSE:
            if (bIs(sName, "device")) {
                --x->lDevices;  // past the wanted device nothing more is taken
            } else if (bIs(sName, "report") && x->lDevices == 0) {
                // Attributes after a report's end belong to no report.
                --x->lReports;
                x->bInReport = 0;
            } else if (bIs(sName, "interval") && bWanted) {
                vVxDiagLog(DIAG_DISPLAY, "%s: Report Name: %s", "GETREPRT", x->sReportName);
                // The parse ends with the first interval of the wanted report; later intervals in
                // it are not looked at.
                return 0;
            }
            break;
        case XML_ATTRIBUTE:
            if (!x->bInDevice || !x->bInReport || !bWanted || !sValue) break;
            // Until the interval opens, name and archive are looked for; from then on, only the
            // interval's own values are.
            if (!x->bInInterval) {
                if (bIs(sName, "name"))
                    vTakeText(x->sReportName, sValue);
                else if (bIs(sName, "archive"))
                    x->lArchive = lDecimalPrefix(sValue);
            } else if (bIs(sName, "val")) {
                x->lInterval = lDecimalPrefix(sValue);
            } else if (bIs(sName, "unit")) {
                vTakeText(x->sUnit, sValue);
            } else if (bIs(sName, "inhibit")) {
                vTakeText(x->sInhibit, sValue);
            } else if (bIs(sName, "inhibit_value")) {
                vTakeText(x->sInhibitValue, sValue);
            }
            break;
        case XML_ERROR:
            vVxDiagLog(DIAG_ERROR, "%s: XML Parser: %s", "GETREPRT", sValue ? sValue : "");
            vClearOutputs(x);
            break;
        default: break;
    }
    return 1;
}

}  // namespace getdevrpt

}  // namespace

// " 12ab" gives 12, "-7" gives -7, and a null pointer or a text without digits gives 0.
int32_t lDecimalPrefix(const char* s) {
    if (!s) return 0;
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    bool bNegative = false;
    // The sign is stepped over in either case, but only a minus sets the flag.
    if (*s == '+' || *s == '-') bNegative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // The limit is 2147483648, one above INT32_MAX, so that "-2147483648" still comes out
        // exactly; a positive value is brought down to 2147483647 below. Holding it at each digit
        // also keeps the multiplication by 10 from overflowing on long digit strings.
        if (v > int64_t(INT32_MAX) + 1) v = int64_t(INT32_MAX) + 1;  // held, not wrapped
    }
    if (bNegative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    return static_cast<int32_t>(v);
}

// ---- NUMBDEVS ----

uint32_t FBINIT_numdevices(uint16_t) { return INSTANCE_SIZE; }

void FBACT_numdevices(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    DeviceFileInstance x = xLoad(pData);
    const char* sPath = sTextArg(pArgs, 0);
    // Reset before the file is opened, so a file that cannot be read gives 0 and not the count of
    // the previous call.
    x.lDevices = 0;
    vVxDiagLog(DIAG_STATUS, "%s: Parsing file: %s", "NUMBDEVS", sPath);
    if (std::FILE* f = pOpen("NUMBDEVS", sPath)) {
        XmlParser(f, &numdevices::XmlParserCallback, &x);
        std::fclose(f);
        vVxDiagLog(DIAG_DISPLAY, "%s: Number of devices: %d", "NUMBDEVS", int(x.lDevices));
    }
    // Stored even when the file did not open, since the reset values are the answer then.
    vSave(pData, x);
}

void FBREAD_numdevices(uint16_t, uint8_t* pData, uint16_t, ArgWord* pResult) {
    if (!pData || !pResult) return;
    *pResult = static_cast<uint32_t>(xLoad(pData).lDevices);
}

FblAction fbldef_numdevices(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "NUMBDEVS");
    *pInit = &FBINIT_numdevices;
    *pRead = &FBREAD_numdevices;
    return &FBACT_numdevices;
}

// ---- DEVINFO ----

uint32_t FBINIT_getdevice(uint16_t) { return INSTANCE_SIZE; }

void FBACT_getdevice(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    DeviceFileInstance x = xLoad(pData);
    const char* sPath = sTextArg(pArgs, 0);
    const int32_t lDevice = lIntArg(pArgs, 1);
    // Channel and RTU stay as the last call left them until the file sets them.
    x.lReports = 0;
    // The parse uses this index up as its countdown, so it has to be set again from the argument
    // on every call.
    x.lDevices = lDevice;
    x.bInDevice = x.bInReport = 0;
    x.lComStatus = 0;
    // Cleared with the status above, so that a device missing from the file does not show the name
    // of an earlier one.
    vClearText(x.sDeviceName);
    vVxDiagLog(DIAG_STATUS, "%s: Device=%d: Parsing file: %s", "DEVINFO", int(lDevice), sPath);
    if (std::FILE* f = pOpen("DEVINFO", sPath)) {
        XmlParser(f, &getdevice::XmlParserCallback, &x);
        std::fclose(f);
    }
    vSave(pData, x);
}

void FBREAD_getdevice(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    const DeviceFileInstance x = xLoad(pData);
    // For the name the slot must hold a buffer address on entry; for the numbers the slot itself
    // is overwritten.
    switch (uOutput) {
        case 1: *pResult = static_cast<uint32_t>(x.lRtu); break;
        case 2: *pResult = static_cast<uint32_t>(x.lReports); break;
        case 3: vPutText(pResult, x.sDeviceName); break;
        case 4: *pResult = static_cast<uint32_t>(x.lComStatus); break;
        default: *pResult = static_cast<uint32_t>(x.lChannel); break;
    }
}

FblAction fbldef_getdevice(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "DEVINFO");
    *pInit = &FBINIT_getdevice;
    *pRead = &FBREAD_getdevice;
    return &FBACT_getdevice;
}

// ---- GETREPRT ----

uint32_t FBINIT_getdevrpt(uint16_t) { return INSTANCE_SIZE; }

void FBACT_getdevrpt(uint16_t, uint8_t* pData, const void* pArgs) {
    if (!pData || !pArgs) return;
    DeviceFileInstance x = xLoad(pData);
    const char* sPath = sTextArg(pArgs, 0);
    const int32_t lDevice = lIntArg(pArgs, 1), lReport = lIntArg(pArgs, 2);
    x.lReports = lReport;
    x.lDevices = lDevice;
    // The flags were saved with the instance by the last call, possibly still set because the
    // parse ended inside an element, so they must be cleared before each parse.
    x.bInDevice = x.bInReport = x.bInInterval = 0;
    getdevrpt::vClearOutputs(&x);
    vVxDiagLog(DIAG_STATUS, "%s: Device=%d Report=%d: Parsing file: %s", "GETREPRT", int(lDevice), int(lReport),
               sPath);
    if (std::FILE* f = pOpen("GETREPRT", sPath)) {
        XmlParser(f, &getdevrpt::XmlParserCallback, &x);
        std::fclose(f);
    }
    vSave(pData, x);
}

void FBREAD_getdevrpt(uint16_t, uint8_t* pData, uint16_t uOutput, ArgWord* pResult) {
    if (!pData || !pResult) return;
    const DeviceFileInstance x = xLoad(pData);
    // Archive and interval go into the slot itself; the other outputs are texts copied to the
    // address the slot holds.
    switch (uOutput) {
        case 1: *pResult = static_cast<uint32_t>(x.lArchive); break;
        case 2: *pResult = static_cast<uint32_t>(x.lInterval); break;
        case 3: vPutText(pResult, x.sUnit); break;
        case 4: vPutText(pResult, x.sInhibit); break;
        case 5: vPutText(pResult, x.sInhibitValue); break;
        default: vPutText(pResult, x.sReportName); break;
    }
}

// The name buffer must hold 9 bytes, and both pointers must be valid, as they are written without
// a test.
FblAction fbldef_getdevrpt(char* pName, FblInit* pInit, FblRead* pRead) {
    std::strcpy(pName, "GETREPRT");
    *pInit = &FBINIT_getdevrpt;
    *pRead = &FBREAD_getdevrpt;
    return &FBACT_getdevrpt;
}

}  // namespace saltrune::plc
