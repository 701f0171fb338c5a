// What the dialog and command wait registries share: the outcome of an
// offer, the wait for its acknowledgement, and their id and text rules.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/chan.h"
#include "base/time/time.h"

namespace dravik2::waitoffer {

// What an offer to a wait ended with.
enum Outcome : int {
  kNoWaiter = 0,       // no wait took it
  kDelivered = 1,      // taken and acknowledged true
  kIndeterminate = 2,  // handed over, acknowledgement false or missing
};

inline constexpr base::Duration kAckWait = base::Second;

// Waits up to kAckWait on `clock` for the acknowledgement in `ack`, or until
// the context ends.
Outcome AwaitAck(const base::Context& ctx, const base::Clock& clock, const base::Chan<bool>& ack);

// 1 to 128 bytes, each a letter A-Z or a-z, a digit, "-", "_", "." or ":".
bool ValidID(std::string_view id);
// 1 to `max_bytes` bytes of valid UTF-8 without NUL.
bool ValidText(std::string_view text, size_t max_bytes);

}  // namespace dravik2::waitoffer
