#include "server/internal/sessionbackend/sessionbackend.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace corvanta::sessionbackend {
namespace {

TEST(ResolveForPlatformTest, Table) {
  const struct {
    std::string def, list, platform;
    std::string want_default;
    std::vector<std::string> want_list;
    std::string err;
  } cases[] = {
      {"", "", "darwin", "tmux", {"tmux"}, ""},
      {"", "", "windows", "herdr", {"herdr"}, ""},
      {"", "tmux,herdr", "linux", "herdr", {"tmux", "herdr"}, ""},
      {"", "luvus, shell", "linux", "shell", {"luvus", "shell"}, ""},
      {"", "luvus", "linux", "luvus", {"luvus"}, ""},
      {"", " TMUX ,herdr,tmux", "linux", "herdr", {"tmux", "herdr"}, ""},
      {" Shell ", "", "linux", "shell", {"shell"}, ""},
      {"", "foo", "linux", "", {}, "session backend unsupported: foo"},
      {" zsh ", "", "linux", "", {}, "session backend unsupported: zsh"},
      {"", "tmux,,herdr", "linux", "", {}, "session backend name is empty"},
      {"", "tmux,", "linux", "", {}, "session backend name is empty"},
      {"", ",", "linux", "", {}, "session backend name is empty"},
      {"shell", "tmux", "linux", "", {}, "session_backend must be listed in session_backends: shell"},
      {"", "herdr,tmux", "windows", "", {},
       "session backend unsupported: tmux is not supported on Windows; configure herdr or luvus"},
      {"tmux", "", "windows", "", {},
       "session backend unsupported: tmux is not supported on Windows; configure herdr or luvus"},
  };
  for (const auto& c : cases) {
    base::Result<Selection> got = detail::resolveForPlatform(c.def, c.list, c.platform);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.def << "|" << c.list;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.def << "|" << c.list << ": " << got.error().Message();
    EXPECT_EQ(got->Default, c.want_default) << c.def << "|" << c.list;
    EXPECT_EQ(got->Enabled, c.want_list) << c.def << "|" << c.list;
  }
}

TEST(ResolveForPlatformTest, ErrorsMatchTheirSentinels) {
  base::Error unsupported = detail::resolveForPlatform("", "foo", "linux").error();
  EXPECT_TRUE(base::Is(unsupported, ErrUnsupported));
  ASSERT_NE(base::As<UnsupportedError>(unsupported), nullptr);
  EXPECT_EQ(base::As<UnsupportedError>(unsupported)->Backend, "foo");
  EXPECT_TRUE(base::Is(detail::resolveForPlatform("tmux", "", "windows").error(), ErrUnsupported));
  EXPECT_TRUE(base::Is(detail::resolveForPlatform("shell", "tmux", "linux").error(), ErrDefaultNotListed));
  EXPECT_TRUE(base::Is(detail::resolveForPlatform("", ",", "linux").error(), ErrNameEmpty));
}

TEST(SelectionTest, WithoutBackendAndPlatform) {
  const Selection sel{"hc", {"hc", "luvus", "shell"}};
  EXPECT_EQ(sel.withoutBackend("hc").Default, "shell");
  EXPECT_EQ(sel.withoutBackend("hc").Enabled, (std::vector<std::string>{"luvus", "shell"}));
  EXPECT_EQ(sel.withoutBackend("tmux").Enabled, sel.Enabled);
  const Selection only{"hc", {"hc"}};
  EXPECT_EQ(only.withoutBackend("hc").Default, "tmux");
  EXPECT_EQ(only.withoutBackend("hc").Enabled, std::vector<std::string>{"tmux"});
  EXPECT_EQ(sel.FormatEnabled(), "hc,luvus,shell");
  EXPECT_EQ(Normalize(" zsh").error().Message(), "session backend unsupported:  zsh");
#if defined(__linux__)
  EXPECT_EQ(kPlatform, "linux");
#endif
  EXPECT_TRUE(HcAvailable());
}

TEST(NamesTest, ValidSessionOrWindowName) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"", false},
      {"   ", false},
      {"  a  ", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
         return s;
       }(),
       true},
      {[] {
         std::string s;
         for (int i = 0; i < 129; ++i) s += "\xc3\xa9";
         return s;
       }(),
       false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xff\xfe", true},  // not UTF-8: counts as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSessionOrWindowName(c.name), c.valid) << c.name.substr(0, 20) << " (" << c.name.size() << " bytes)";
  }
}

TEST(NamesTest, WorkspaceNames) {
  const struct {
    std::string cwd, home, want;
  } cases[] = {
      {"  ", "/home/me", ""},
      {"~", "", "Home"},
      {"~/src/app", "", "app"},
      {"~/", "", "Home"},
      {"~/src/app", "/home/me", "app"},
      {"~/", "/home/me", "Home"},
      {"/Users/me/", "/Users/me", "Home"},
      {"/", "", "Root"},
      {"/", "/", "Home"},
      {"///", "", "Root"},
      {"C:\\work\\proj", "", "proj"},
      {" /srv/app/ ", "", "app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceNameFromCWD(c.cwd, c.home), c.want) << c.cwd << " | " << c.home;
  }

  auto taken = [](std::vector<std::string> names) {
    return [names](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  };
  EXPECT_EQ(UniqueWorkspaceName("app", taken({"app", "app-2"})), "app-3");
  EXPECT_EQ(UniqueWorkspaceName("app", nullptr), "app");
  EXPECT_EQ(UniqueWorkspaceName("", nullptr), "");
  EXPECT_EQ(UniqueWorkspaceName("a\tb", nullptr), "");
  // A name that is valid alone but too long once numbered ends the search.
  EXPECT_EQ(UniqueWorkspaceName(std::string(255, 'x'), taken({std::string(255, 'x')})), "");
  EXPECT_EQ(AutoWorkspaceName("/srv/app/", "/home/me", taken({"app"})), "app-2");
  EXPECT_EQ(AutoWorkspaceName("", "/home/me", nullptr), "");
}

}  // namespace
}  // namespace corvanta::sessionbackend

namespace corvanta::sessionbackend {
namespace {

TEST(RequestedTest, ParseRequested) {
  const std::string long_name = "tmux" + std::string(40, 'x');
  const struct {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {" Herdr ", "herdr", ""},
      {"HC", "hc", ""},
      {"zsh", "", "unknown session backend: zsh"},
      {std::string("tmux\0", 5), "", std::string("unknown session backend: tmux\0", 30)},
      // Over 32 bytes fails, and the text shows only the first 32.
      {long_name, "", "unknown session backend: " + long_name.substr(0, 32)},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = ParseRequested(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_TRUE(base::Is(got.error(), ErrUnknown));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want);
  }
  base::Error not_enabled = NotEnabledError(" luvus ");
  EXPECT_EQ(not_enabled.Message(), "session backend is not enabled: luvus");
  EXPECT_TRUE(base::Is(not_enabled, ErrNotEnabled));
  EXPECT_FALSE(base::Is(not_enabled, ErrUnknown));
  EXPECT_EQ(RequestedError("x", {}).Message(), "unknown session backend");
  EXPECT_EQ(RequestedError("", ErrNotEnabled).Message(), "session backend is not enabled");
}

TEST(RequestedTest, PlatformTablesAndWindowIdentity) {
  EXPECT_EQ(InstallableBackends("darwin", "arm64"), (std::vector<std::string>{"herdr", "tmux"}));
  EXPECT_EQ(InstallableBackends("windows", "amd64"), (std::vector<std::string>{"herdr"}));
  EXPECT_TRUE(InstallableBackends("linux", "386").empty());
  EXPECT_TRUE(InstallableBackends("freebsd", "amd64").empty());
  EXPECT_EQ(ExternalBackends("windows"), (std::vector<std::string>{"herdr"}));
  EXPECT_EQ(ExternalBackends("linux"), (std::vector<std::string>{"herdr", "tmux"}));
  EXPECT_TRUE(WorkspaceShaped("herdr"));
  EXPECT_TRUE(WorkspaceShaped("luvus"));
  EXPECT_FALSE(WorkspaceShaped("tmux"));

  EXPECT_EQ(WindowIdentity(base::Background()), "");
  EXPECT_EQ(WindowIdentity(WithWindowIdentity(base::Background(), "@3")), "@3");
}

}  // namespace
}  // namespace corvanta::sessionbackend
