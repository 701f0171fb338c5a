// The host panel model as far as direct pairing needs it: the identity
// runtime of a settings file (the shared pairing lifecycle lock, the server's
// end-to-end identity and the paired-device registry that belongs to it),
// renaming and revoking devices, the probe that tells whether the server that
// answers on the configured address runs with this very identity, and the
// resolution of the address and the issuing of a pairing offer. The desktop
// window and the command line share these; nothing here keeps state between
// calls except the probe's HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/config/config.h"
#include "server/internal/deviceauth/deviceauth.h"
#include "server/internal/pairingproto/pairingproto.h"
#include "server/internal/qrconnect/qrconnect.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"

namespace corvanta::netadapter {
class HttpClient;
}

namespace corvanta::hostpanel {

inline constexpr char kPairingLifecycleLockName[] = "pairing_auth.lifecycle.lock";
inline constexpr char kPairingStoreName[] = "pairing_auth.json";
inline constexpr char kCapabilityPath[] = "/.well-known/corvanta-server-capability";

// The registry's own error value, so callers tell a vanished device apart.
inline const base::Error& ErrDeviceNotFound = deviceauth::ErrDeviceNotFound;
// Wrapped by every answer that is not a server of this protocol generation.
extern const base::Error& ErrIncompatibleServer;
// Another server (another identity) answers on the address.
extern const base::Error& ErrIdentityMismatch;

// ---------------------------------------------------------------------------
// Identity runtime

// The shared lifecycle lock and the identity, held from OpenIdentityRuntime
// until Close. Used by one task at a time.
class IdentityRuntime {
 public:
  IdentityRuntime(std::unique_ptr<deviceauth::LifecycleLease> lease, relayagent::e2eidentity::Identity identity)
      : lease_(std::move(lease)), Identity(std::move(identity)) {}
  ~IdentityRuntime() { Close(); }
  IdentityRuntime(const IdentityRuntime&) = delete;
  IdentityRuntime& operator=(const IdentityRuntime&) = delete;

  // Releases the lock; later calls do nothing.
  void Close();
  // Lower-case hex of the identity's fingerprint.
  std::string Fingerprint() const;
  // The device registry of the settings path's state directory, bound to
  // this identity, with the registry's defaults (15-minute codes).
  base::Result<std::shared_ptr<deviceauth::Manager>> Manager(const std::string& config_path) const;

 private:
  std::unique_ptr<deviceauth::LifecycleLease> lease_;

 public:
  relayagent::e2eidentity::Identity Identity;
};

// Takes the lifecycle lock shared (waiting while a rotation holds it) and
// loads the identity, which is never created here: "load server identity: %w".
base::Result<std::unique_ptr<IdentityRuntime>> OpenIdentityRuntime(const std::string& config_path);

// The registry of `config_path` while a runtime is open; the runtime is
// released on every path. Returns fn's error or the opening error.
base::Error withManager(const std::string& config_path, const std::function<base::Error(deviceauth::Manager&)>& fn);

// Neither trims its arguments; a change committed without a confirmed flush
// counts as done.
base::Error RenameDevice(const base::Context& ctx, const std::string& config_path, const std::string& device_id,
                         const std::string& label);
base::Error RevokeDevice(const base::Context& ctx, const std::string& config_path, const std::string& device_id);

// ---------------------------------------------------------------------------
// Running-server probes

// The process-wide client of the probes: 5 seconds per request, no
// redirects followed.
const netadapter::HttpClient& localProbeHTTPClient();

// Fetches the capability document of `base_url` and accepts it only for
// this protocol generation and the expected fingerprint.
base::Result<pairingproto::PairingServerCapability> ProbeCapability(const base::Context& ctx,
                                                                    const netadapter::HttpClient& client,
                                                                    std::string_view base_url,
                                                                    std::string_view fingerprint);

// The local http:// base URLs under which a server listening on `addr` answers.
base::Result<std::vector<std::string>> LocalHTTPBaseURLs(std::string_view addr);

struct ProbeTargets {
  std::string addr;
  std::vector<std::string> urls;
};
// The configured listen address of the settings path (an override replaces
// the file's) and its base URLs.
base::Result<ProbeTargets> localProbeTargets(const std::string& config_path, const std::string& addr_override);

// The first local base URL that answers with this identity's document; an
// identity mismatch ends the tries at once.
base::Result<pairingproto::PairingServerCapability> ProbeRunningServer(const base::Context& ctx,
                                                                       const netadapter::HttpClient& client,
                                                                       const std::string& config_path,
                                                                       const std::string& addr_override,
                                                                       std::string_view fingerprint);

// ---------------------------------------------------------------------------
// Pairing addresses and offer

// One issued pairing code as the user sees it.
struct Offer {
  std::string Code;
  std::string Fingerprint;  // lower-case hex
  std::string ServerURL;    // scheme, host and port
  std::vector<std::string> AltHosts;
  std::string Payload;  // the QR payload JSON
  std::string Text;     // "cvpair:" + unpadded base64url of Payload
  base::Time ExpiresAt;
};

// Chooses addresses ("host:port", first is the primary).
using AddrChooser = std::function<base::Result<std::vector<std::string>>()>;
// Reads a settings file.
using SettingsReader = qrconnect::SettingsReader;

// The listen address text: the public URL input, CORVANTA_ADDR of the
// environment, CORVANTA_ADDR of the settings file, or "0.0.0.0:8022".
base::Result<std::string> RawPairingAddrInput(std::string_view public_url, const config::Getter& getenv,
                                              const SettingsReader& reader, const std::string& config_path);

struct ServerURL {
  std::string url;
  std::vector<std::string> alt_hosts;
};
// The URL the phone is told to try first and up to four other hosts. The
// environment comes from `getenv` (the process's when empty); a non-empty
// running address overrides the settings file's CORVANTA_ADDR.
base::Result<ServerURL> ResolveServerURL(const std::string& config_path, std::string_view public_url,
                                         const AddrChooser& chooser, const qrconnect::Detector& detector,
                                         const std::string& running_addr, const config::Getter& getenv = {});

// The primary address and the hosts of up to four further entries.
base::Result<ServerURL> selectedAddrs(const std::vector<std::string>& addrs);

// Checks within 5 seconds that the local server runs with this computer's
// identity, then issues a code and builds the payload and the text.
base::Result<Offer> IssuePairingOffer(const base::Context& ctx, const std::string& config_path,
                                      const std::string& running_addr, const std::string& server_url,
                                      const std::vector<std::string>& alt_hosts);

namespace detail {
// Reads the settings file like config::Read, a missing file as empty
// settings, then sets CORVANTA_ADDR to `addr_override`.
SettingsReader readConfigAt(const std::string& addr_override);
}  // namespace detail

}  // namespace corvanta::hostpanel
