#include "dravik2/providerapi/providerapi.h"

#include <memory>
#include <string>

namespace dravik2::providerapi {

std::string Rejection::Message() const {
  std::string out = "provider rejected the action: " + Reason;
  if (!Detail.empty()) out += " (" + Detail + ")";
  return out;
}

namespace detail {

std::string indeterminateWriteError::Message() const { return "indeterminate terminal write: " + cause.Message(); }

namespace {

class unavailableProviderHost final : public HostServices {
 public:
  base::Error Fence(const base::Context&, std::string_view, uint64_t, const std::function<void()>&) override {
    return ErrHostTerminalUnavailable;
  }
  base::Result<HostSessionState> SessionState(const base::Context&, std::string_view) override {
    return HostSessionState{};
  }
  base::Error WriteTerminal(const base::Context&, const TerminalWrite&) override { return ErrHostTerminalUnavailable; }
};

}  // namespace
}  // namespace detail

std::shared_ptr<HostServices> UnavailableProviderHost() { return std::make_shared<detail::unavailableProviderHost>(); }

}  // namespace dravik2::providerapi
