#include "dravik2/internal/waitoffer/waitoffer.h"

#include <optional>

#include "base/sync/select.h"
#include "base/sync/timer.h"
#include "base/text/text.h"

namespace dravik2::waitoffer {

namespace {
// Counted in bytes.
constexpr size_t kMaxID = 128;
}  // namespace

Outcome AwaitAck(const base::Context& ctx, const base::Clock& clock, const base::Chan<bool>& ack) {
  base::Timer timer = base::NewTimer(clock, kAckWait);
  std::optional<bool> flag;
  base::Select({base::SignalCase(ctx.Done()), timer.C().RecvCase(), ack.RecvCase(&flag)});
  timer.Stop();
  return flag.value_or(false) ? kDelivered : kIndeterminate;
}

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > kMaxID) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ValidText(std::string_view text, size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && base::text::ValidUTF8(text) &&
         text.find('\0') == std::string_view::npos;
}

}  // namespace dravik2::waitoffer
