#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64/base64.h"
#include "base/json/json.h"
#include "server/internal/cli/pairing/pairing.h"
#include "server/internal/deviceauth/testdevice.h"
#include "server/internal/netadapter/testutil.h"
#include "server/internal/pairingproto/capability.h"
#include "server/internal/pairingqr/pairingqr.h"
#include "server/internal/relayagent/e2eidentity/e2eidentity.h"
#include "testing/tempdir.h"

namespace corvanta::cli::pairing::detail {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// A state directory with an identity and a server that serves the identity's
// capability document on the configured address.
struct ServerState {
  ServerState() {
    (void)relayagent::e2eidentity::NewStore(dir.Join("e2e_identity.json")).LoadOrCreate();
    std::ofstream(cfg) << "addr = \"" << server.addr << "\"\n";
  }
  std::vector<deviceauth::Device> Devices() {
    std::vector<deviceauth::Device> out;
    EXPECT_FALSE(hostpanel::withManager(cfg, [&out](deviceauth::Manager& m) {
      auto list = m.List(base::Background());
      if (list.ok()) out = *list;
      return list.error();
    }));
    return out;
  }
  std::string Pair(const deviceauth::testing::TestDevice& phone) {
    EXPECT_FALSE(hostpanel::withManager(cfg, [&phone](deviceauth::Manager& m) {
      auto [code, expires, err] = m.IssuePairingCode(base::Background());
      if (err) return err;
      return m.Pair(base::Background(), phone.public_key(), code, "Phone").second;
    }));
    return phone.device_id();
  }
  testing::TempDir dir;
  std::string cfg = dir.Join("config.toml");
  netadapter::testutil::LoopbackServer server{pairingproto::NewCapabilityHandler(
      "1.0", [this] { return relayagent::e2eidentity::NewStore(dir.Join("e2e_identity.json")).Load(); })};
};

Funcs testFuncs() {
  Funcs f = SystemFuncs();
  f.detectHosts = [] { return base::Result<std::vector<qrconnect::HostCandidate>>({{"eth0", "192.0.2.4", "lan"}}); };
  f.getenv = [](const std::string&) { return std::string(); };
  f.openPage = [](const base::Context&, const std::string&) { return base::New("no browser in tests"); };
  return f;
}

TEST(PairingGuideCommand, QuotesTheSettingsPathForAPosixShell) {
  struct Case {
    std::string config_flag, path, want;
  } cases[] = {
      {"", "/home/u/.config/corvanta-server-v2/config.toml", "corvanta-server pairing qrcode --text"},
      {"  ", "/x/config.toml", "corvanta-server pairing qrcode --text"},
      {"/srv/a b/config.toml", "/srv/a b/config.toml",
       "corvanta-server pairing qrcode --text --config '/srv/a b/config.toml'"},
      {"it's.toml", "/w/it's.toml", "corvanta-server pairing qrcode --text --config '/w/it'\"'\"'s.toml'"},
  };
  for (const Case& c : cases) {
    Options o;
    o.Config = c.config_flag;
    EXPECT_EQ(pairingGuideCommand("corvanta-server pairing qrcode --text", configArgument(o, c.path)), c.want);
  }
  // The shell reads the quoted path back unchanged.
  const std::string path = "/tmp/x'y $z \"q\"";
  const std::string cmd = pairingGuideCommand("printf %s", path);
  FILE* p = ::popen((cmd.substr(0, cmd.find(" --config ")) + cmd.substr(cmd.find(" --config ") + 9)).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), path);
}

TEST(PairingHints, BrowserTipOnlyWithADesktop) {
  auto env = [](std::string display, std::string wayland) {
    return [=](const std::string& name) { return name == "DISPLAY" ? display : name == "WAYLAND_DISPLAY" ? wayland : ""; };
  };
  EXPECT_FALSE(hasDesktopSession("linux", env(" ", "")));
  EXPECT_TRUE(hasDesktopSession("linux", env("", "wayland-0")));
  EXPECT_TRUE(hasDesktopSession("darwin", env("", "")));
  std::ostringstream none, tip;
  writePairingBrowserHint(none, "linux", env("", ""), "/c.toml");
  EXPECT_EQ(none.str(), "");
  writePairingBrowserHint(tip, "linux", env(":0", ""), "/c.toml");
  EXPECT_EQ(tip.str(),
            "Tip: Terminal QR codes often fail to scan (font metrics).\n"
            "      For a reliable pixel QR, start the pairing welcome guide:\n"
            "  corvanta-server pairing welcome --config '/c.toml'\n\n");
}

TEST(DeviceListing, RowsAndDocument) {
  const std::vector<deviceauth::Device> devices = {
      {"AAAA", "", at("2026-03-01T09:30:00Z"), base::Time(), "pairing"},
      {"BBBB", "Ann's phone", at("2026-03-01T10:30:00.5+01:00"), at("2026-03-02T08:00:00Z"), "migration"},
  };
  EXPECT_EQ(formatDeviceRows(devices),
            "AAAA\t\t2026-03-01T09:30:00Z\tnever\tpairing\n"
            "BBBB\tAnn's phone\t2026-03-01T09:30:00Z\t2026-03-02T08:00:00Z\tmigration\n");
  EXPECT_EQ(*pairedDevicesJSON(devices),
            "{\"schema_version\":\"corvanta.paired-devices.v1\",\"devices\":["
            "{\"device_id\":\"AAAA\",\"label\":\"\",\"issued_at\":\"2026-03-01T09:30:00Z\",\"last_seen_at\":null,"
            "\"source\":\"pairing\"},"
            "{\"device_id\":\"BBBB\",\"label\":\"Ann's phone\",\"issued_at\":\"2026-03-01T09:30:00Z\","
            "\"last_seen_at\":\"2026-03-02T08:00:00Z\",\"source\":\"migration\"}]}\n");
  EXPECT_EQ(*pairedDevicesJSON({}), "{\"schema_version\":\"corvanta.paired-devices.v1\",\"devices\":[]}\n");
}

TEST(DeviceCommands, ListRevokeRenameThroughTheRegistry) {
  ServerState st;
  std::ostringstream empty, empty_json;
  ASSERT_FALSE(runListPairedDevices(empty, st.cfg, false));
  EXPECT_EQ(empty.str(), "No paired devices.\n");
  ASSERT_FALSE(runListPairedDevices(empty_json, st.cfg, true));
  EXPECT_EQ(empty_json.str(), "{\"schema_version\":\"corvanta.paired-devices.v1\",\"devices\":[]}\n");

  deviceauth::testing::TestDevice phone;
  const std::string id = st.Pair(phone);
  std::ostringstream listed;
  ASSERT_FALSE(runListPairedDevices(listed, st.cfg, false));
  EXPECT_THAT(listed.str(), StartsWith(id + "\tPhone\t"));
  EXPECT_THAT(listed.str(), HasSubstr("\tnever\tpairing\n"));

  std::ostringstream renamed;
  ASSERT_FALSE(runRenameDevice(renamed, st.cfg, " " + id + "\t", " Desk "));
  EXPECT_EQ(renamed.str(), "Renamed device " + id + ".\n");
  EXPECT_EQ(st.Devices().at(0).Label, "Desk");

  std::ostringstream revoked, again;
  ASSERT_FALSE(runRevokeDevice(revoked, st.cfg, "  " + id + " "));
  EXPECT_EQ(revoked.str(), "Revoked device " + id + ".\n");
  EXPECT_TRUE(st.Devices().empty());
  EXPECT_EQ(runRevokeDevice(again, st.cfg, id).Message(), "deviceauth: device not found");
  EXPECT_EQ(runRevokeDevice(again, st.cfg, "x").Message(), "deviceauth: invalid device id");
  EXPECT_EQ(again.str(), "");
}

TEST(RotateServerIdentity, RefusedWhileTheServerHoldsTheLease) {
  ServerState st;
  Funcs f = testFuncs();
  int rotations = 0;
  f.rotateIdentity = [&rotations](const std::string&) -> base::Result<std::string> {
    ++rotations;
    return std::string(64, 'c');
  };
  auto daemon = deviceauth::AcquireDaemonLease(st.dir.Join("pairing_auth.lifecycle.lock"));
  ASSERT_TRUE(daemon.ok());
  std::ostringstream out;
  EXPECT_EQ(runRotateServerIdentity(out, st.cfg, f).Message(), "deviceauth: server daemon is running");
  EXPECT_EQ(rotations, 0);
  (void)(*daemon)->Close();
  ASSERT_FALSE(runRotateServerIdentity(out, st.cfg, f));
  EXPECT_EQ(out.str(), "Rotated server identity. Fingerprint: " + std::string(64, 'c') + "\n");
  f.rotateIdentity = [](const std::string&) -> base::Result<std::string> { return base::New("disk full"); };
  EXPECT_EQ(runRotateServerIdentity(out, st.cfg, f).Message(), "rotate server identity: disk full");
}

TEST(CommandTree, ConflictingFlagsAndArguments) {
  const std::string id = "-" + std::string(42, 'A');  // 32 bytes of unpadded base64url, with a leading hyphen
  ASSERT_TRUE(deviceauth::detail::validOpaque32(id)) << id;
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // empty: accepted
    Command want = Command::kNone;
  } cases[] = {
      {{"pairing", "qrcode", "--text"}, "", Command::kQRCode},
      {{"pairing", "qrcode", "--public-url", "a:1", "--debug-addr", "b:2", "--text", "--browser"},
       "--public-url cannot be combined with --debug-addr"},
      {{"pairing", "qrcode", "--browser", "--print-code"}, "--browser cannot be combined with --print-code"},
      {{"pairing", "qrcode", "--text", "--browser"}, "--text cannot be combined with --browser"},
      {{"pairing", "qrcode", "--text", "--print-code"}, "--text cannot be combined with --print-code"},
      {{"pairing", "qrcode", "--select-address", "--print-code"},
       "--select-address cannot be combined with --print-code"},
      {{"pairing", "qrcode", "--select-address", "--public-url", "h:1"},
       "--select-address cannot be combined with --public-url"},
      {{"pairing", "qrcode", "--select-address", "--text"}, "", Command::kQRCode},
      {{"--ui-lang", "xx", "pairing", "devices", "list"}, "unsupported language"},
      {{"pairing"}, "a pairing command is required"},
      {{"pairing", "devices"}, "a devices command is required"},
      {{"pairing", "identity"}, "an identity command is required"},
      {{"pairing", "devices", "list", "--json"}, "", Command::kList},
      {{"pairing", "devices", "revoke", "  "}, "DEVICE_ID must not be empty"},
      {{"pairing", "devices", "revoke", id}, "", Command::kRevoke},
      {{"pairing", "devices", "rename", id, "Desk", "--config", "/x"}, "", Command::kRename},
      {{"pairing", "devices", "revoke", id, id}, "error"},
      {{"pairing", "identity", "rotate", "--config", "/x"}, "", Command::kRotate},
      {{"pairing", "qrcode", "extra"}, "extra"},
  };
  for (const Case& c : cases) {
    Parsed p = parseCommandTree(c.args);
    std::string name = ::testing::PrintToString(c.args);
    if (c.want_error.empty()) {
      ASSERT_FALSE(p.err) << name << ": " << p.err.Message();
      EXPECT_EQ(p.command, c.want) << name;
    } else {
      ASSERT_TRUE(p.err) << name;
      EXPECT_THAT(p.err.Message(), HasSubstr(c.want_error == "error" ? "" : c.want_error)) << name;
    }
  }
  Parsed rename = parseCommandTree({"pairing", "devices", "rename", id, "Desk", "--config", "/x"});
  EXPECT_EQ(rename.options.RenameDevice, id);
  EXPECT_EQ(rename.options.RenameDeviceLabel, "Desk");
  EXPECT_EQ(rename.options.Config, "/x");
  EXPECT_EQ(normalizeOpaqueDeviceID({"pairing", "devices", "rename", id, "laptop", "--config", "/x"}),
            (std::vector<std::string>{"pairing", "devices", "rename", "--config", "/x", "--", id, "laptop"}));
  EXPECT_EQ(normalizeOpaqueDeviceID({"pairing", "devices", "revoke", "--", id}),
            (std::vector<std::string>{"pairing", "devices", "revoke", "--", id}));
  Parsed help = parseCommandTree({"pairing", "--help"});
  EXPECT_TRUE(help.help);
  EXPECT_THAT(help.help_text, HasSubstr("qrcode"));
}

TEST(PairQRCode, TextFormLeavesOneLineOnStandardOutput) {
  ServerState st;
  Options o;
  o.PairingText = true;
  o.Addr = "192.0.2.9:8022";
  std::ostringstream out, err;
  ASSERT_FALSE(runPairQRCode({out, err, -1}, st.cfg, o, testFuncs()));
  const std::string line = out.str();
  ASSERT_THAT(line, StartsWith("cvpair:"));
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  auto payload = base::base64::RawURLEncoding.Decode(line.substr(7, line.size() - 8));
  ASSERT_TRUE(payload.ok());
  auto doc = base::json::Parse(*payload);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->Find("server_url")->AsString(), "http://192.0.2.9:8022");
  EXPECT_EQ(doc->Find("alt_hosts"), nullptr);

  std::ostringstream code, terminal, terminal_err;
  o.PairingText = false;
  o.PrintPairingCode = true;
  ASSERT_FALSE(runPairQRCode({code, err, -1}, st.cfg, o, testFuncs()));
  EXPECT_EQ(code.str().size(), 44u);  // 43 characters and a newline

  o.PrintPairingCode = false;
  o.Addr.clear();
  o.Config = st.cfg;
  ASSERT_FALSE(runPairQRCode({terminal, terminal_err, -1}, st.cfg, o, testFuncs()));
  EXPECT_THAT(terminal.str(), HasSubstr("  URL:         http://" + st.server.addr + "\n"));
  EXPECT_THAT(terminal.str(), HasSubstr("  corvanta-server pairing qrcode --text --config '" + st.cfg + "'\n"));
  EXPECT_THAT(terminal.str(), ::testing::Not(HasSubstr("Tip:")));
  EXPECT_EQ(terminal_err.str(), "");
}

TEST(PairQRCode, NoCodeWithoutTheLocalServer) {
  testing::TempDir dir;
  const std::string cfg = dir.Join("config.toml");
  (void)relayagent::e2eidentity::NewStore(dir.Join("e2e_identity.json")).LoadOrCreate();
  std::ofstream(cfg) << "addr = \"127.0.0.1:1\"\n";
  Options o;
  o.PrintPairingCode = true;
  o.Addr = "192.0.2.9:8022";
  std::ostringstream out, err;
  base::Error e = runPairQRCode({out, err, -1}, cfg, o, testFuncs());
  EXPECT_THAT(e.Message(), StartsWith("local server not reachable at 127.0.0.1:1 (tried http://127.0.0.1:1): "));
  EXPECT_EQ(out.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("pairing_auth.json")));
}

// An output that presses Ctrl-C when the prompt for it appears, as a user would.
class CtrlCOnPrompt : public std::stringbuf {
 protected:
  int sync() override {
    if (str().find("press Ctrl-C") != std::string::npos && !pressed_) {
      pressed_ = true;
      ::raise(SIGINT);
    }
    return 0;
  }

 private:
  bool pressed_ = false;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void CloseWrite() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

TEST(BrowserForm, PageLivesUntilEnterOrSignalAndIsRemovedOnEveryPath) {
  hostpanel::Offer offer{"code", std::string(64, 'f'), "http://192.0.2.1:8022", {"192.0.2.2"}, "{}", "", base::Time::Now().Add(15 * base::Minute)};
  std::string page;
  Funcs f = testFuncs();
  f.openPage = [&page](const base::Context&, const std::string& p) {
    page = p;
    return base::Error();
  };

  {  // Enter closes the page.
    Pipe in;
    ASSERT_EQ(::write(in.fds[1], "\n", 1), 1);
    std::ostringstream out;
    ASSERT_FALSE(showPairingInBrowser(out, in.fds[0], offer, "", f));
    EXPECT_THAT(out.str(), HasSubstr("Opened the pairing QR code in your browser.\n  URL:         http://192.0.2.1:8022\n"
                                     "  Fingerprint: " + offer.Fingerprint + "\n  Other hosts: 192.0.2.2\n"));
    EXPECT_THAT(out.str(), HasSubstr("  Page:        " + page + "\n"));
    EXPECT_THAT(out.str(), HasSubstr("Press Enter to close and remove the temporary page. \n"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page).parent_path()));
  }
  {  // Input that ends at once: the Ctrl-C message, then the signal ends the wait.
    Pipe in;
    in.CloseWrite();
    CtrlCOnPrompt buf;
    std::ostream out(&buf);
    ASSERT_FALSE(showPairingInBrowser(out, in.fds[0], offer, "", f));
    EXPECT_THAT(buf.str(), HasSubstr("\nstdin is not interactive; press Ctrl-C once you have scanned the code.\n"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page).parent_path()));
  }
  {  // A signal before the opener returned: nothing reported, the opener ended.
    f.openPage = [&page](const base::Context& ctx, const std::string& p) {
      page = p;
      ::raise(SIGTERM);
      ctx.Done().Wait();
      return ctx.Err();
    };
    std::ostringstream out;
    ASSERT_FALSE(showPairingInBrowser(out, -1, offer, "", f));
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page).parent_path()));
  }
  {  // The opener failed.
    f.openPage = [&page](const base::Context&, const std::string& p) {
      page = p;
      return base::New("exit status 3");
    };
    std::ostringstream out;
    EXPECT_EQ(showPairingInBrowser(out, -1, offer, "", f).Message(), "open browser: exit status 3");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(page).parent_path()));
  }
}

}  // namespace
}  // namespace corvanta::cli::pairing::detail
