// The servers family's part of the compiler model: the HCP report-by-exception
// and poll-response services, the NUSK protocol module, the client helpers,
// the Modbus Plus and DH+ boards and the IPsec connections. (The SNET record
// and the serial console record live with the slaves, whose port pass
// matches them.) Every record is the model's own copy of what its object
// held; the object counters the launch writer and the build driver test stay
// in the model itself (wNumHcpRbes, wNumHcpPrs, wNumNusk, wNumHelpers,
// wNumModPlus, wNumDHPlus, wNumIpSec).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/node_list.hpp"
#include "saltrune/files/client_helper_config.hpp"
#include "saltrune/files/nusk_config.hpp"

namespace uff {

inline constexpr int32_t HCP_RBE_SERVICE = 500;
inline constexpr int32_t HCP_PR_SERVICE = 501;

// "hcp_rbe": the number from the name (0 without one).
struct HcpRbeNode {
    int32_t lNumber = 0;
    uint32_t uPacing = 0;  // ms
    uint32_t uPort = 0;
    uint32_t uTtl = 0;     // s
};

// "hcp_pr".
struct HcpPrNode {
    int32_t lNumber = 0;
    uint32_t uHealthEcho = 0;  // s
    uint32_t uRespTime = 0;    // s
    uint32_t uPort = 0;
};

// "nusk": the object's fifteen fields widened to int32.
struct NuskRecord {
    int32_t lVariant = 0;
    int32_t lComPort = 0;  // as configured, not renumbered
    std::array<int32_t, saltrune::NUSK_SERVERS> alServerPorts{};
    saltrune::NuskSettings settings;
};

// "clnthelp": the number from the name and the helper's record.
struct ClientHelperNode {
    int32_t lNumber = 0;
    saltrune::ClientHelperRecord rec;
};

// "sd5136".
struct DataHWPlusRecord {
    uint16_t wIoAddress = 0;
    uint16_t wMemAddress = 0;
    uint8_t uMemSize = 0;  // non-zero: a 16k window, else 32k
};

// "ipsec": one connection.
struct IpSecNode {
    std::array<uint8_t, 4> abLocal{}, abRemote{};
    std::string sMode;  // at most 16
    std::array<uint8_t, 4> abLocalNet{}, abRemoteNet{};
    uint16_t wLocalPrefix = 0, wRemotePrefix = 0;
    std::string sSite;
};

// "keyipsec" with manual keying: its texts.
struct IpSecKeyNode {
    std::string sMethod;
    std::string sLocalAhSpi, sRemoteAhSpi, sAhAlgorithm, sLocalAhKey, sRemoteAhKey;
    std::string sLocalEspSpi, sRemoteEspSpi, sEspAlgorithm, sLocalEspKey, sRemoteEspKey;
};

// The arrays of the IPsec writers hold eight connections and eight keys.
inline constexpr size_t IPSEC_MAX = 8;

struct ServersModel {
    NodeList<HcpRbeNode> hcpRbes;
    NodeList<HcpPrNode> hcpPrs;
    NuskRecord pNusk;
    NodeList<ClientHelperNode> helpers;
    uint16_t xModbusPlus = 0;  // the board's memory segment
    DataHWPlusRecord xDataHWPlus;
    std::vector<IpSecNode> apxIpSec;
    std::vector<IpSecKeyNode> apxManIpSec;
    uint16_t wNumManIpSec = 0;
};

}  // namespace uff
