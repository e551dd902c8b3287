// Writers of the mqtt family; each takes its output directory and the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace uff {

// R/MqttLegacyClient.1.cfg from the main client record.
void vWriteMqPublish(const std::string& dir, std::FILE* log);
// R/MQttc0.1.cfg from the customer client: one local host, login block and URL length always.
void vWriteTarsPublish(const std::string& dir, std::FILE* log);
// R/MqttLegacyClientX<instance>.1.cfg for each extra client record.
void vWriteMqExtraPublish(const std::string& dir, std::FILE* log);
// R/Solvane.1.cfg of the outside publisher.
void vWriteSolvaPublish(const std::string& dir, std::FILE* log);

// An empty login becomes the client identifier of the unit: with LINUX_3_XX
// the first 31 characters of its uuid, else "<system name>_<number>" cut to 22.
void vDefaultClientId(char (&login)[32]);

}  // namespace uff
