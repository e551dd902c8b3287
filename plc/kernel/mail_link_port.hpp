// The LinkPort of the running module: whole frames through the OS layer's
// mail link, which gathers the link port's bytes across polls and hands a
// frame up only once a poll brought nothing new and its address, function
// code and length fit. The port itself (descriptor, RTU address, port
// number) is set up in the mail link by the shell.
#pragma once

#include <cstdint>
#include <span>

#include "link.hpp"

namespace saltrune::plc {

class MailLinkPort : public LinkPort {
public:
    int iWaiting() override;
    int iReceive(std::span<uint8_t> buf) override;
    int iSend(std::span<const uint8_t> bytes) override;
};

}  // namespace saltrune::plc
