// How the hub's session work reaches the attach PTYs of a session.
#include "server/internal/ptyorch/hub.h"

namespace corvanta::ptyorch {

// The attach registry is not wired in yet: until it is, every session is
// headless and its work goes through the headless paths.
std::vector<AttachPTY> Hub::sessionPtys(const std::string&) { return {}; }

AttachPTY Hub::sessionPty(const std::string&) { return nullptr; }

void Hub::sessionPtyExited(const std::string&, const AttachPTY&) {}

std::vector<AttachPTY> Hub::removeSessionPtysOfOtherGeneration(const std::string&, const std::string&) { return {}; }

}  // namespace corvanta::ptyorch
