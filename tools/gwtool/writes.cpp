// WV_DBM, WM_DBM, WV_DEVICE and WM_DEVICE: values written into the point
// database, or handed to the RTU's protocol task, which writes them to the
// field device.
#include <cerrno>
#include <cstdlib>

#include "commands.hpp"
#include "saltrune/clients/dbm_records.hpp"
#include "saltrune/clients/dbm_requests.hpp"
#include "saltrune/clients/request_deadline.hpp"
#include "write_values.hpp"

namespace gwtool {

namespace dbm = saltrune::dbm;

namespace {

constexpr int ST_BAD_TYPE = 11;
constexpr int ST_NO_TASK = 13;
constexpr int ST_COUNT = 13;
constexpr int ST_PARAMETERS = 14;
constexpr int ST_WRITE_FAILED = 15;
constexpr int32_t MULTI_MAX = 16;

enum class To { Dbm, Device };

// The queue the writes go to: the point database, or the RTU's protocol
// task (found, with its first write given the longer limit); -1 when the
// task is not there (the command then ends with ST_NO_TASK).
int32_t iTarget(Frame& f, To to) {
    if (to == To::Dbm) {
        f.lGetRtuInfo();
        return f.iDbm();
    }
    // Messages name the master the RTU really has, not the default.
    RtuInfo& x = f.lGetRtuMaster();
    f.vWaitRtuCmd();
    char task[16];
    std::snprintf(task, sizeof task, "Rtu%05u", x.uRtu);
    const int32_t q = f.iFindChannel(f.iChannel(), task);
    if (q < 0) {
        std::fprintf(f.out(), "\n\nERROR: could not find MQSQID for %s\n", x.sProtocol.c_str());
        return -1;
    }
    std::fprintf(f.out(), "\nFound Protocol(%s,%s) MSQID=%x\n", x.sProtocol.c_str(), task, static_cast<unsigned>(q));
    return q;
}

// One value to one address: ST_OK, ST_WRITE_FAILED for a failed exchange,
// ST_ERROR_REPLY when the database or the device refused it.
int iWriteOne(Frame& f, To to, int32_t iQid, int32_t iAddr, const WriteType& t, const std::string& sValue,
              bool bMulti, const std::string& sAddrText) {
    ModuleMessage* m = f.pMsg();
    uint8_t abValue[dbm::DBM_REPLY_DATA_MAX];
    saltrune::ByteWriter v(abValue, sizeof abValue);
    bPutValue(t, sValue.c_str(), bMulti, v);
    dbm::WriteRequest w(*m, MT_TOOL, f.iOwnQueue(), f.xRtu().uRtu);
    w.bBlock(iAddr);
    w.bPoint(abValue, v.uPos());
    size_t len = w.uFinish();
    // The protocol task drops a write its requester no longer waits for.
    if (to == To::Device && len != 0) {
        saltrune::RequestDeadline::xIn(f.iNextLimitMs()).bAppend(m, len - MSG_LEN_BASE);
        len += saltrune::RequestDeadline::SIZE;
    }
    const ssize_t n = f.lAsk(iQid, len);
    if (n < 0) {
        std::fprintf(f.out(), "ERROR: writing to DBM @-%s (%d) : %m", sAddrText.c_str(), f.xRtu().uRtu);
        return ST_WRITE_FAILED;
    }
    if (saltrune::bRefused(*m)) {
        std::fprintf(f.out(), "ERROR: Value=%d from DBM\n", m->iWord0());
        return ST_ERROR_REPLY;
    }
    return ST_OK;
}

int iWriteValue(Frame& f, To to) {
    if (f.uArgc() != 7) {
        std::fprintf(f.out(), "ERROR: Incorrect number (%zu) of arguments\n", f.uArgc());
        return ST_ARGS;
    }
    const int32_t q = iTarget(f, to);
    if (to == To::Device && q < 0) return ST_NO_TASK;
    const WriteType* t = pWriteType(f.sArg(5));
    if (!t) {
        std::fprintf(f.out(), "ERROR: Unknown Data Type %s\n", f.sArg(5).c_str());
        return ST_BAD_TYPE;
    }
    const int32_t addr = static_cast<int32_t>(std::strtol(f.sArg(4).c_str(), nullptr, 10));
    return iWriteOne(f, to, q, addr, *t, f.sArg(6), false, f.sArg(4));
}

int iWriteMultiple(Frame& f, To to) {
    std::FILE* out = f.out();
    if (f.uArgc() <= 7) {
        std::fprintf(out, "ERROR: Incorrect number (%zu) of arguments\n", f.uArgc());
        return ST_ARGS;
    }
    const int32_t count = static_cast<int32_t>(std::strtol(f.sArg(6).c_str(), nullptr, 10));
    if (count > MULTI_MAX || count <= 0) {
        std::fprintf(out, "ERROR: Count(%d) more than 16\n", count);
        return ST_COUNT;
    }
    if (f.uArgc() != static_cast<size_t>(count) + 7) {
        std::fprintf(out, "ERROR: Not correct Number of Parameters %zu versus %d\n", f.uArgc(), count + 7);
        return ST_PARAMETERS;
    }
    const int32_t q = iTarget(f, to);
    if (to == To::Device && q < 0) return ST_NO_TASK;
    const WriteType* t = pWriteType(f.sArg(5));
    if (!t) {
        std::fprintf(out, "ERROR: Unknown Data Type %s\n", f.sArg(5).c_str());
        return ST_BAD_TYPE;
    }
    const int32_t addr = static_cast<int32_t>(std::strtol(f.sArg(4).c_str(), nullptr, 10));
    // A failed value does not stop the others; the first failure is the status.
    int status = ST_OK;
    for (int32_t i = 0; i < count; ++i) {
        const int rc = iWriteOne(f, to, q, addr + i, *t, f.sArg(7 + static_cast<size_t>(i)), true, f.sArg(4));
        if (status == ST_OK) status = rc;
    }
    return status;
}

}  // namespace

int iCmdWvDbm(Frame& f) { return iWriteValue(f, To::Dbm); }
int iCmdWvDevice(Frame& f) { return iWriteValue(f, To::Device); }
int iCmdWmDbm(Frame& f) { return iWriteMultiple(f, To::Dbm); }
int iCmdWmDevice(Frame& f) { return iWriteMultiple(f, To::Device); }

}  // namespace gwtool
