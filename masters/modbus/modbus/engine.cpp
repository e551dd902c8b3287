// ModbusPoller's engine description: its 24-byte parameter block, the
// circuit kinds it runs on, its 16-byte poll records and its per-RTU state.
#include <cstdint>
#include <new>

#include "master.hpp"
#include "modbus.hpp"
#include "saltrune/files/rtu_config.hpp"
#include "saltrune/wire.hpp"

namespace master {

int32_t _fPassingModbus = 0, _f64BitData = 0, _fRetryHalf = 0;

namespace rc = saltrune::rtucfg;

bool bModbusPollView(const uint8_t* p, PollView& out) {
    saltrune::ByteReader r(p, rc::ModbusPollRecord::SIZE);
    rc::ModbusPollRecord rec;
    if (!rec.bRead(r)) return false;
    out.lDbAddress = static_cast<int32_t>(rec.uDbAddress);
    out.lCount = rec.iCount;
    out.lGlobalNode = static_cast<int32_t>(rec.uRunTime);
    out.bLogArea = rec.bLogArea();
    return true;
}

namespace {

void* pNewState(RtuNode*) { return new (std::nothrow) ModbusState; }

// Every try waits its reply time-out; on a TCP circuit without a
// connection each try may first wait twice the time-out per address to
// connect; the tries are separated by the delay.
int32_t lExchangeMs(const RtuNode* p) { return lTriesExchangeMs(p, 1); }

const char* sPassMode() { return _fPassingModbus ? "Modbus" : "Generic"; }

const CircuitChoice kCircuits[] = {
    {CIRCUIT_SERIAL, &kSerialLink},
    {CIRCUIT_TCP, &kTcpLink},
    {CIRCUIT_MBPLUS, &kMbPlusLink},
};

}  // namespace

const ModbusVariant kModbusVariant{};

const ModbusVariant& xVariant(RtuNode* pRtu) {
    const ModbusVariant* v = xMbState(pRtu).pVariant;
    return v ? *v : kModbusVariant;
}

bool PollExtras::bAddBlock(int32_t lAddress, int32_t lValue) {
    if (uLead + 12 > ROOM) return false;
    saltrune::ByteWriter w(abLead + uLead, 12);
    w.i32(lAddress);
    w.i32(1);
    w.i32(lValue);
    uLead += 12;
    return true;
}

ModbusState& xMbState(RtuNode* pRtu) { return xStateOf<ModbusState>(pRtu); }

// Between the frame's delay word and L: the flags word alone (the default reader).
const MasterEngine kModbusEngine{
    .calls = {.iPoll = ModPoll, .iWrite = ModCmd, .iPass = ModPass, .iConvert = iProtConvert,
              .pNewState = pNewState, .vFreeState = vDeleteState<ModbusState>, .lExchangeMs = lExchangeMs},
    .file = {.uParamsSize = MODBUS_PARAMS_SIZE, .circuits = kCircuits, .uPollRecordSize = rc::ModbusPollRecord::SIZE,
             .bPollView = bModbusPollView},
    .log = {.sStartedText = "Modbus master protocol started", .sNoBufferText = "Failed allocating Modbus cmd buf",
            .sPassLine = nullptr, .sPassMode = sPassMode, .sBadGuard = nullptr},
};

}  // namespace master
