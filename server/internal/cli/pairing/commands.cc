#include <ostream>
#include <string>
#include <utility>

#include "base/base64/base64.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "server/internal/app/state_dir.h"
#include "server/internal/cli/pairing/pairing.h"
#include "server/internal/deviceauth/lease.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::cli::pairing::detail {
namespace {

// Writes `text` and reports a failed stream, for the forms whose write
// errors end the command.
base::Error writeChecked(std::ostream& w, std::string_view text) {
  w << text;
  w.flush();
  if (!w) return base::New("write output: stream failed");
  return {};
}

std::string timeText(const base::Time& t) { return t.UTC().FormatRFC3339(); }

// The registry's devices, read while the lifecycle lock is held shared.
base::Result<std::vector<deviceauth::Device>> listDevices(const std::string& config_path) {
  std::vector<deviceauth::Device> devices;
  base::Error err = hostpanel::withManager(config_path, [&devices](deviceauth::Manager& m) {
    base::Result<std::vector<deviceauth::Device>> list = m.List(base::Background());
    if (!list.ok()) return list.error();
    devices = std::move(*list);
    return base::Error();
  });
  if (err) return err;
  return devices;
}

}  // namespace

std::string configArgument(const Options& opts, const std::string& config_path) {
  return base::text::TrimSpace(opts.Config).empty() ? std::string() : config_path;
}

std::string pairingGuideCommand(std::string_view command, std::string_view config_arg) {
  if (base::text::TrimSpace(config_arg).empty()) return std::string(command);
  std::string out(command);
  out += " --config '";
  for (char c : config_arg) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

base::Error writePairingText(std::ostream& w, std::string_view payload, bool explained) {
  const std::string text = pairingqr::PairingText(payload);
  if (!explained) return writeChecked(w, text + "\n");
  w << "\n"
    << uilang::T("In the Corvanta app, choose \"Paste Pairing Text\" and paste the whole line below.") << "\n"
    << uilang::T("It works once and expires in about 15 minutes. Do not share it.") << "\n\n"
    << text << "\n\n";
  w.flush();
  return {};
}

void writePairingTextHint(std::ostream& w, std::string_view config_arg) {
  w << uilang::T("Can't scan? Print pairing text and paste it into the app instead:") << "\n"
    << "  " << pairingGuideCommand("corvanta-server pairing qrcode --text", config_arg) << "\n\n";
}

bool hasDesktopSession(std::string_view goos, const config::Getter& given) {
  if (goos == "darwin" || goos == "windows") return true;
  const config::Getter getenv = given ? given : config::ProcessGetter();
  return !base::text::TrimSpace(getenv("DISPLAY")).empty() ||
         !base::text::TrimSpace(getenv("WAYLAND_DISPLAY")).empty();
}

void writePairingBrowserHint(std::ostream& w, std::string_view goos, const config::Getter& getenv,
                             std::string_view config_arg) {
  if (!hasDesktopSession(goos, getenv)) return;
  w << uilang::T("Tip: Terminal QR codes often fail to scan (font metrics).") << "\n"
    << uilang::T("      For a reliable pixel QR, start the pairing welcome guide:") << "\n"
    << "  " << pairingGuideCommand("corvanta-server pairing welcome", config_arg) << "\n\n";
}

std::string formatDeviceRows(const std::vector<deviceauth::Device>& devices) {
  std::string out;
  for (const deviceauth::Device& d : devices) {
    out += d.DeviceID + "\t" + d.Label + "\t" + timeText(d.IssuedAt) + "\t" +
           (d.LastSeenAt.IsZero() ? std::string("never") : timeText(d.LastSeenAt)) + "\t" + d.Source + "\n";
  }
  return out;
}

base::Result<std::string> pairedDevicesJSON(const std::vector<deviceauth::Device>& devices) {
  base::json::Writer w;
  w.BeginObject().Key("schema_version").String("corvanta.paired-devices.v1").Key("devices").BeginArray();
  for (const deviceauth::Device& d : devices) {
    w.BeginObject().Key("device_id").String(d.DeviceID).Key("label").String(d.Label);
    w.Key("issued_at").String(timeText(d.IssuedAt)).Key("last_seen_at");
    if (d.LastSeenAt.IsZero()) {
      w.Null();
    } else {
      w.String(timeText(d.LastSeenAt));
    }
    w.Key("source").String(d.Source).EndObject();
  }
  w.EndArray().EndObject();
  base::Result<std::string> text = std::move(w).Finish();
  if (!text.ok()) return text.error();
  return *text + "\n";
}

base::Error runListPairedDevices(std::ostream& w, const std::string& config_path, bool json) {
  base::Result<std::vector<deviceauth::Device>> devices = listDevices(config_path);
  if (!devices.ok()) return devices.error();
  if (json) {
    base::Result<std::string> doc = pairedDevicesJSON(*devices);
    if (!doc.ok()) return doc.error();
    return writeChecked(w, *doc);
  }
  if (devices->empty()) return writeChecked(w, std::string(uilang::T("No paired devices.")) + "\n");
  return writeChecked(w, formatDeviceRows(*devices));
}

base::Error runRevokeDevice(std::ostream& w, const std::string& config_path, const std::string& device_id) {
  const std::string id(base::text::TrimSpace(device_id));
  if (base::Error err = hostpanel::RevokeDevice(base::Background(), config_path, id)) return err;
  return writeChecked(w, uilang::Tf("Revoked device %s.\n", id));
}

base::Error runRenameDevice(std::ostream& w, const std::string& config_path, const std::string& device_id,
                            const std::string& label) {
  const std::string id(base::text::TrimSpace(device_id));
  if (base::Error err = hostpanel::RenameDevice(base::Background(), config_path, id, label)) return err;
  return writeChecked(w, uilang::Tf("Renamed device %s.\n", id));
}

base::Error runRotateServerIdentity(std::ostream& w, const std::string& config_path, const Funcs& funcs) {
  base::Result<std::unique_ptr<deviceauth::LifecycleLease>> lease = deviceauth::AcquireRotationLease(
      app::corvantaStatePathForConfig(config_path, hostpanel::kPairingLifecycleLockName));
  if (!lease.ok()) return lease.error();
  base::Result<std::string> fingerprint = funcs.rotateIdentity(config_path);
  (void)(*lease)->Close();
  if (!fingerprint.ok()) return uilang::Errorf("rotate server identity: %w", fingerprint.error());
  return writeChecked(w, uilang::Tf("Rotated server identity. Fingerprint: %s\n", *fingerprint));
}

}  // namespace corvanta::cli::pairing::detail
