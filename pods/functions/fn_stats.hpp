// The statistics functions' reading of a module's status block: what a
// pod gets from each kind of module, apart from the asking, so tests and
// the fuzz target read any block the way the functions do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pod_model.hpp"
#include "saltrune/message.hpp"

namespace saltrune::pod::stats {

enum class Source : uint8_t { MqttClient, ModbusTcp, ModbusSerial, DnpOutstation, BacnetServer, HcpServer };

// The kind of slave a queue name stands for (a TCP Modbus slave when the
// name tells none).
Source eSlaveSource(const char* sName);

// What a block gives: slot 0's value, the text form, and the registers
// that follow the destination in the register form.
struct Figures {
    bool bGood = false;       // the block holds what the source needs
    bool bKeepSlot0 = false;  // the BACnet server: slot 0 stays as it was
    int32_t lSlot0 = 0;
    int32_t lLinkWord = 0;    // a slave's link word, for the trace
    char sText[TEXT_SIZE] = {};
    int32_t alRegs[8] = {};
    size_t uRegs = 0;
};

// The figures of the status block at m's payload offset 0, the payload
// zero behind what the reply brought.
Figures xReadStatus(Source e, const ModuleMessage& m);

}  // namespace saltrune::pod::stats
