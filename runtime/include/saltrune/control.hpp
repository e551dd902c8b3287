// Module control: the answers every module gives on its control traffic
// (terminate with the guard, module status, diagnostic level and categories,
// diagnostic and configuration names), served once here. A module adds what
// is its own through hooks: its status word, the categories of its nodes or
// RTUs, its configuration name, its own codes and its stop sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "saltrune/diag.hpp"
#include "saltrune/message.hpp"

namespace saltrune {

// What a hook returns for a code that is not its own.
inline constexpr size_t CONTROL_NOT_OWN = static_cast<size_t>(-1);

// CMD_SET_DIAG payload of a module with categories: level in the low four
// bits of byte 0, mode in bits 0-1 of byte 1, node number (uint16) at 2.
enum DiagMode : uint8_t {
    DIAG_MODE_ALL_ON = 0,
    DIAG_MODE_ALL_OFF = 1,
    DIAG_MODE_ONE_ON = 2,
    DIAG_MODE_ONE_OFF = 3,
};

// Flags of a CMD_GET_DIAG answer beside the level.
inline constexpr uint32_t DIAG_FLAG_NONE_ON = 0x80000000u;
inline constexpr uint32_t DIAG_FLAG_SOME_ON = 0x40000000u;

struct ControlHooks {
    // The module's own codes, asked first, after the reply head is made:
    // the send length, or CONTROL_NOT_OWN to go on with the standard ones.
    std::function<size_t(ModuleMessage*, size_t uLen)> own;

    // CMD_MOD_STAT: writes the status payload and gives the send length.
    // Unset: word 0, length 16.
    std::function<size_t(ModuleMessage*)> modStat;

    // The module's node or RTU categories (mask bit numbers, see diag.hpp).
    // With eachCategory set, CMD_SET_DIAG takes levels, modes and a node
    // and CMD_GET_DIAG adds the flags; unset, both carry the level word only.
    // categoryOf gives a node's category, -1 for no such node, -2 for a node
    // without a category.
    std::function<void(const std::function<void(uint32_t)>&)> eachCategory;
    std::function<int32_t(uint16_t)> categoryOf;
    // A node that CMD_SET_DIAG names and that does not exist: error 2 and
    // "Requested node %d not found." (true), or the request ignored (false).
    bool bAbsentNodeFails = false;
    // Bits of the level that CMD_GET_DIAG reports beside the flags.
    uint32_t uLevelMask = 0xFFFFFFFFu;
    // CMD_SET_DIAG without categories answers with the length it came with
    // (at least 16) instead of 16.
    bool bEchoRequestLength = false;
    // Called once CMD_SET_DIAG has set the new level (a module that then
    // shows its state at that level).
    std::function<void()> afterSetDiag;

    // CMD_GET_DIAG_NAME: this text instead of _sDiagName.
    std::function<const char*()> diagName;
    // CMD_GET_CFG_NAME: the reply and its length. Unset: error 1.
    std::function<size_t(ModuleMessage*)> cfgName;

    // CMD_TERMINATE is served at all (an RTU thread's is just unknown).
    bool bTerminate = true;
    // A wrong guard: logged with this text (null: not logged) and level, and answered with
    // lBadGuardCode when bAnswerBadGuard (the library's control thread is silent).
    const char* sBadGuard = "BAD Magic Number";  // logged as "<text> 0x<guard>"
    uint16_t uBadGuardLevel = DIAG_FATAL;
    bool bAnswerBadGuard = true;
    int32_t lBadGuardCode = ERR_BAD_MAGIC;
    // vRun: a reply that reached the control thread (it belongs to a wait of
    // the main thread on type 4000) and its received length. Unset: dropped.
    std::function<void(ModuleMessage*, size_t uLen)> strayReply;
    // vRun: a request without a reply queue (other than a terminate it
    // carries out) and its received length. Unset: dropped.
    std::function<void(ModuleMessage*, size_t uLen)> unanswered;

    // The stop sequence after the right guard; it does not return. Unset:
    // uServe reports the stop through its flag and sends nothing.
    std::function<void(ModuleMessage*)> stop;
};

class ControlService {
public:
    explicit ControlService(ControlHooks h) : h_(std::move(h)) {}

    // Serves one request taken from the queue (uLen after the type word):
    // makes the reply in place and gives its send length, 0 when nothing is
    // sent. *pbStop is set for the right guard when no stop hook is given.
    // The caller has dropped stray replies and decides about reply id -1.
    size_t uServe(ModuleMessage* m, size_t uLen, int32_t iOwnQid, bool* pbStop = nullptr) const;

    // A control thread's life: takes type-4000 requests on the own queue in
    // a buffer of its own, serves and answers them; a removed queue ends the
    // process as vEndOnQueueGone(lGoneGraceMs) does (module.hpp). With bTerminateWithoutReply a terminate is
    // carried out even when it wants no answer. Never returns.
    [[noreturn]] void vRun(bool bTerminateWithoutReply = false, long lGoneGraceMs = 0) const;

    const ControlHooks& hooks() const { return h_; }

private:
    size_t uSetDiag(ModuleMessage* m, size_t uLen, int32_t iOwnQid) const;
    size_t uGetDiag(ModuleMessage* m) const;

    ControlHooks h_;
};

// Copies a text into the payload, NUL-terminated and cut to what a message
// carries; gives its length as carried.
inline size_t uPutControlText(ModuleMessage* m, const char* s, size_t uMax = MSG_PAYLOAD_MAX - 1) {
    if (uMax > MSG_PAYLOAD_MAX - 1) uMax = MSG_PAYLOAD_MAX - 1;
    size_t len = 0;
    if (s)
        while (len < uMax && s[len]) ++len;
    std::memcpy(m->abData, s ? s : "", len);
    m->abData[len] = 0;
    return len;
}

}  // namespace saltrune
