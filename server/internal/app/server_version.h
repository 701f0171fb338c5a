// The process-wide version text: "dev" until the command line sets the
// build's version at start.
#pragma once

#include <string>

namespace corvanta::app {

std::string serverVersion();
void setServerVersion(std::string version);

}  // namespace corvanta::app
