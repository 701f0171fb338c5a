#include "dravik2/api/v1/provider_status.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/crypto.h"
#include "dravik2/api/v1/time_for_test.h"

namespace dravik2::api::v1 {
namespace {

ProviderStatus Row(std::string provider, std::string setup, bool installed, bool current, bool trust, bool restart,
                   std::string delivery = "never_observed") {
  return {
      std::move(provider), std::move(setup), std::move(delivery), installed, current, trust, restart, std::nullopt, ""};
}

TEST(ProviderStatus, SetupTable) {
  struct Case {
    ProviderStatus consistent;
    void (*flip)(ProviderStatus&);
    std::string err;
  };
  const Case cases[] = {
      {Row("claude", "managed_current", true, true, false, false), [](ProviderStatus& r) { r.Current = false; },
       "managed-current provider status is inconsistent"},
      {Row("claude", "trust_required", true, true, true, false), [](ProviderStatus& r) { r.TrustRequired = false; },
       "trust-required provider status is inconsistent"},
      {Row("claude", "restart_required", true, false, false, true), [](ProviderStatus& r) { r.TrustRequired = true; },
       "restart-required provider status is inconsistent"},
      {Row("claude", "restart_required", true, true, false, true), [](ProviderStatus& r) { r.Installed = false; },
       "restart-required provider status is inconsistent"},
      {Row("claude", "conflict", true, false, true, true), [](ProviderStatus& r) { r.Current = true; },
       "conflicted provider cannot be current"},
      {Row("claude", "disabled", true, false, false, false), [](ProviderStatus& r) { r.RestartRequired = true; },
       "disabled provider status is inconsistent"},
      {Row("claude", "error", false, false, false, false), [](ProviderStatus& r) { r.Current = true; },
       "error provider status is inconsistent"},
      {Row("claude", "not_installed", false, false, false, false), [](ProviderStatus& r) { r.Installed = true; },
       "inactive provider status is inconsistent"},
      {Row("claude", "unsupported", false, false, false, false), [](ProviderStatus& r) { r.TrustRequired = true; },
       "inactive provider status is inconsistent"},
      {Row("claude", "source_only", false, false, false, false, "not_applicable"),
       [](ProviderStatus& r) { r.Installed = true; }, "source-only provider status is inconsistent"},
      {Row("claude", "managed_current", true, true, false, false), [](ProviderStatus& r) { r.SetupStatus = "ok"; },
       "invalid provider setup status"},
      {Row("claude", "managed_current", true, true, false, false), [](ProviderStatus& r) { r.Provider = "Claude"; },
       "invalid provider status"},
      {Row("claude", "managed_current", true, true, false, false),
       [](ProviderStatus& r) { r.DetailCode = std::string(129, 'a'); }, "invalid provider status"},
      {Row("claude", "managed_current", true, true, false, false), [](ProviderStatus& r) { r.DetailCode = "Bad"; },
       "invalid provider status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consistent.SetupStatus + " " + c.err);
    EXPECT_TRUE(c.consistent.Validate().ok()) << c.consistent.Validate().Message();
    ProviderStatus changed = c.consistent;
    c.flip(changed);
    EXPECT_EQ(changed.Validate().Message(), c.err);
  }
}

TEST(ProviderStatus, DeliveryTable) {
  struct Case {
    std::string setup, delivery;
    std::optional<base::Time> at;
    std::string err;
  };
  const Case cases[] = {
      {"managed_current", "delivery_observed", At("2024-01-02T03:04:05.123Z"), ""},
      {"managed_current", "delivery_observed", std::nullopt, "observed provider requires a canonical delivery time"},
      {"managed_current", "delivery_observed", At("2024-01-02T05:04:05.123+02:00"),
       "observed provider requires a canonical delivery time"},
      {"managed_current", "delivery_observed", At("2024-01-02T03:04:05.1234Z"),
       "observed provider requires a canonical delivery time"},
      {"managed_current", "never_observed", std::nullopt, ""},
      {"managed_current", "never_observed", At("2024-01-02T03:04:05Z"),
       "provider without delivery has a delivery time"},
      {"source_only", "not_applicable", At("2024-01-02T03:04:05Z"), "provider without delivery has a delivery time"},
      {"managed_current", "seen", std::nullopt, "invalid provider delivery status"},
      {"source_only", "never_observed", std::nullopt, "source-only provider delivery must be not-applicable"},
      {"managed_current", "not_applicable", std::nullopt, "not-applicable delivery requires source-only setup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup + " " + c.delivery);
    bool managed = c.setup == "managed_current";
    ProviderStatus r = Row("codex", c.setup, managed, managed, false, false, c.delivery);
    r.LastDeliveryAt = c.at;
    EXPECT_EQ(r.Validate().Message(), c.err);
  }
}

TEST(ProviderStatusResponse, SortedRowsAndStableToken) {
  std::vector<ProviderStatus> rows = {Row("pi", "not_installed", false, false, false, false),
                                      Row("claude", "managed_current", true, true, false, false),
                                      Row("codex", "disabled", false, false, false, false)};
  const std::vector<ProviderStatus> given = rows;
  auto [a, a_err] = NewProviderStatusResponse(rows);
  ASSERT_TRUE(a_err.ok()) << a_err.Message();
  EXPECT_EQ(rows[0].Provider, "pi");  // the caller's list is untouched
  ASSERT_EQ(a.Providers->size(), 3u);
  EXPECT_EQ((*a.Providers)[0].Provider, "claude");
  EXPECT_EQ((*a.Providers)[2].Provider, "pi");
  std::reverse(rows.begin(), rows.end());
  auto [b, b_err] = NewProviderStatusResponse(rows);
  ASSERT_TRUE(b_err.ok());
  EXPECT_EQ(a.ChangeToken, b.ChangeToken);
  EXPECT_EQ(*a.MarshalJSON(), *b.MarshalJSON());
  rows[0].DetailCode = "changed";
  EXPECT_NE(NewProviderStatusResponse(rows).first.ChangeToken, a.ChangeToken);

  // The token is the digest of the rows' array alone.
  std::string encoded = *a.MarshalJSON();
  encoded = encoded.substr(encoded.find("\"providers\":") + 12);
  encoded.pop_back();
  EXPECT_EQ(a.ChangeToken, detail::changeTokenFromDigest(base::crypto::Sha256(encoded)));

  std::vector<ProviderStatus> twice = given;
  twice.push_back(Row("claude", "disabled", false, false, false, false));
  EXPECT_EQ(NewProviderStatusResponse(twice).second.Message(), "duplicate provider status");
  EXPECT_EQ(NewProviderStatusResponse(std::nullopt).second.Message(), "invalid provider status response");
  auto [empty, empty_err] = NewProviderStatusResponse(std::vector<ProviderStatus>{});
  EXPECT_TRUE(empty_err.ok());

  ProviderStatusResponse back;
  ASSERT_TRUE(back.UnmarshalJSON(*a.MarshalJSON()).ok());
  EXPECT_EQ(back.ChangeToken, a.ChangeToken);

  ProviderStatusResponse unsorted = a;
  std::swap((*unsorted.Providers)[0], (*unsorted.Providers)[1]);
  EXPECT_EQ(unsorted.Validate().Message(), "provider statuses are not canonical");
  ProviderStatusResponse many = a;
  for (int i = 0; i < 14; ++i) many.Providers->push_back(Row("pi", "not_installed", false, false, false, false));
  EXPECT_EQ(many.Validate().Message(), "invalid provider status response");
}

TEST(ProviderStatusResponse, TokenNeverZero) {
  EXPECT_EQ(detail::changeTokenFromDigest(std::string(32, '\0')), 1u);
  EXPECT_EQ(detail::changeTokenFromDigest(std::string(7, '\0') + "\x02" + std::string(24, '\xff')), 2u);
  EXPECT_EQ(detail::changeTokenFromDigest(std::string("\x01") + std::string(31, '\0')), 1ull << 56);
}

TEST(ProviderStatusResponse, DecodingIsStrictAndBounded) {
  auto [resp, err] =
      NewProviderStatusResponse(std::vector<ProviderStatus>{Row("grok", "disabled", false, false, false, false)});
  ASSERT_TRUE(err.ok());
  const std::string text = *resp.MarshalJSON();
  struct Case {
    std::string text;
    std::string err;
  };
  std::string missing = text;
  missing.erase(missing.find(R"("detail_code":"")"), 16);
  missing.erase(missing.rfind(','), 1);
  const Case cases[] = {
      {std::string(262145, ' '), "provider status response exceeds limit"},
      {text.substr(0, text.size() - 1) + R"(,"change_token":2})",
       "decode provider status response: duplicate JSON object key \"change_token\""},
      {text.substr(0, text.size() - 1) + R"(,"extra":true})",
       "decode provider status response: json: unknown field \"extra\""},
      {missing, "decode provider status response: decode provider status: missing required field \"detail_code\""},
      {text + "{}", "decode provider status response: invalid character '{' after top-level value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ProviderStatusResponse target;
    EXPECT_EQ(target.UnmarshalJSON(c.text).Message(), c.err);
    EXPECT_FALSE(target.Providers.has_value());
  }
}

TEST(SourceCoverage, Rules) {
  struct Case {
    SourceCoverage c;
    std::string err;
  };
  const Case cases[] = {
      {{"complete", "", "rev-1"}, ""},
      {{"partial", "truncated", "rev-1"}, ""},
      {{"unavailable", "provider_unsupported", ""}, ""},
      {{"unavailable", "provider_unsupported", "rev-1"}, ""},
      {{"partial", "truncated", ""}, "available source coverage requires a revision"},
      {{"complete", "", ""}, "available source coverage requires a revision"},
      {{"complete", "x", "rev"}, "complete source coverage cannot carry a detail code"},
      {{"unavailable", "", ""}, "degraded source coverage requires a detail code"},
      {{"gone", "", ""}, "invalid source coverage status"},
      {{"partial", "Upper", "rev"}, "invalid source coverage metadata"},
      {{"partial", "a b", "rev"}, "invalid source coverage metadata"},
      {{"partial", "x", "line\nbreak"}, "invalid source coverage metadata"},
      {{"partial", "x", std::string(257, 'r')}, "invalid source coverage metadata"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c.Validate().Message(), c.err) << c.c.Status << "/" << c.c.DetailCode << "/" << c.c.SourceRevision;
  }
}

TEST(CollectionStatusV2, RulesAndLimit) {
  CollectionStatusV2 s{"dv2.collection-status.v2", 9, {"complete", "", "r"}, std::vector<CollectionSourceStatus>{}};
  ASSERT_TRUE(s.Validate().ok());
  CollectionStatusV2 back;
  ASSERT_TRUE(back.UnmarshalJSON(*s.MarshalJSON()).ok());
  CollectionStatusV2 bad = s;
  bad.ChangeToken = 0;
  EXPECT_EQ(bad.Validate().Message(), "invalid collection status v2");
  bad = s;
  bad.Coverage.Status = "partial";
  EXPECT_EQ(bad.Validate().Message(), "degraded source coverage requires a detail code");
  bad = s;
  bad.Sources->push_back({"B", std::nullopt, std::nullopt, "never_run"});
  EXPECT_EQ(bad.Validate().Message(), "invalid collection source status");
  bad = s;
  bad.Coverage = {"unavailable", "x", std::string(256, 'r')};
  EXPECT_TRUE(bad.Validate().ok());
  EXPECT_EQ(CollectionStatusV2().UnmarshalJSON(std::string(262145, ' ')).Message(),
            "collection status v2 exceeds limit");
}

}  // namespace
}  // namespace dravik2::api::v1
