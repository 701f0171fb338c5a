#include "dravik2/internal/detailutil/detailutil.h"

#include <gtest/gtest.h>

#include <string>

namespace dravik2::detailutil {
namespace {

base::Time Noon(int64_t nanos) { return base::Time::Unix(1767268800, nanos); }  // 2026-01-01T12:00:00Z

TEST(Metadata, UncleanValuesAndTimesGiveTheUnknownValue) {
  domain::MetadataValue known = Metadata("gpt", "provider_hook", "plain", Noon(999999000));
  EXPECT_EQ(known.Value, "gpt");
  EXPECT_EQ(known.Provenance, "provider_hook");
  EXPECT_EQ(known.Freshness, "fresh");
  EXPECT_EQ(known.Capability, "supported");
  EXPECT_EQ(known.Privacy, "plain");
  EXPECT_EQ(known.ObservedAt.FormatRFC3339Nano(), "2026-01-01T12:00:00.999Z");

  struct Case {
    std::string value;
    base::Time at;
  };
  const Case cases[] = {
      {"a\nb", Noon(0)}, {"", Noon(0)}, {std::string(2049, 'x'), Noon(0)}, {"x", base::Time()},
      {"x", base::Time::Unix(-1)}, {"\xff", Noon(0)},
  };
  for (const Case& c : cases) {
    domain::MetadataValue v = Metadata(c.value, "provider_hook", "plain", c.at);
    EXPECT_EQ(v.Value, "") << c.value.size();
    EXPECT_EQ(v.Provenance, "unknown");
  }
  EXPECT_EQ(Metadata(std::string(2048, 'x'), "p", "plain", Noon(0)).Capability, "supported");

  domain::MetadataValue unknown = UnknownMetadata();
  EXPECT_EQ(unknown.Value, "");
  for (const std::string& label : {unknown.Provenance, unknown.Freshness, unknown.Capability, unknown.Privacy}) {
    EXPECT_EQ(label, "unknown");
  }
  EXPECT_EQ(unknown.ObservedAt.FormatRFC3339(), "1970-01-01T00:00:00Z");
}

TEST(Runtime, IdentityIsADigestStableForTheSameInputs) {
  auto a = Runtime("claude", "process", "pid=42 cmd=claude", Noon(123456789));
  auto b = Runtime("claude", "process", "pid=42 cmd=claude", Noon(123999999));
  auto later = Runtime("claude", "process", "pid=42 cmd=claude", Noon(124000000));
  ASSERT_TRUE(a.ok() && b.ok() && later.ok());
  EXPECT_EQ(a->RuntimeID, b->RuntimeID);  // the same millisecond
  EXPECT_NE(a->RuntimeID, later->RuntimeID);
  EXPECT_EQ(a->RuntimeID.size(), 35u);
  EXPECT_EQ(a->RuntimeID.substr(0, 3), "rt_");
  EXPECT_EQ(a->NativeIdentity.substr(0, 3), "id_");
  EXPECT_EQ(a->NativeIdentity, later->NativeIdentity);
  EXPECT_EQ(a->NativeIdentity.find("pid"), std::string::npos);
  EXPECT_EQ(a->Generation, "started:1767268800123");
  EXPECT_EQ(a->Provider, "claude");
  EXPECT_EQ(a->Kind, "process");
  EXPECT_NE(Runtime("codex", "process", "pid=42 cmd=claude", Noon(123456789))->RuntimeID, a->RuntimeID);

  struct Case {
    const char* kind;
    const char* runtime_kind;
    std::string native;
    base::Time at;
  } bad[] = {
      {"claude", "native", "x", Noon(0)},       {"gemini", "job", "x", Noon(0)},
      {"claude", "job", "", Noon(0)},           {"claude", "job", std::string(1025, 'x'), Noon(0)},
      {"claude", "job", "a\tb", Noon(0)},       {"claude", "job", "x", base::Time()},
      {"claude", "job", "x", base::Time::Unix(-5)},
  };
  for (const Case& c : bad) {
    auto r = Runtime(c.kind, c.runtime_kind, c.native, c.at);
    ASSERT_FALSE(r.ok()) << c.kind << " " << c.runtime_kind;
    EXPECT_EQ(r.error().Message(), "invalid runtime identity evidence");
  }
}

TEST(SanitizeRepository, KeepsHttpsAndSshWithoutCredentials) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"https://user:secret@github.com/org/repo.git?x=1#frag", "https://github.com/org/repo.git?x=1"},
      {"HTTPS://Example.com:8443/a%20b", "https://Example.com:8443/a%20b"},
      {"ssh://git@host.example/org/repo", "ssh://host.example/org/repo"},
      {"https://host/a b", "https://host/a%20b"},
      {"https://host/p?", "https://host/p?"},
      {"http://github.com/org/repo", std::nullopt},
      {"file:///home/u/repo", std::nullopt},
      {"https:///no/host", std::nullopt},
      {"https:opaque", std::nullopt},
      {"git@github.com:org/repo.git", std::nullopt},
      {"https://host:port/x", std::nullopt},
      {"https://ho st/x", std::nullopt},
      {"https://host/%zz", std::nullopt},
      {"https://host/x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeRepository(c.in), c.want) << c.in;
}

TEST(OpaqueSummary, DigestUnderThePrefix) {
  std::string s = OpaqueSummary("branch", "feature/secret");
  EXPECT_EQ(s.substr(0, 7), "branch_");
  EXPECT_EQ(s.size(), 7u + 32u);
  EXPECT_NE(s, OpaqueSummary("branch", "feature/other"));
  EXPECT_NE(s.substr(7), OpaqueSummary("worktree", "feature/secret").substr(9));
  EXPECT_EQ(OpaqueSummary("branch", ""), "");
  EXPECT_EQ(OpaqueSummary("", "x"), "");
  EXPECT_EQ(OpaqueSummary(std::string(65, 'p'), "x"), "");
  EXPECT_EQ(OpaqueSummary("branch", std::string(2049, 'x')), "");
}

}  // namespace
}  // namespace dravik2::detailutil
