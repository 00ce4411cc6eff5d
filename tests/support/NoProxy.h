// Tests talk to a collector on loopback only: a proxy from the environment
// must not see their requests, and libcurl reads these variables.
#pragma once

#include <cstdlib>

namespace ostrel_test {

inline void clearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(name);
}

}  // namespace ostrel_test
