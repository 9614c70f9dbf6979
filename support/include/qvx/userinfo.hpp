// How the package shows the user-info of an address or URL it logs or puts
// in an error: the user name stays when a password follows it, the rest is
// hidden.
#pragma once

#include <string>

namespace qvx {

// "user:pass" -> "user:***", "token" -> "***".
inline std::string hidden_userinfo(const std::string& userinfo) {
  const std::size_t colon = userinfo.find(':');
  return colon == std::string::npos ? "***" : userinfo.substr(0, colon) + ":***";
}

}  // namespace qvx
