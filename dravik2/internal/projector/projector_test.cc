#include "dravik2/internal/projector/projector.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/format/format.h"

namespace dravik2::projector {
namespace {

const base::Context kCtx = base::Background();
const Manifest kManifest{"claude", 1, 1, 1};

// Records what the engine asks of it; serves `raws` after the frontier.
class FakeRepository : public Repository {
 public:
  base::Error ApplyProjection(const base::Context&, const Manifest&, const RawObservation& raw,
                              const Disposition& d, const std::vector<Fact>& facts, base::Time t) override {
    calls.push_back("apply " + std::to_string(raw.IngestSequence) + " " + d + " " + std::to_string(facts.size()));
    pass_times.push_back(t);
    frontier = raw.IngestSequence;
    return {};
  }
  base::Error EnsureProjection(const base::Context&, const Manifest& m, base::Time t) override {
    calls.push_back("ensure");
    pass_times.push_back(t);
    EXPECT_EQ(m, kManifest);
    return {};
  }
  base::Result<int> ExpireEvidence(const base::Context&, const Manifest&, base::Time t, int limit) override {
    calls.push_back("expire " + std::to_string(limit));
    pass_times.push_back(t);
    return expired;
  }
  base::Result<uint64_t> ProjectionFrontier(const base::Context&, const Manifest&) override {
    calls.push_back("frontier");
    return frontier;
  }
  base::Result<std::vector<RawObservation>> RawAfter(const base::Context&, uint64_t sequence, int limit) override {
    calls.push_back("raw " + std::to_string(sequence) + " " + std::to_string(limit));
    std::vector<RawObservation> out;
    for (const auto& r : raws) {
      if (r.IngestSequence > sequence && static_cast<int>(out.size()) < limit) out.push_back(r);
    }
    return out;
  }

  int expired = 0;
  uint64_t frontier = 0;
  std::vector<RawObservation> raws;
  std::vector<std::string> calls;
  std::vector<base::Time> pass_times;
};

// Answers by ingest sequence.
class FakeDecoder : public Decoder {
 public:
  base::Result<Decoded> Decode(const base::Context&, const RawObservation& raw) override {
    auto it = answers.find(raw.IngestSequence);
    if (it != answers.end()) return it->second(raw);
    return Decoded{std::string(kDispositionRawOnly), {}};
  }
  std::map<uint64_t, std::function<base::Result<Decoded>(const RawObservation&)>> answers;
};

const base::Time kAt = base::Time::UnixMilli(1760000000123);

Fact SeenFact() {
  Fact f;
  f.Type = kFactSessionSeen;
  f.AgentSessionID = "session-1";
  f.ObservedAt = kAt;
  return f;
}

Fact StateFact() {
  Fact f = SeenFact();
  f.Type = kFactSessionState;
  f.EvidenceScope = "hook";
  f.EvidenceClass = domain::kEvidenceDirectCurrent;
  f.ValidUntil = kAt.Add(base::Minute);
  f.WaitReasons = std::vector<std::string>{"question"};
  return f;
}

Fact ItemFact() {
  Fact f = SeenFact();
  f.Type = kFactTranscriptItem;
  f.ItemClaim = {"uuid", "a1"};
  f.ItemKind = domain::kItemAssistant;
  f.Role = "assistant";
  f.ContentBlocks = {domain::ContentBlock{"text", "hello", "", "", "", "", ""}};
  return f;
}

std::vector<RawObservation> Raws(int n, uint64_t first = 1) {
  std::vector<RawObservation> out;
  for (int i = 0; i < n; ++i) out.push_back(RawObservation{first + i, {}, kAt});
  return out;
}

struct Fixture {
  FakeRepository repo;
  FakeDecoder decoder;
  base::FakeClock clock{base::Time::UnixNano(1760011200123456789)};  // 12:00:00.123456789 UTC
  Engine engine = *New(&repo, &decoder, kManifest, &clock);
};

TEST(Engine, NewRefusesMissingDependencies) {
  FakeRepository repo;
  FakeDecoder decoder;
  for (auto [r, d, m] : {std::tuple<Repository*, Decoder*, Manifest>{nullptr, &decoder, kManifest},
                         {&repo, nullptr, kManifest},
                         {&repo, &decoder, Manifest{"claude", 1, 1, 0}},
                         {&repo, &decoder, Manifest{std::string(129, 'n'), 1, 1, 1}}}) {
    auto e = New(r, d, m);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Message(), "invalid projector dependencies");
  }
  EXPECT_TRUE(New(&repo, &decoder, Manifest{std::string(128, 'n'), 1, 1, 1}).ok());
  EXPECT_EQ(Manifest{}.Validate().Message(), "invalid projector manifest");
}

TEST(Engine, LimitsOutsideTheRangeCallNothing) {
  for (int limit : {0, 1001, -1}) {
    Fixture f;
    RunResult r = f.engine.RunOnce(kCtx, limit);
    EXPECT_EQ(r.err.Message(), "invalid projector run");
    EXPECT_EQ(r.count, 0);
    EXPECT_TRUE(f.repo.calls.empty());
  }
  for (int limit : {1, 1000}) {
    Fixture f;
    f.repo.raws = Raws(2);
    RunResult r = f.engine.RunOnce(kCtx, limit);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.count, std::min(limit, 2));
  }
}

TEST(Engine, OnePassUsesOneMillisecondPassTime) {
  Fixture f;
  f.repo.expired = 3;
  f.repo.raws = Raws(2);
  f.decoder.answers[2] = [](const RawObservation&) -> base::Result<Decoder::Decoded> {
    return Decoder::Decoded{std::string(kDispositionNormalized), {SeenFact(), StateFact(), ItemFact()}};
  };
  RunResult r = f.engine.RunOnce(kCtx, 10);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(f.repo.calls, (std::vector<std::string>{"ensure", "expire 10", "frontier", "raw 0 10",
                                                    "apply 1 raw_only 0", "apply 2 normalized 3"}));
  for (const base::Time& t : f.repo.pass_times) {
    EXPECT_EQ(t.FormatRFC3339Nano(), "2025-10-09T12:00:00.123Z");
  }
  // An empty ledger returns the expiry count alone.
  r = f.engine.RunOnce(kCtx, 10);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 3);
  f.repo.expired = 0;
  EXPECT_EQ(f.engine.RunOnce(kCtx, 10).count, 0);
}

TEST(Engine, DecoderAnswersThatFailThePass) {
  using Answer = std::function<base::Result<Decoder::Decoded>(const RawObservation&)>;
  Fact bad = SeenFact();
  bad.Title = std::string("a\0b", 3);
  const struct {
    const char* name;
    Answer answer;
    int count;
    std::string want;
  } cases[] = {
      {"quarantined alone", [](auto&) { return Decoder::Decoded{"quarantined", {}}; }, 2 + 5, ""},
      {"quarantined with a fact", [](auto&) { return Decoder::Decoded{"quarantined", {SeenFact()}}; }, 2 + 2,
       "non-normalized disposition returned facts"},
      {"quarantined with an invalid fact", [bad](auto&) { return Decoder::Decoded{"quarantined", {bad}}; }, 2 + 2,
       "decoder returned invalid fact: invalid projector fact display text"},
      {"decoder error",
       [](const RawObservation& raw) -> base::Result<Decoder::Decoded> {
         return base::Errorf("bad line at %d", raw.IngestSequence);
       },
       2 + 2, "decode raw observation 13: bad line at 13"},
      {"unknown disposition", [](auto&) { return Decoder::Decoded{"skipped", {}}; }, 2 + 2,
       "decoder returned invalid disposition"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.repo.expired = 2;
    f.repo.raws = Raws(5, 11);
    f.decoder.answers[13] = c.answer;
    RunResult r = f.engine.RunOnce(kCtx, 1000);
    EXPECT_EQ(r.count, c.count) << c.name;
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want) << c.name;
  }
}

TEST(FactValidate, Table) {
  using Mutate = std::function<void(Fact&)>;
  const struct {
    const char* name;
    Fact (*make)();
    Mutate mutate;
    std::string want;  // empty: valid
  } cases[] = {
      {"seen", SeenFact, [](Fact&) {}, ""},
      {"state", StateFact, [](Fact&) {}, ""},
      {"item", ItemFact, [](Fact&) {}, ""},
      {"bad session id", SeenFact, [](Fact& f) { f.AgentSessionID = "a\nb"; }, "invalid projector fact"},
      {"sub-millisecond", SeenFact, [](Fact& f) { f.ObservedAt = kAt.Add(base::Nanosecond); },
       "invalid projector fact"},
      {"local zone", SeenFact, [](Fact& f) { f.ObservedAt = kAt.Local(); }, "invalid projector fact"},
      {"seen with a scope", SeenFact, [](Fact& f) { f.EvidenceScope = "x"; }, "invalid session seen fact"},
      {"seen with a message source", SeenFact, [](Fact& f) { f.MessageSource = "meta"; },
       "provenance only valid on transcript item facts"},
      {"state valid until its time", StateFact, [](Fact& f) { f.ValidUntil = f.ObservedAt; },
       "invalid session state fact"},
      {"state wait reason", StateFact, [](Fact& f) { f.WaitReasons = std::vector<std::string>{"bored"}; },
       "invalid session state fact"},
      {"state class", StateFact, [](Fact& f) { f.EvidenceClass = "unknown"; }, "invalid session state fact"},
      {"item wait reason", ItemFact, [](Fact& f) { f.WaitReasons = std::vector<std::string>{"bored"}; },
       "invalid wait reason"},
      {"item without blocks", ItemFact, [](Fact& f) { f.ContentBlocks.clear(); }, "invalid transcript item fact"},
      {"item 1024 blocks", ItemFact, [](Fact& f) { f.ContentBlocks.resize(1024, f.ContentBlocks[0]); }, ""},
      {"item 1025 blocks", ItemFact, [](Fact& f) { f.ContentBlocks.resize(1025, f.ContentBlocks[0]); },
       "invalid transcript item fact"},
      {"item role", ItemFact, [](Fact& f) { f.Role = "robot"; }, "invalid transcript item fact"},
      {"item provenance control", ItemFact, [](Fact& f) { f.OriginKind = "a\tb"; }, "invalid transcript item fact"},
      {"item equivalent claim", ItemFact, [](Fact& f) { f.EquivalentClaims = {{"", "x"}}; },
       "invalid equivalent item claim"},
      {"empty block", ItemFact, [](Fact& f) { f.ContentBlocks[0].Text.clear(); }, "invalid transcript content block"},
      {"tool call failed", ItemFact,
       [](Fact& f) { f.ContentBlocks[0] = {"tool_call", "", "Bash", "", "", "failed", ""}; },
       "invalid transcript content block"},
      {"tool result rejected by classifier", ItemFact,
       [](Fact& f) { f.ContentBlocks[0] = {"tool_result", "no", "", "", "", "rejected", "classifier"}; }, ""},
      {"tool result rejected by someone else", ItemFact,
       [](Fact& f) { f.ContentBlocks[0] = {"tool_result", "no", "", "", "", "rejected", "boss"}; },
       "invalid transcript content block"},
      {"rejection without status", ItemFact, [](Fact& f) { f.ContentBlocks[0].RejectionSource = "user"; },
       "invalid transcript content block"},
      {"title 1024", SeenFact, [](Fact& f) { f.Title = std::string(1024, 't'); }, ""},
      {"title 1025", SeenFact, [](Fact& f) { f.Title = std::string(1025, 't'); },
       "invalid projector fact display text"},
      {"title with NUL", ItemFact, [](Fact& f) { f.Title = std::string("a\0b", 3); },
       "invalid projector fact display text"},
      {"title with tab", ItemFact, [](Fact& f) { f.Title = "a\tb"; }, ""},
      {"type", SeenFact, [](Fact& f) { f.Type = "other"; }, "invalid fact type"},
  };
  for (const auto& c : cases) {
    Fact f = c.make();
    c.mutate(f);
    base::Error e = f.Validate();
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace dravik2::projector
