#include "server/internal/config/runtime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/tempdir.h"

namespace corvanta::config {
namespace {

Getter MapGetter(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::string {
    auto it = values.find(name);
    return it == values.end() ? "" : it->second;
  };
}

// Collects warnings as formatted lines.
struct Warnings {
  std::vector<std::string> lines;
  WarnFunc func() {
    return [this](std::string_view format, std::span<const base::Arg> args) {
      lines.push_back(base::SprintfArgs(format, args));
    };
  }
};

std::string DefaultSocket() { return "/tmp/tmux-" + std::to_string(::getuid()) + "/default"; }

TEST(ResolveRuntimeTest, DefaultsWhenNothingIsSet) {
  base::Result<RuntimeSettings> got = ResolveRuntime(MapGetter({}), nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Addr, "0.0.0.0:8022");
  EXPECT_EQ(got->TermEnv, "xterm-256color");
  EXPECT_EQ(got->LangEnv, "en_US.UTF-8");
  EXPECT_EQ(got->LogLevel, applog::kInfo);
  EXPECT_TRUE(got->DebugCategories.empty());
  EXPECT_TRUE(got->TrayEnabled);
  EXPECT_EQ(got->SessionBackend, "tmux");
  EXPECT_EQ(got->SessionBackends, std::vector<std::string>{"tmux"});
  EXPECT_TRUE(got->IgnoredSessionBackends.empty());
  EXPECT_EQ(got->TmuxBin, "");
  EXPECT_EQ(got->TmuxSocket, DefaultSocket());
  for (base::Duration d : {got->TmuxClientRetention, got->HerdrClientRetention, got->LuvusClientRetention,
                           got->HcClientRetention}) {
    EXPECT_EQ(d, 5 * base::Minute);
  }
}

TEST(ResolveRuntimeTest, FlagsWinOverTheGetter) {
  RuntimeFlags flags;
  flags.Addr = "http://127.0.0.1:9000/";
  flags.Term = " screen ";
  flags.LogLevel = "debug";
  flags.DebugCategoriesSet = true;  // given empty: no categories even though the getter has some
  base::Result<RuntimeSettings> got = ResolveRuntime(MapGetter({
                                                         {"CORVANTA_ADDR", "1.2.3.4:5"},
                                                         {"CORVANTA_TERM", "vt100"},
                                                         {"CORVANTA_LANG", " de_DE.UTF-8 "},
                                                         {"CORVANTA_LOG_LEVEL", "verbose"},
                                                         {"CORVANTA_DEBUG_CATEGORIES", "ws,tmux"},
                                                         {"CORVANTA_TRAY", "FALSE"},
                                                         {"CORVANTA_SESSION_BACKENDS", "tmux,herdr"},
                                                         {"CORVANTA_TMUX_CLIENT_RETENTION", "0"},
                                                         {"CORVANTA_HERDR_BIN", " /opt/herdr "},
                                                         {"CORVANTA_TRUSTED_PROXIES", " 10.0.0.0/8 "},
                                                     }),
                                                     nullptr, nullptr, nullptr, flags);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Addr, "127.0.0.1:9000");
  EXPECT_EQ(got->TermEnv, "screen");
  EXPECT_EQ(got->LangEnv, "de_DE.UTF-8");
  EXPECT_EQ(got->LogLevel, applog::kDebug);
  EXPECT_TRUE(got->DebugCategories.empty());
  EXPECT_FALSE(got->TrayEnabled);
  EXPECT_EQ(got->SessionBackend, "herdr");
  EXPECT_EQ(got->SessionBackends, (std::vector<std::string>{"tmux", "herdr"}));
  EXPECT_EQ(got->TmuxClientRetention, base::Duration());
  EXPECT_EQ(got->HerdrBin, "/opt/herdr");
  EXPECT_EQ(got->TrustedProxies, "10.0.0.0/8");
}

TEST(ResolveRuntimeTest, Failures) {
  const struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"CORVANTA_LOG_LEVEL", "trace"}}, "invalid log level \"trace\" (use info, debug or verbose)"},
      {{{"CORVANTA_TRAY", "yes"}}, "invalid CORVANTA_TRAY value \"yes\": use true/false or 1/0"},
      {{{"CORVANTA_ADDR", "0.0.0.0"}}, "invalid listen address: invalid address \"0.0.0.0\": must be host:port"},
      {{{"CORVANTA_ADDR", ":0"}}, "invalid listen address: invalid port \"0\": must be 1-65535"},
      {{{"CORVANTA_SESSION_BACKENDS", "foo"}}, "session backend unsupported: foo"},
      {{{"CORVANTA_SESSION_BACKENDS", "tmux,,herdr"}}, "session backend name is empty"},
      {{{"CORVANTA_SESSION_BACKEND", "shell"}, {"CORVANTA_SESSION_BACKENDS", "tmux"}},
       "session_backend must be listed in session_backends: shell"},
      {{{"CORVANTA_TMUX_SOCKET", "x"}}, "CORVANTA_TMUX_SOCKET must be an absolute path: \"x\""},
      {{{"CORVANTA_TMUX_CLIENT_RETENTION", "-1s"}},
       "invalid CORVANTA_TMUX_CLIENT_RETENTION \"-1s\": must not be negative"},
      {{{"CORVANTA_HC_CLIENT_RETENTION", "5"}},
       "invalid CORVANTA_HC_CLIENT_RETENTION \"5\": time: missing unit in duration \"5\""},
  };
  for (const auto& c : cases) {
    base::Result<RuntimeSettings> got = ResolveRuntime(MapGetter(c.env), nullptr, nullptr, nullptr, {});
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  base::Result<RuntimeSettings> unsupported =
      ResolveRuntime(MapGetter({{"CORVANTA_SESSION_BACKEND", "foo"}}), nullptr, nullptr, nullptr, {});
  EXPECT_TRUE(base::Is(unsupported.error(), sessionbackend::ErrUnsupported));
}

TEST(ResolveRuntimeTest, WarningsAndFallbacks) {
  Warnings warnings;
  const AvailabilityCheck none = [](const std::string&) { return false; };
  base::Result<RuntimeSettings> got = ResolveRuntime(
      MapGetter({{"CORVANTA_TERM", "nope"}, {"CORVANTA_LANG", "xx_XX"}, {"verbose", "1"}}), none, none,
      warnings.func(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->TermEnv, "xterm-256color");
  EXPECT_EQ(got->LangEnv, "C.UTF-8");
  EXPECT_EQ(warnings.lines,
            (std::vector<std::string>{
                "config keys \"debug\" and \"verbose\" are no longer supported and are ignored; use \"log_level\" and "
                "\"debug_categories\"",
                "TERM=\"nope\" is not available (terminfo not found); falling back to \"xterm-256color\"",
                "locale \"xx_XX\" is not available on this system; falling back to \"C.UTF-8\"",
            }));

  // An invalid tmux override warns and rediscovers instead of failing.
  warnings.lines.clear();
  got = ResolveRuntime(MapGetter({{"CORVANTA_TMUX_BIN", "tmux"}}), nullptr, nullptr, warnings.func(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_GE(warnings.lines.size(), 1u);
  EXPECT_EQ(warnings.lines[0],
            "invalid CORVANTA_TMUX_BIN value \"tmux\": must be an absolute path; ignoring override and rediscovering tmux");

  // Without tmux no tmux check runs and its settings stay empty.
  warnings.lines.clear();
  got = ResolveRuntime(MapGetter({{"CORVANTA_SESSION_BACKENDS", "herdr"}, {"CORVANTA_TMUX_BIN", "tmux"}}), nullptr,
                       nullptr, warnings.func(), {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(warnings.lines.empty());
  EXPECT_EQ(got->TmuxBin, "");
  EXPECT_EQ(got->TmuxSocket, "");
}

TEST(AddressRulesTest, NormalizeListenAddr) {
  const struct {
    std::string in, want, err;
  } cases[] = {
      {"http://127.0.0.1:9000/", "127.0.0.1:9000", ""},
      {"'0.0.0.0:8022'", "0.0.0.0:8022", ""},
      {" \"[::1]:080\" ", "[::1]:80", ""},
      {":+8022", ":8022", ""},
      {"HTTPS://example.com:443", "example.com:443", ""},
      {"0.0.0.0", "", "invalid address \"0.0.0.0\": must be host:port"},
      {"  ", "", "invalid address \"  \": must be host:port"},
      {"h:0", "", "invalid port \"0\": must be 1-65535"},
      {"h:65536", "", "invalid port \"65536\": must be 1-65535"},
      {"h:x", "", "invalid port \"x\": must be 1-65535"},
      {"http://u:p@h:1", "", "address must not contain credentials"},
      {"ftp://h:1", "", "unsupported URL scheme \"ftp\" (want http or https)"},
      {"http://h:1/x", "", "address must not contain a path"},
      {"http://h:1/?a=b", "", "address must not contain query or fragment"},
      {"http://h:1#top", "", "address must not contain query or fragment"},
      {"http://", "", "address missing host"},
      {"http://[::1", "", "parse address: parse \"http://[::1\": missing ']' in host"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = NormalizeListenAddr(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
  }
}

TEST(AddressRulesTest, ParsePublicServerURL) {
  EXPECT_EQ(*ParsePublicServerURL("https://[::1]"), "https://[::1]:443");
  EXPECT_EQ(*ParsePublicServerURL("http://example.com"), "http://example.com:80");
  EXPECT_EQ(*ParsePublicServerURL("example.com:8080"), "http://example.com:8080");
  EXPECT_EQ(ParsePublicServerURL("example.com").error().Message(),
            "invalid address \"example.com\": must be host:port");
}

TEST(FlagRulesTest, BooleansAndFlagOrEnv) {
  const Getter g = MapGetter({{"X", " F "}, {"Y", "1"}, {"Z", "yes"}, {"CORVANTA_TRAY", "0"}});
  EXPECT_FALSE(*BoolFlagOrEnv(false, "X", g));
  EXPECT_TRUE(*BoolFlagOrEnv(false, "Y", g));
  EXPECT_TRUE(*BoolFlagOrEnv(true, "Z", g));
  EXPECT_FALSE(*BoolFlagOrEnv(false, "unset", g));
  EXPECT_FALSE(*BoolFlagOrEnv(false, "Y", nullptr));
  EXPECT_EQ(BoolFlagOrEnv(false, "Z", g).error().Message(), "invalid Z value \"yes\": use true/false or 1/0");
  EXPECT_FALSE(*TrayEnabledFromEnv(g));
  EXPECT_TRUE(*TrayEnabledFromEnv(nullptr));
  EXPECT_EQ(FlagOrEnvWithGetter(" f ", "X", g), "f");
  EXPECT_EQ(FlagOrEnvWithGetter(" ", "X", g), "F");
  EXPECT_EQ(FlagOrEnvWithGetter("", "X", nullptr), "");
  EXPECT_EQ(APNsTopicFromEnv(MapGetter({{"CORVANTA_APNS_TOPIC", " org.example.app "}})), "org.example.app");
  EXPECT_EQ(APNsTopicFromEnv(nullptr), kDefaultAPNsTopic);
  EXPECT_EQ(TOMLKey("CORVANTA_APNS_TOPIC"), "apns_topic");
}

TEST(ServiceOverridesTest, RecordsOnlyWhatWasGiven) {
  RuntimeFlags flags;
  flags.LogLevel = " Debug ";
  flags.DebugCategoriesSet = true;
  base::Result<std::map<std::string, std::string>> got =
      ResolveServiceOverrides(MapGetter({{"CORVANTA_ADDR", "http://127.0.0.1:9000"},
                                         {"CORVANTA_TERM", "vt100"},
                                         {"CORVANTA_SESSION_BACKENDS", " TMUX , shell "},
                                         {"CORVANTA_TMUX_SOCKET", "/tmp//s/./sock"},
                                         {"CORVANTA_HC_BIN", " /opt/hc "},
                                         {"CORVANTA_LUVUS_BIN", "/opt/luvus"},
                                         {"CORVANTA_TRUSTED_PROXIES", "10.0.0.1"}}),
                              flags);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"CORVANTA_ADDR", "127.0.0.1:9000"},
                      {"CORVANTA_TERM", "vt100"},
                      {"CORVANTA_SESSION_BACKENDS", "tmux,shell"},
                      {"CORVANTA_TMUX_SOCKET", "/tmp/s/sock"},
                      {"CORVANTA_HC_BIN", "/opt/hc"},
                      {"CORVANTA_LOG_LEVEL", "debug"},
                      {"CORVANTA_DEBUG_CATEGORIES", ""},
                  }));
  EXPECT_EQ(ResolveServiceOverrides(MapGetter({{"CORVANTA_TMUX_BIN", "tmux"}}), {}).error().Message(),
            "invalid CORVANTA_TMUX_BIN value \"tmux\": must be an absolute path");
}

TEST(BuildUpdatesTest, ChecksEachValue) {
  base::Result<std::map<std::string, std::string>> got = BuildUpdates(" h:1 ", "", " C ", "/tmp/a/../s", "0");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"CORVANTA_ADDR", "h:1"},
                                                      {"CORVANTA_LANG", "C"},
                                                      {"CORVANTA_TMUX_SOCKET", "/tmp/s"},
                                                      {"CORVANTA_TRAY", "false"}}));
  EXPECT_EQ(BuildUpdates("", "", "", "", "yes").error().Message(),
            "invalid CORVANTA_TRAY value \"yes\": use true/false or 1/0");
  EXPECT_EQ(BuildUpdates("", "", "", "rel", "").error().Message(),
            "CORVANTA_TMUX_SOCKET must be an absolute path: \"rel\"");
  EXPECT_EQ(BuildUpdates("h", "", "", "", "").error().Message(), "invalid address \"h\": must be host:port");
}

TEST(BuildUpdatesTest, SessionBackendUpdates) {
  const SettingsMap current = {{"CORVANTA_SESSION_BACKEND", "tmux"}, {"CORVANTA_SESSION_BACKENDS", "tmux,shell"}};
  base::Result<sessionbackend::Selection> sel = ResolveSessionBackendUpdates(current, {{"CORVANTA_SESSION_BACKEND", ""}});
  ASSERT_TRUE(sel.ok()) << sel.error().Message();
  EXPECT_EQ(sel->Default, "tmux");  // an empty update clears the default: the implicit one
  sel = ResolveSessionBackendUpdates(current, {{"CORVANTA_SESSION_BACKENDS", "shell"}});
  EXPECT_EQ(sel.error().Message(), "session_backend must be listed in session_backends: tmux");
  EXPECT_EQ(ResolveSessionBackendUpdates(current, {{"session_backends", "tmux"}}).error().Message(),
            "config updates require canonical key CORVANTA_SESSION_BACKENDS");
}

}  // namespace
}  // namespace corvanta::config
