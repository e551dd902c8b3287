// The BACnet transactions of the master: one ReadProperty or one
// WriteProperty at a time, bound by the device's binding time limit and the
// layer's transaction time-out and retries; the service handlers that take
// the answers of exactly that transaction.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bacnet_poller.hpp"
#include "saltrune/diag.hpp"
#include "saltrune/diag_rate.hpp"

namespace master::bac {

Transaction _Txn;
uint8_t Rx_Buf[bacnet::MAX_MPDU];
TxnClock _TxnClock;

char Arg0[ARG_SIZE], Arg1[ARG_SIZE], Arg2[ARG_SIZE], Arg3[ARG_SIZE], Arg4[ARG_SIZE], Arg5[ARG_SIZE],
    Arg6[ARG_SIZE], Arg7[ARG_SIZE], Arg8[ARG_SIZE], Arg9[ARG_SIZE], Arg10[ARG_SIZE], Arg11[ARG_SIZE],
    Arg12[ARG_SIZE], Arg13[ARG_SIZE], Arg14[ARG_SIZE];
char* BACnetArgs[ARG_COUNT] = {Arg0, Arg1, Arg2, Arg3, Arg4, Arg5, Arg6, Arg7,
                               Arg8, Arg9, Arg10, Arg11, Arg12, Arg13, Arg14};

namespace {

constexpr char kObjectName[] = "Saltrune gateway";
constexpr char kVendorName[] = "Saltrune";
constexpr uint16_t kVendorId = 999;

// The layer and its socket have one user at a time: a transaction of the
// main thread, or between transactions the server of the own Device object.
std::mutex g_layerMu;
std::atomic<int> g_iTxnWaiting{0};
bool g_bServing = false;  // under g_layerMu: no transaction of ours is in flight

class LayerLock {
public:
    LayerLock() {
        ++g_iTxnWaiting;
        l_ = std::unique_lock<std::mutex>(g_layerMu);
        --g_iTxnWaiting;
    }

private:
    std::unique_lock<std::mutex> l_;
};

// Who-Is and ReadProperty of the own Device object are answered whenever
// the socket is open, not only while a transaction takes datagrams.
void vServeBetween() {
    static uint8_t buf[bacnet::MAX_MPDU];
    for (;;) {
        if (g_iTxnWaiting.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        std::unique_lock<std::mutex> l(g_layerMu);
        if (!bacnet::bip_valid()) {
            l.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        bacnet::Address src;
        const size_t n = bacnet::bvlc_receive(&src, buf, sizeof buf, 10);  // short: a transaction waits at most this
        if (n > 0) {
            g_bServing = true;
            bacnet::npdu_handler(src, buf, n);
            g_bServing = false;
            vVxDiagLog(DIAG_DUMP, "Served %d bytes between transactions", static_cast<int>(n));
        }
    }
}

// The answer belongs to the transaction in flight: its device, its invoke id.
// A late answer taken between transactions belongs to none.
bool bOurs(const bacnet::Address& src, uint8_t invoke) {
    return !g_bServing && _Txn.Request_Invoke_ID != 0 && invoke == _Txn.Request_Invoke_ID &&
           bacnet::address_match(src, _Txn.Target_Address);
}

void My_Read_Property_Ack_Handler(const uint8_t* p, size_t n, const bacnet::Address& src, uint8_t invoke) {
    if (!bOurs(src, invoke)) return;
    bacnet::ReadPropertyData d;
    if (bacnet::rp_ack_decode_service_request(p, n, d) > 0) {
        bacnet::rp_ack_print_data(d);
        std::fputs("\r\n", stdout);
        std::fflush(stdout);
    }
}

void MyWritePropertySimpleAckHandler(const bacnet::Address& src, uint8_t invoke) {
    if (!bOurs(src, invoke)) return;
    std::fputs("\r\nWriteProperty Acknowledged!\r", stdout);
    std::fflush(stdout);
}

void MyErrorHandler(const bacnet::Address& src, uint8_t invoke, uint32_t cls, uint32_t code) {
    if (!bOurs(src, invoke)) return;
    std::printf("BACnet Error: %s: %s\r\n", bacnet::bactext_error_class_name(cls), bacnet::bactext_error_code_name(code));
    std::fflush(stdout);
    _Txn.Error_Detected = true;
    _Txn.eFault = LinkFault::Exception;
    _Txn.lFaultDetail = static_cast<int32_t>(code);
}

void MyAbortHandler(const bacnet::Address& src, uint8_t invoke, uint8_t reason, bool) {
    if (!bOurs(src, invoke)) return;
    std::printf("BACnet Abort: %s\r\n", bacnet::bactext_abort_reason_name(reason));
    std::fflush(stdout);
    _Txn.Error_Detected = true;
    _Txn.eFault = LinkFault::BadReply;
}

void MyRejectHandler(const bacnet::Address& src, uint8_t invoke, uint8_t reason) {
    if (!bOurs(src, invoke)) return;
    std::printf("BACnet Reject: %s\r\n", bacnet::bactext_reject_reason_name(reason));
    std::fflush(stdout);
    _Txn.Error_Detected = true;
    _Txn.eFault = LinkFault::BadReply;
}

// Decimal, 0x hex or 0 octal, as the arguments are written.
uint32_t uArg(const char* s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 0)); }

bool bInRange(const char* what, uint32_t v, uint32_t limit) {
    if (v < limit) return true;
    std::fprintf(stderr, "%s=%u - it must be less than %u\r\n", what, v, limit);
    std::fflush(stderr);
    return false;
}

bool bTargetInRange() {
    return bInRange("device-instance", _Txn.Target_Device_Object_Instance, bacnet::MAX_INSTANCE + 1) &&
           bInRange("object-type", _Txn.Target_Object_Type, bacnet::MAX_OBJECT_TYPE + 1) &&
           bInRange("object-instance", _Txn.Target_Object_Instance, bacnet::MAX_INSTANCE + 1) &&
           bInRange("property", _Txn.Target_Object_Property, bacnet::MAX_INSTANCE + 1);
}

// The request of the transaction: its invoke id, 0 when it could not go out.
using SendRequest = uint8_t (*)();

uint8_t uSendRead() {
    return bacnet::Send_Read_Property_Request(_Txn.Target_Device_Object_Instance,
                                              static_cast<uint16_t>(_Txn.Target_Object_Type),
                                              _Txn.Target_Object_Instance, _Txn.Target_Object_Property,
                                              _Txn.Target_Object_Index);
}

uint8_t uSendWrite() {
    const uint8_t id = bacnet::Send_Write_Property_Request(
        _Txn.Target_Device_Object_Instance, static_cast<uint16_t>(_Txn.Target_Object_Type),
        _Txn.Target_Object_Instance, _Txn.Target_Object_Property, _Txn.Target_Object_Property_Value, _Txn.nValues,
        _Txn.Target_Object_Property_Priority, _Txn.Target_Object_Property_Index);
    vVxDiagLog(DIAG_DISPLAY, "%d=Send_Write_Property_Request", id);
    return id;
}

// The loop of one transaction: bind the device (Who-Is once), send the
// request, take datagrams in slices until it is finished, failed or out of
// time. The time while no request is in flight counts against the binding
// limit, so a request that cannot go out ends the loop too.
void vRunTransaction(SendRequest send, bool bWrite) {
    const long lLimit = static_cast<long>(bacnet::apdu_timeout() / 1000) * bacnet::apdu_retries();
    unsigned max_apdu = 0;
    bool bBound = bacnet::address_bind_request(_Txn.Target_Device_Object_Instance, &max_apdu, &_Txn.Target_Address);
    if (!bBound) {
        const auto id = static_cast<int32_t>(_Txn.Target_Device_Object_Instance);
        bacnet::Send_WhoIs(id, id);
    }
    _Txn.Request_Invoke_ID = 0;
    _Txn.eFault = LinkFault::None;
    _Txn.lFaultDetail = 0;
    _sBACappBuff[0] = 0;
    // A silent device and one that never answers Who-Is wait as long: one reason for both.
    auto silent = [lLimit] {
        _Txn.eFault = LinkFault::NoAnswer;
        _Txn.lFaultDetail = static_cast<int32_t>(lLimit * 1000);
    };
    time_t last = std::time(nullptr);
    long lWaited = 0;
    for (;;) {
        const time_t now = std::time(nullptr);
        long lDelta = 0;
        if (now != last) {
            lDelta = now > last ? static_cast<long>(now - last) : 0;
            bacnet::tsm_timer_milliseconds(static_cast<uint32_t>(lDelta) * 1000u);
            bacnet::bvlc_maintenance_timer(static_cast<uint32_t>(lDelta));
            last = now;
        }
        if (_Txn.Error_Detected) {
            if (bWrite) vVxDiagLog(DIAG_DISPLAY, "Error Detected @ Line 2834");
            break;
        }
        if (!bBound) bBound = bacnet::address_bind_request(_Txn.Target_Device_Object_Instance, &max_apdu, &_Txn.Target_Address);
        bool bInFlight = false;
        if (bBound) {
            if (_Txn.Request_Invoke_ID == 0) {
                _Txn.Request_Invoke_ID = send();
                bInFlight = _Txn.Request_Invoke_ID != 0;
            } else if (bacnet::tsm_invoke_id_free(_Txn.Request_Invoke_ID)) {
                if (bWrite) vVxDiagLog(DIAG_DISPLAY, "tsm_invoke_id_free(%d)", _Txn.Request_Invoke_ID);
                break;
            } else if (bacnet::tsm_invoke_id_failed(_Txn.Request_Invoke_ID)) {
                std::fputs("\rError: TSM Timeout!\r\n", stderr);
                std::fflush(stderr);
                bacnet::tsm_free_invoke_id(_Txn.Request_Invoke_ID);
                // A device that went silent may have moved: the next
                // transaction binds it again by Who-Is.
                bacnet::address_remove_device(_Txn.Target_Device_Object_Instance);
                _Txn.Error_Detected = true;
                silent();
                break;
            } else {
                bInFlight = true;
            }
        }
        if (!bInFlight) {
            lWaited += lDelta;
            if (lWaited > lLimit) {
                std::fputs("\rError: APDU Timeout!\r", stdout);
                std::fflush(stdout);
                _Txn.Error_Detected = true;
                silent();
                break;
            }
        }
        bacnet::Address src;
        const size_t n = bacnet::bvlc_receive(&src, Rx_Buf, sizeof Rx_Buf, _TxnClock.uSliceMs);
        if (n > 0) {
            bacnet::npdu_handler(src, Rx_Buf, n);
            vVxDiagLog(DIAG_DISPLAY, "Received %d bytes <%s>", static_cast<int>(n), _sBACappBuff);
            vVxDiagHex(DIAG_DUMP, Rx_Buf, static_cast<uint16_t>(n));
        }
    }
}

// Ends a transaction: 1 with the error flag (cleared), else 0.
int iFinish(bool bWrite) {
    if (!_Txn.Error_Detected) return 0;
    if (bWrite)
        saltrune::vDiagLogEach(DIAG_STATUS, "WRITE: Error Detected");
    else
        vVxDiagLog(DIAG_DISPLAY, "Error %d detected", 1);
    _Txn.Error_Detected = false;
    return 1;
}

// One value of a write from its tag and text; false (on standard error) when refused.
bool bWriteValue(const char* sTag, const char* sValue, bacnet::ApplicationValue& v) {
    if (sTag[0] == 'C' || sTag[0] == 'c') return false;  // taken by the caller
    const uint32_t uTag = uArg(sTag);
    if (uTag >= 16) {
        std::fprintf(stderr, "Error: tag=%u - it must be less than %u\r\n", uTag, 16u);
        return false;
    }
    if (!bacnet::bacapp_parse_application_data(static_cast<uint8_t>(uTag), sValue, v)) {
        std::fputs("Error: unable to parse the tag value\r\n", stderr);
        return false;
    }
    return true;
}

// The value as a context-tagged one: its application encoding's content
// under the context tag.
bool bAsContext(bacnet::ApplicationValue& v, uint8_t uContext) {
    uint8_t buf[bacnet::MAX_APDU];
    bacnet::Encoder e(buf, sizeof buf);
    if (!bacnet::bacapp_encode_application_data(e, v)) return false;
    bacnet::TagHeader t;
    if (!bacnet::decode_tag(buf, e.uPos(), t)) return false;
    static uint8_t content[bacnet::MAX_VALUE_TEXT + 8];
    size_t n = e.uPos() - t.header_len;
    std::memcpy(content, buf + t.header_len, n);
    if (!t.context && t.number == bacnet::TAG_BOOLEAN) {
        content[0] = v.boolean ? 1 : 0;  // a context Boolean carries its value as content
        n = 1;
    }
    if (n > bacnet::MAX_VALUE_TEXT) return false;
    v.context_specific = true;
    v.context_tag = uContext;
    v.length = static_cast<uint16_t>(n);
    std::memcpy(v.octets, content, n);
    return true;
}

}  // namespace

void Init_Service_Handlers() {
    bacnet::Device_Init(kObjectName, kVendorName, kVendorId);
    bacnet::apdu_set_unconfirmed_handler(bacnet::SERVICE_WHO_IS, bacnet::handler_who_is);
    bacnet::apdu_set_unconfirmed_handler(bacnet::SERVICE_I_AM, bacnet::handler_i_am_bind);
    bacnet::apdu_set_unrecognized_service_handler_handler(bacnet::handler_unrecognized_service);
    bacnet::apdu_set_confirmed_handler(bacnet::SERVICE_READ_PROPERTY, bacnet::handler_read_property);
    bacnet::apdu_set_confirmed_ack_handler(bacnet::SERVICE_READ_PROPERTY, My_Read_Property_Ack_Handler);
    bacnet::apdu_set_confirmed_simple_ack_handler(bacnet::SERVICE_WRITE_PROPERTY, MyWritePropertySimpleAckHandler);
    bacnet::apdu_set_error_handler(bacnet::SERVICE_READ_PROPERTY, MyErrorHandler);
    bacnet::apdu_set_error_handler(bacnet::SERVICE_WRITE_PROPERTY, MyErrorHandler);
    bacnet::apdu_set_abort_handler(MyAbortHandler);
    bacnet::apdu_set_reject_handler(MyRejectHandler);
    bacnet::rp_ack_set_printer(bacapp_print_value);
}

bool bStackReady(const RtuNode* pRtu) {
    if (!_Txn.bStackUp) {
        cfg::Extension ext;
        if (pRtu && bRtuExtension(pRtu, ext)) bacnet::Device_Set_Object_Instance_Number(ext.uOwnId);
        bacnet::address_init();
        Init_Service_Handlers();
        _Txn.bStackUp = true;
        const bool bUp = bacnet::dlenv_init();
        std::thread(vServeBetween).detach();
        return bUp;
    }
    // A socket that could not be had is tried again at every transaction.
    return bacnet::bip_valid() || bacnet::dlenv_init();
}

int BACnetPoll(int argc, char** argv, RtuNode* pRtu) {
    if (argc < 5) return 1;
    vVxDiagLog(DIAG_DISPLAY, "BACnetIP Poll");
    vVxDiagLog(DIAG_DISPLAY, "READ: %s %s %s %s", argv[1], argv[2], argv[3], argv[4]);
    _Txn.Target_Device_Object_Instance = uArg(argv[1]);
    _Txn.Target_Object_Type = uArg(argv[2]);
    _Txn.Target_Object_Instance = uArg(argv[3]);
    _Txn.Target_Object_Property = uArg(argv[4]);
    _Txn.Target_Object_Index = argc > 5 ? uArg(argv[5]) : bacnet::ARRAY_ALL;
    if (!bTargetInRange()) return 1;
    LayerLock lock;
    if (!bStackReady(pRtu)) {
        vVxDiagLog(uRtuDiag(pRtu ? pRtu->wDiagCategory : 0, DIAG_STATUS),
                   "BACnet/IP socket not open: poll of RTU %d not made", pRtu ? static_cast<int>(pRtu->lAddress) : 0);
        return 1;
    }
    vRunTransaction(uSendRead, false);
    if (pRtu && _Txn.eFault != LinkFault::None) vNoteFault(pRtu, _Txn.eFault, _Txn.lFaultDetail);
    return iFinish(false);
}

int BACnetWrite(int argc, char** argv, RtuNode* pRtu) {
    if (argc < 9) {
        std::fputs("Error: not enough tag-value pairs\r\n", stderr);
        return 1;
    }
    vVxDiagLog(DIAG_DISPLAY, "WRITE: %s %s %s %s %s %s %s %s", argv[1], argv[2], argv[3], argv[4], argv[5], argv[6],
               argv[7], argv[8]);
    _Txn.Target_Device_Object_Instance = uArg(argv[1]);
    _Txn.Target_Object_Type = uArg(argv[2]);
    _Txn.Target_Object_Instance = uArg(argv[3]);
    _Txn.Target_Object_Property = uArg(argv[4]);
    _Txn.Target_Object_Property_Priority = static_cast<uint8_t>(uArg(argv[5]));
    const long lIndex = std::strtol(argv[6], nullptr, 0);
    _Txn.Target_Object_Property_Index = lIndex < 0 ? bacnet::ARRAY_ALL : static_cast<uint32_t>(lIndex);
    if (!bTargetInRange()) return 1;
    _Txn.nValues = 0;
    int i = 7;
    while (i < argc) {
        if (_Txn.nValues >= sizeof _Txn.Target_Object_Property_Value / sizeof _Txn.Target_Object_Property_Value[0]) {
            std::fprintf(stderr, "Error: Exceeded %d tag-value pairs.\r\n", 64);
            return 1;
        }
        int iContext = -1;
        if (argv[i][0] == 'C' || argv[i][0] == 'c') {
            iContext = static_cast<int>(uArg(argv[i] + 1));
            ++i;
        }
        if (i + 1 >= argc) {
            std::fputs("Error: not enough tag-value pairs\r\n", stderr);
            return 1;
        }
        bacnet::ApplicationValue& v = _Txn.Target_Object_Property_Value[_Txn.nValues];
        if (!bWriteValue(argv[i], argv[i + 1], v)) return 1;
        if (iContext >= 0 && (iContext > 254 || !bAsContext(v, static_cast<uint8_t>(iContext)))) {
            std::fputs("Error: unable to parse the tag value\r\n", stderr);
            return 1;
        }
        ++_Txn.nValues;
        i += 2;
    }
    LayerLock lock;
    if (!bStackReady(pRtu)) {
        vVxDiagLog(uRtuDiag(pRtu ? pRtu->wDiagCategory : 0, DIAG_STATUS),
                   "BACnet/IP socket not open: write to RTU %d not made", pRtu ? static_cast<int>(pRtu->lAddress) : 0);
        return 1;
    }
    vVxDiagLog(DIAG_DISPLAY, "Going into for(LOOP)");
    vRunTransaction(uSendWrite, true);
    return iFinish(true);
}

}  // namespace master::bac
