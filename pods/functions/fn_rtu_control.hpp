// RTU and channel control, quality and RBE control: the steps of the pod
// functions that tests reach without a scan scheduler. A namespace of
// their own keeps them apart from the other families' helpers.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "pod_master.hpp"
#include "pod_model.hpp"
#include "saltrune/message.hpp"

namespace saltrune::pod::rtu_ctl {

// A raw read of lCount registers of the served RTU into m: the answer's
// length, or POD_READ_SEND, POD_READ_RECV, POD_READ_REFUSED.
ssize_t lPodReadRaw(PodRun& run, int32_t lAddress, int32_t lCount, ModuleMessage& m);
// The first uCount 4-byte values of a raw read answer of lLen bytes;
// false when the answer does not hold them.
bool bRawWords(const ModuleMessage& m, ssize_t lLen, int32_t* plOut, size_t uCount);
// A typed read of lCount configuration registers of the served RTU, the
// 32-bit word of each: 0; -4 not sent; 2 no answer or one short of the
// block; or the error code of a refusal.
int32_t lTypedConfig(PodRun& run, int32_t lAddress, int32_t* plOut, int32_t lCount);
// CountPULS over its three registers (divisor above 0, last raw count,
// running total), which it updates: the units counted.
int32_t lCountPulses(int32_t lRaw, int32_t (&alRegs)[3]);
// CkRtuStat's result from the scheduler's answer to CMD_NODE_STAT of lLen
// bytes (negative: none came).
int32_t lRtuState(const ModuleMessage& m, ssize_t lLen);
// PollColum's field of the poll record; -1 for another field or no record.
int32_t lPollField(const VirtPollRecord* p, int32_t lField);

}  // namespace saltrune::pod::rtu_ctl
