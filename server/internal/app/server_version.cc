#include "server/internal/app/server_version.h"

#include <mutex>

namespace corvanta::app {
namespace {

// Never destroyed: request threads may still read it while the process exits.
struct versionBox {
  std::mutex mu;
  std::string value = "dev";
};
versionBox& box() {
  static versionBox* b = new versionBox;
  return *b;
}

}  // namespace

std::string serverVersion() {
  std::lock_guard lock(box().mu);
  return box().value;
}

void setServerVersion(std::string version) {
  std::lock_guard lock(box().mu);
  box().value = std::move(version);
}

}  // namespace corvanta::app
