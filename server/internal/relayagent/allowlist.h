// The device allow-list: the relay admits a phone to this host only when the
// host told it that the phone's device is paired. On every link the server
// opens one control stream, sends the full list of paired device ids, then
// only the changes (on every change signal of the device registry and on a
// poll), and sends the full list again when the relay asks for it. The relay
// acknowledges each version it applied; the first acknowledgement on a link
// is what makes the link "registered". A failing control stream closes the
// whole link.
//
// Control stream framing, both directions, after the stream header: the
// encoded message's length (4 bytes big-endian, at most 65,536), then the
// message: RelayControlUp towards the relay, RelayControlDown back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/chan.h"
#include "base/sync/signal.h"
#include "base/sync/task.h"
#include "base/time/time.h"
#include "server/internal/applog/slog.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/netadapter/conn.h"

namespace corvanta::wire {
class RelayControlUp;
class RelayControlDown;
}  // namespace corvanta::wire

namespace corvanta::relayagent {

// Where the paired devices come from (the device manager).
class AllowlistSource {
 public:
  virtual ~AllowlistSource() = default;
  // Receives a signal after the paired devices changed (signals coalesce);
  // a null channel never does.
  virtual deviceauth::ChangeSignal DevicesChanged() = 0;
  // The paired devices' 32-byte ids, sorted in ascending byte order.
  virtual base::Result<std::vector<std::string>> RelayDeviceIDs(const base::Context& ctx) = 0;
};

// The device manager as the allow-list's source.
std::shared_ptr<AllowlistSource> DeviceManagerAllowlist(std::shared_ptr<deviceauth::Manager> devices);

namespace detail {

inline const base::Error& ErrInvalidControlMessage = base::Sentinel("relayagent: invalid control message");
inline constexpr size_t kMaxAllowlistEntries = 256;
inline constexpr size_t kMaxControlMessageBytes = 65536;
inline constexpr base::Duration kIgnoredControlLogInterval = 60 * base::Second;

// One control message with its length in front, in one write.
base::Error writeControlMessage(netadapter::Conn& w, const wire::RelayControlUp& m);
// The next control message; read errors (end of stream too) unchanged,
// ErrInvalidControlMessage for an oversized or undecodable one.
base::Error readControlMessage(netadapter::Conn& r, wire::RelayControlDown& m);
// A message of a newer relay: nothing known set, and only unknown fields
// that parse and whose numbers RelayControlDown does not declare.
bool unknownControlMessage(const wire::RelayControlDown& m);

// The allow-list of one link. The stream must be closed before the pusher
// is destroyed: its reader task leaves its blocked read only then.
class allowlistPusher {
 public:
  allowlistPusher(std::shared_ptr<AllowlistSource> source, netadapter::Conn& stream,
                  std::shared_ptr<const applog::StructuredLogger> log, std::function<void()> on_acknowledged,
                  const base::Clock& clock);
  ~allowlistPusher();
  allowlistPusher(const allowlistPusher&) = delete;
  allowlistPusher& operator=(const allowlistPusher&) = delete;

  // Header, full list, then deltas until `ctx` ends (no error) or the
  // stream fails or the relay breaks the protocol (the reason).
  base::Error run(const base::Context& ctx, base::Duration poll);
  base::Result<std::vector<std::string>> read(const base::Context& ctx);
  base::Error sendFull(const std::vector<std::string>& ids);
  base::Error sync(const base::Context& ctx);
  void logIgnored(const wire::RelayControlDown& m);
  uint64_t version() const { return version_; }

 private:
  struct controlReply;

  const std::shared_ptr<AllowlistSource> source_;
  netadapter::Conn& stream_;
  const std::shared_ptr<const applog::StructuredLogger> log_;
  const std::function<void()> onAcknowledged_;
  const base::Clock& clock_;
  uint64_t version_ = 0;
  std::set<std::string> sent_;
  base::Time ignoredLoggedAt_;
  int64_t ignoredSuppressed_ = 0;
  base::TaskGroup reader_;  // last: joined first
};

}  // namespace detail
}  // namespace corvanta::relayagent
