// Table-driven reflected CRC-16, polynomial 0xA001. Initial 0xFFFF gives the
// Modbus CRC, 0 the CRC of the DF1 and Totalflow framing.
#pragma once

#include <cstdint>

extern const uint8_t abCrcTbl1[256];  // high bytes
extern const uint8_t abCrcTbl2[256];  // low bytes

// Stores the CRC low byte first at pResult when it is not null.
uint16_t uVxCrc16(uint8_t* pResult, const void* pData, uint16_t uLen, uint16_t uInit);
