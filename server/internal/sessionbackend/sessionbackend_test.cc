#include "server/internal/sessionbackend/sessionbackend.h"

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

}  // namespace
}  // namespace corvanta::sessionbackend
