// The `pairing` commands of the command line that work on this computer
// alone: showing a short-lived pairing code (terminal QR code, a pixel QR
// code on a temporary page in the browser, the pairing text or the raw code),
// listing, revoking and renaming paired devices, and rotating the server's
// identity. The code, the registry and the identity belong to the device
// registry and the host panel model; these commands call them in a fixed
// order and decide what is printed and where.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/config/runtime.h"
#include "server/internal/hostpanel/hostpanel.h"
#include "server/internal/qrconnect/qrconnect.h"

namespace corvanta::cli::pairing {

// The parsed command line, as far as the pairing commands read it.
struct Options {
  std::string UILang;
  std::string Config;  // as typed
  std::string Addr;    // --public-url (or the hidden --debug-addr)
  bool ListAddr = false;
  bool Browser = false;
  bool PrintPairingCode = false;
  bool PairingText = false;
  bool pairingTextGuide = false;  // set only by the pairing guide
  bool PairedDevicesJSON = false;
  std::string RevokeDevice;
  std::string RenameDevice;
  std::string RenameDeviceLabel;
};

// The functions the commands reach the system through; tests replace them.
struct Funcs {
  qrconnect::Detector detectHosts;
  // Opens the page in the default browser; ends (and fails) when `ctx` ends.
  std::function<base::Error(const base::Context& ctx, const std::string& page)> openPage;
  config::Getter getenv;
  std::string goos = "linux";
  // Rotates the identity of the settings path (the lifecycle lease is held);
  // gives the new fingerprint in lower-case hex.
  std::function<base::Result<std::string>(const std::string& config_path)> rotateIdentity;
  // The settings path of a command from the --config value; the command
  // line's dispatcher supplies it.
  std::function<base::Result<std::string>(const std::string& config_flag)> configPath;
};
// The real system.
Funcs SystemFuncs();

// Where a command writes and reads: standard output, standard error and the
// terminal input's descriptor (-1 when there is none).
struct Streams {
  std::ostream& out;
  std::ostream& err;
  int in_fd = -1;
};

// Parses `args` (starting with "pairing") with the pairing command tree and
// runs the command. Help goes to `streams.out`; a refused command line and a
// failed command come back as the error the dispatcher reports.
base::Error Run(const std::vector<std::string>& args, const Streams& streams, const Funcs& funcs);

namespace detail {

enum class Command { kNone, kQRCode, kList, kRevoke, kRename, kRotate };

// The tree's parse: the command chosen and its options, or the refusal;
// help to show (asked for, or of a parent given without a child).
struct Parsed {
  Command command = Command::kNone;
  Options options;
  bool help = false;
  std::string help_text;
  base::Error err;
};
Parsed parseCommandTree(const std::vector<std::string>& args);

// A device id that begins with "-" moved behind a "--" so the parser does
// not read it as a flag.
std::vector<std::string> normalizeOpaqueDeviceID(const std::vector<std::string>& args);

// The settings path when --config was given (not blank), else "".
std::string configArgument(const Options& opts, const std::string& config_path);
// `command`, with " --config '<path>'" when the argument is not blank.
std::string pairingGuideCommand(std::string_view command, std::string_view config_arg);

base::Error runPairQRCode(const Streams& streams, const std::string& config_path, const Options& opts,
                          const Funcs& funcs);
base::Result<hostpanel::ServerURL> resolvePairingServerURL(std::ostream& status, int in_fd,
                                                           const std::string& config_path, const Options& opts,
                                                           const Funcs& funcs);
base::Error writePairingText(std::ostream& w, std::string_view payload, bool explained);
void writePairingTextHint(std::ostream& w, std::string_view config_arg);
bool hasDesktopSession(std::string_view goos, const config::Getter& getenv);
void writePairingBrowserHint(std::ostream& w, std::string_view goos, const config::Getter& getenv,
                             std::string_view config_arg);
base::Error showPairingInBrowser(std::ostream& w, int in_fd, const hostpanel::Offer& offer,
                                 std::string_view config_arg, const Funcs& funcs);
// 0 when the wait ended by Enter, expiry or signal; 1 when the input turned
// out not to be interactive. `sig_fd` becomes readable on a caught signal.
int waitForEnterOrExpiry(int in_fd, base::Time expiry, int sig_fd);
void waitForSignalOrExpiry(base::Time expiry, int sig_fd);

base::Error runListPairedDevices(std::ostream& w, const std::string& config_path, bool json);
base::Error runRevokeDevice(std::ostream& w, const std::string& config_path, const std::string& device_id);
base::Error runRenameDevice(std::ostream& w, const std::string& config_path, const std::string& device_id,
                            const std::string& label);
base::Error runRotateServerIdentity(std::ostream& w, const std::string& config_path, const Funcs& funcs);

// The listing: tab-separated rows, or the one-line JSON document.
std::string formatDeviceRows(const std::vector<deviceauth::Device>& devices);
base::Result<std::string> pairedDevicesJSON(const std::vector<deviceauth::Device>& devices);

}  // namespace detail
}  // namespace corvanta::cli::pairing
