// The pods' part of the compiler model: pods in the address form (from the
// UFF, or compiled from a variable-name pod by the alias pass) and pods in
// the variable-name form, each with its own copy of the object's bytes.
// The spy objects are database nodes (database_model.hpp), which the RTU
// writers read.
#pragma once

#include <cstdint>
#include <vector>

#include "model/node_list.hpp"

namespace uff {

// An address-form pod: the pod object as PodMaster gets it (PodHead and
// 23-byte rows). uBytes is the object's size, B of the pod section.
struct PodNode {
    int32_t lChannel = 0;
    uint32_t uBytes = 0;
    uint32_t uNumber = 0;  // pod number word; 0x4000 set when made from names
    std::vector<uint8_t> body;
};

// A variable-name pod: two words, the row-text length and the 63-byte text rows.
struct VnPodNode {
    int32_t lChannel = 0;
    uint32_t uBytes = 0;
    uint32_t uNumber = 0;  // instance | 0x4000; the pod number is its low 14 bits
    std::vector<uint8_t> text;
};

inline constexpr uint32_t VNPOD_FLAG = 0x4000u;
inline constexpr uint32_t VNPOD_NUMBER_MASK = 0x3FFFu;
inline constexpr size_t POD_ROW_SIZE = 23;
inline constexpr size_t VNPOD_ROW_SIZE = 63;
inline constexpr size_t POD_HEAD_SIZE = 8;

struct PodsModel {
    NodeList<PodNode> pods;
    NodeList<VnPodNode> vnPods;
};

}  // namespace uff
