/*
 * Reads the core configuration file and moves its system name, system number and port count into
 * the CoreState. One function only fetches the bytes; the other judges them, so it also works on
 * bytes from elsewhere. Checks run in the order version, length, port limit, and each refusal has
 * its own result, on which main removes its queue and exits.
 */
#include <cstdio>

#include "saltrune/files/core_config.hpp"
#include "saltrune/diag.hpp"
#include "supervisor.hpp"

namespace saltrune::core {

ConfigLoad eLoadCoreConfig(const char* sPath, uint16_t uVersion, uint16_t uRevision, CoreState& st) {
    std::FILE* fp = std::fopen(sPath, "rb");
    if (!fp) {
        vVxDiagLog(DIAG_FATAL, "Could not open config file: %m");
        return ConfigLoad::NotOpened;
    }
    uint8_t buf[CoreConfig::SIZE];
    // A short read is not an error here: the count is passed on and judged later. Bytes beyond
    // CoreConfig::SIZE are ignored.
    const size_t got = std::fread(buf, 1, sizeof buf, fp);
    std::fclose(fp);
    return eReadCoreConfig(std::span<const uint8_t>(buf, got), sPath, uVersion, uRevision, st);
}

ConfigLoad eReadCoreConfig(std::span<const uint8_t> bytes, const char* sPath, uint16_t uVersion, uint16_t uRevision,
                           CoreState& st) {
    const uint8_t* buf = bytes.data();
    const size_t got = bytes.size();
    CoreConfig c;
    ByteReader hr(buf, got);
    // The header is judged first, so a file of another version is reported as such even if its
    // length differs too. An unreadable header also ends as WrongVersion.
    if (!c.header.bRead(hr) || !c.header.bAccepts(uVersion, uRevision)) {
        vVxDiagLog(DIAG_FATAL, "Config file %s wrong version/revision", sPath);
        if (c.header.uVersion != uVersion)
            vVxDiagLog(DIAG_FATAL, "Version %d must be version %d", c.header.uVersion, uVersion);
        else
            vVxDiagLog(DIAG_FATAL, "Revision %d must be equal or below %d", c.header.uRevision, uRevision);
        return ConfigLoad::WrongVersion;
    }
    // A fresh reader is needed because hr has already moved past the header.
    ByteReader r(buf, got);
    if (!c.bRead(r)) {
        vVxDiagLog(DIAG_FATAL, "Config file %s too short: %zu of %zu bytes", sPath, got, CoreConfig::SIZE);
        return ConfigLoad::Short;
    }
    if (c.uPortResources > PORT_RESOURCES_MAX) {
        vVxDiagLog(DIAG_FATAL, "Config file %s asks for %u port resources, at most %u", sPath, c.uPortResources,
                   PORT_RESOURCES_MAX);
        return ConfigLoad::TooManyPorts;
    }
    // The state is written only after every check, so a refused file leaves it untouched.
    st.sSystemName = c.sSystemName;
    st.uSystemNumber = c.uSystemNumber;
    st.uPortResources = c.uPortResources;
    vVxDiagLog(DIAG_DISPLAY, "Moltraze/Saltrune name set to %s", st.sSystemName.c_str());
    vVxDiagLog(DIAG_DISPLAY, "Moltraze/Saltrune number set to 0x%x", st.uSystemNumber);
    return ConfigLoad::Ok;
}

}  // namespace saltrune::core
