// The loopback TCP port tunnel on "/v3/tunnel": a paired phone names a port
// that one of the user's programs listens on at the loopback interface, and
// the server connects to it and copies bytes both ways until either side ends
// or the tunnel idles too long. The package also lists the ports the phone
// may reach.
//
// It is given a Limiter (the server's connection slots and its registry of
// tunnels to close at shutdown); the composition root implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/netadapter/http.h"
#include "server/internal/netadapter/websocket.h"

namespace corvanta::tunnel {

// An open tunnel connection, registered with the server while it runs.
class ShutdownCloser {
 public:
  virtual ~ShutdownCloser() = default;
  // Ends the tunnel because the server is shutting down.
  virtual void CloseForShutdown() = 0;
};

// The server's side of every tunnel: a connection slot, and the registry the
// server closes at shutdown.
class Limiter {
 public:
  virtual ~Limiter() = default;
  // Whether a new connection may start now.
  virtual bool AcquireSlot() = 0;
  virtual void RegisterActive(const std::shared_ptr<ShutdownCloser>& c) = 0;
  virtual void ReleaseSlot() = 0;
  virtual void UnregisterActive(const std::shared_ptr<ShutdownCloser>& c) = 0;
};

inline constexpr std::string_view kSubprotocol = "corvanta.v3";
inline constexpr base::Duration kDefaultIdleTimeout = 10 * base::Minute;
inline constexpr int64_t kMaxClientMessageBytes = 4194304;
inline constexpr size_t kUpstreamReadBytes = 32768;
inline constexpr base::Duration kDialTimeout = 5 * base::Second;
inline constexpr base::Duration kCloseWriteDeadline = 100 * base::Millisecond;
inline constexpr size_t kMaxTargets = 200;

struct Deps {
  std::shared_ptr<Limiter> limiter;  // may be null
  base::Duration IdleTimeout;        // zero or less: kDefaultIdleTimeout
  const base::Clock* clock = nullptr;  // the real clock when null
};

// Serves "/v3/tunnel?port=<port>[&host=<loopback address>]".
class Handler final : public netadapter::Handler {
 public:
  explicit Handler(Deps deps) : deps_(std::move(deps)) {}
  void ServeHTTP(netadapter::ResponseWriter& w, netadapter::Request& r) override;

 private:
  Deps deps_;
};

// One listening port a tunnel may reach.
struct Target {
  int Port = 0;
  std::string Addr;     // the bound local address as the system reports it
  std::string Process;  // the owner's program name; "" when unknown
  int Pid = 0;
};

// The current user's listening TCP ports reachable on loopback, sorted by
// port, at most kMaxTargets.
base::Result<std::vector<Target>> ListLocalListenPorts();

namespace detail {

base::Duration effectiveIdleTimeout(base::Duration configured);
// A port of 1 to 65535 other than 22 and 53; errors "missing port",
// "invalid port", "port not allowed".
base::Result<int> parseTargetPort(std::string_view text);
// The hosts to try in order; errors "invalid host", "host not loopback".
base::Result<std::vector<std::string>> loopbackDialHosts(std::string_view text);
struct dialed {
  std::unique_ptr<netadapter::Conn> conn;
  std::string addr;  // the address that answered
};
// The first host that answers on `port`; the last failure when none does.
base::Result<dialed> dialTarget(const base::Context& ctx, const std::vector<std::string>& hosts, int port);
// No "Origin", or one whose scheme is "corvanta" in any letter case.
bool allowTunnelOrigin(const netadapter::Request& r);
// Copies between the phone and the target until both directions end, the
// tunnel idles for `idle`, or either connection is closed.
void pipe(const std::shared_ptr<netadapter::WsConn>& ws, std::unique_ptr<netadapter::Conn> upstream,
          base::Duration idle, const base::Clock& clock);

// One listening socket as the system reports it.
struct listenConn {
  int Port = 0;
  std::string Addr;
  int32_t Pid = 0;
  std::vector<int32_t> Uids;
};
// One line of /proc/net/tcp or tcp6.
struct procSocket {
  int State = 0;  // 0x0A is LISTEN
  std::string Addr;
  int Port = 0;
  int32_t Uid = -1;
  uint64_t Inode = 0;
};
// Parses the text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6; lines
// that do not parse are skipped.
std::vector<procSocket> parseProcNetTCP(std::string_view text, bool ipv6);
// The real, effective, saved and file-system user ids of a /proc/<pid>/status text.
std::vector<int32_t> parseStatusUids(std::string_view text);
bool isLoopbackReachable(std::string_view addr);
using processNameFunc = std::function<std::string(int32_t pid)>;
std::vector<Target> filterListenConns(const std::vector<listenConn>& conns, int32_t self_pid, int32_t self_uid,
                                      const processNameFunc& processName);
// ListLocalListenPorts over a proc tree rooted at `proc` ("/proc").
base::Result<std::vector<Target>> listLocalListenPortsIn(const std::string& proc, int32_t self_pid,
                                                         int32_t self_uid);

}  // namespace detail
}  // namespace corvanta::tunnel
