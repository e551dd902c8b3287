// The binding of the application's user functions and function blocks to
// the routines the kernel and its library provide, by name, at every start,
// and the calls the interpreter makes through it.
//
//   PFUCALL  256 user-function routines by the application's numbers
//   DFBL     296 block types: action, init, read, instances, data, size
//
// Registrars come from three tables, each ended by a null entry: USPDEF
// (user functions), FBLSTD (standard blocks, registered first: an earlier
// name wins) and FBLDEF (the gateway's blocks). Each library part adds its
// own registrars to them.
//
// Argument frame: one word per parameter in call order (BOOL 0/1, DINT and
// REAL their 32 bits, TIME the timer's ms, STRING the address of the
// message's text), then for a user function the result word. Words are as
// wide as an address so text addresses hold on every host; numbers live in
// the low 32 bits.
#pragma once

#include <cstdint>
#include <span>

namespace saltrune::plc {

class Kernel;

using ArgWord = uintptr_t;
inline constexpr int ARG_FRAME_WORDS = 34;
inline constexpr int ARG_PARAMS_MAX = 31;
inline constexpr uint16_t USF_SLOTS = 256;
inline constexpr uint16_t FBL_SLOTS = 296;
inline constexpr int USPDEF_SCAN = 256, FBLSTD_SCAN = 40, FBLDEF_SCAN = 256;

// Parameter types of P_TYP (0 ends the list).
inline constexpr uint8_t PT_BOOL = 1, PT_DINT = 2, PT_TIME = 3, PT_STRING = 4, PT_REAL = 6;

// A text result buffer: 0, capacity 255, length, 255 characters and a NUL.
inline constexpr size_t TEXT_RESULT_SIZE = 259;
inline constexpr size_t TEXT_RESULT_TEXT = 3;

using UspRoutine = void (*)(ArgWord* pFrame);
using UspRegistrar = UspRoutine (*)(char* pName);  // name buffer of 12 bytes
using FblInit = uint32_t (*)(uint16_t uIndex);
// pArgs: the argument frame (ArgWord*) of a gateway block, the parameters'
// variable numbers (const uint16_t*) of a standard block.
using FblAction = void (*)(uint16_t uInstance, uint8_t* pData, const void* pArgs);
using FblRead = void (*)(uint16_t uInstance, uint8_t* pData, uint16_t uOutput, ArgWord* pResult);
using FblRegistrar = FblAction (*)(char* pName, FblInit* pInit, FblRead* pRead);

extern const UspRegistrar USPDEF[];
extern const FblRegistrar FBLSTD[];
extern const FblRegistrar FBLDEF[];

struct BlockType {
    FblAction action = nullptr;
    FblInit init = nullptr;
    FblRead read = nullptr;
    uint16_t uInstances = 0;
    uint32_t uData = 0;  // instance 1: an offset into the kernel space once laid out
    uint16_t uSize = 0;
};

class Binding {
public:
    explicit Binding(Kernel& k) : k_(k) {}

    // Other registrar tables (tests); each still ends at its null entry.
    void vSetRegistrars(const UspRegistrar* pUsp, const FblRegistrar* pStd, const FblRegistrar* pDef);

    // The number of user functions named and not provided (error 63 each).
    uint16_t usf_init();
    uint8_t fbl_init();
    // Total instance memory, each instance rounded up to even.
    uint32_t fbl_size();
    // With the instance area's offset in the kernel space: the number of
    // instantiated blocks nobody provides (error 66 each).
    uint16_t fbl_valid(uint32_t uArea);

    ArgWord usf_mic(uint16_t uFunction, const uint16_t* pNum, const uint8_t* pTyp);
    void fbl_active(uint16_t uBlock, uint16_t uInstance, const uint16_t* pNum, const uint8_t* pTyp);
    void fbl_std(uint16_t uBlock, uint16_t uInstance, const uint16_t* pNum);
    ArgWord fbl_readpa(uint16_t uBlock, uint16_t uInstance, uint16_t uOutput);

    // The text-result rule: message d takes the text a result word points
    // at (0: empty), cut to its capacity.
    void vStoreText(uint16_t d, ArgWord uResult);

    // Instance k's data (0 and 1 the same), null for no such block.
    uint8_t* pInstance(uint16_t uBlock, uint16_t uInstance);
    const BlockType& xType(uint16_t uBlock) const { return DFBL[uBlock < FBL_SLOTS ? uBlock : 0]; }
    UspRoutine xRoutine(uint16_t uFunction) const { return uFunction < USF_SLOTS ? PFUCALL[uFunction] : nullptr; }

    uint8_t USF_MSG[TEXT_RESULT_SIZE] = {};
    uint8_t FBL_MSG[TEXT_RESULT_SIZE] = {};

private:
    // The frame of parameters; their count.
    int iFrame(ArgWord* pFrame, const uint16_t* pNum, const uint8_t* pTyp);
    // Binds the registrars of one table (at most iScan of them).
    void vRegisterBlocks(const FblRegistrar* pTable, int iScan);

    Kernel& k_;
    const UspRegistrar* pUsp_ = USPDEF;
    const FblRegistrar* pStd_ = FBLSTD;
    const FblRegistrar* pDef_ = FBLDEF;
    UspRoutine PFUCALL[USF_SLOTS] = {};
    BlockType DFBL[FBL_SLOTS] = {};
};

}  // namespace saltrune::plc
