// Site settings of the login writer (none built in) and the helpers its
// tests reach.
#pragma once

#include <string>

namespace uff {

struct LoginSettings {
    std::string sManagedLogin;        // a login whose password the customer's script manages; empty: none
    std::string sManagedAccountLine;  // that login's complete passwd line
    std::string sUploadLogin;         // the upload login SALTUPLD_PASSWD gives the MMI password; empty: none
};
extern LoginSettings g_xLoginSettings;

// A salted hash of the password ("$y$..." or "$6$..."); empty when none can be made.
std::string sHashPassword(const std::string& password);

// The MMI group's line with the login in its member list (once, other
// members kept); existing empty: the default line with group id 500.
std::string sGroupLine(const std::string& existing, const std::string& groupName, const std::string& login, int* gid);

}  // namespace uff
