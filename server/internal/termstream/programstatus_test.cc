#include "server/internal/termstream/programstatus.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanta::termstream {
namespace {

// The escaping tmux applies to %output payloads.
std::string tmuxEscape(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\x1b') {
      out += "\\033";
    } else if (c == '\x07') {
      out += "\\007";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// Runs raw output through a scanner as one escaped line, and through
// another one byte at a time; both must agree.
std::vector<ProgramStatusEvent> scan(const std::string& raw) {
  ProgramStatusScanner whole;
  std::vector<ProgramStatusEvent> got = ScanEscapedProgramStatus(tmuxEscape(raw), &whole);
  EXPECT_TRUE(whole.Idle());
  ProgramStatusScanner bytewise;
  std::vector<ProgramStatusEvent> byte_events;
  for (char c : raw) {
    for (auto& e : ScanEscapedProgramStatus(tmuxEscape(std::string(1, c)), &bytewise)) byte_events.push_back(e);
  }
  EXPECT_EQ(byte_events, got) << raw;
  return got;
}

std::optional<ProgramStatusEvent> scanOne(const std::string& payload) {
  std::vector<ProgramStatusEvent> events = scan("\x1b]" + payload + "\x07");
  EXPECT_LE(events.size(), 1u);
  if (events.empty()) return std::nullopt;
  return events.front();
}

std::string b64(std::string_view s) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[v >> k & 63];
  }
  if (s.size() - i == 1) {
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out += std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63]} + "==";
  } else if (s.size() - i == 2) {
    const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
    out += std::string{kAlphabet[v >> 18 & 63], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63]} + "=";
  }
  return out;
}

ProgramStatusEvent report(std::string id, std::string state, std::string app = "", std::string kind = "") {
  return ProgramStatusEvent{{std::move(id), std::move(state), std::move(app), std::move(kind)}, false};
}

TEST(ProgramStatusScanner, ParsesReports) {
  const std::string nine_segments = "a/b/c/d/e/f/g/h/i";
  const struct {
    std::string payload;
    std::optional<ProgramStatusEvent> want;
  } cases[] = {
      {"7501;state=working:app=claude", report("", "working", "claude")},
      {"7501;state=blocked:kind=question", report("", "blocked", "", "question")},
      {"7501;state=working:kind=question", report("", "working")},
      {"7501;state=blocked:kind=other", report("", "blocked")},
      {"7501;state=done:state=error", report("", "error")},
      {"7501;state=clear:id=a/b", report("a/b", "clear")},
      {"7501;state=busy", std::nullopt},
      {"7501;app=x", std::nullopt},
      {"7501;?", std::nullopt},
      {"7501;state=idle:abcdefghijklmnopq=1", std::nullopt},  // 17-byte key
      {"7501;state=idle:Upper=1:nofield:=x", report("", "idle")},
      {"7501;state=idle:app=has;semi", report("", "idle")},  // that value is ignored
      {"7501;state=idle:id=", std::nullopt},
      {"7501;state=idle:id=" + nine_segments, std::nullopt},
      {"7501;state=idle:id=a/b/c/d/e/f/g/h", report("a/b/c/d/e/f/g/h", "idle")},
      {"7501;state=idle:id=" + std::string(33, 's'), std::nullopt},
      {"7501;state=idle:id=a//b", std::nullopt},
      {"7501;state=idle:app=" + std::string(33, 'a'), std::nullopt},
      {"7501;state=idle:app=" + std::string(32, 'a'), report("", "idle", std::string(32, 'a'))},
      {"7501;state=done:msg=" + b64("all done") + ":title=" + b64("T"), report("", "done")},
      {"7501;state=done:msg=" + b64("line\nbreak"), std::nullopt},
      {"7501;state=done:msg=" + b64("next\xc2\x85line"), std::nullopt},
      {"7501;state=done:msg=" + b64("bad\xff"), std::nullopt},
      {"7501;state=done:msg=abc", std::nullopt},  // not padded
      {"7501;state=done:title=" + std::string(257, 'A'), std::nullopt},
      {"7501;state=done:msg=" + b64(std::string(2049, 'x')), std::nullopt},
      {"7501;state=done:msg=" + b64(std::string(2048, 'x')), report("", "done")},
      {"7501;state=done:title=" + b64(std::string(192, 'x')), report("", "done")},
      {"133;A", ProgramStatusEvent{{}, true}},
      {"133;A;cl=m", ProgramStatusEvent{{}, true}},
      {"133;AB", std::nullopt},
      {"133;B", std::nullopt},
      {"9;hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scanOne(c.payload), c.want) << c.payload;

  // ST as the terminator, and several events on one line.
  EXPECT_EQ(scan("\x1b]7501;state=working:app=claude\x1b\\x\x1b]133;A\x07"),
            (std::vector<ProgramStatusEvent>{report("", "working", "claude"), ProgramStatusEvent{{}, true}}));
  EXPECT_TRUE(ScanEscapedProgramStatus("\\033]133;A\\007", nullptr).empty());
}

TEST(ProgramStatusScanner, PayloadLimitIs4092Bytes) {
  const std::string head = "7501;state=idle:pad=";
  for (size_t size : {size_t{4092}, size_t{4093}}) {
    const std::string payload = head + std::string(size - head.size(), 'p');
    EXPECT_EQ(scan("\x1b]" + payload + "\x07\x1b]133;A\x07").size(), size == 4092 ? 2u : 1u) << size;
  }
}

TEST(NewProgramStatusReport, ValidatesFields) {
  EXPECT_EQ(NewProgramStatusReport("a/b", "blocked", "hc", "auth"),
            (ProgramStatusReport{"a/b", "blocked", "hc", "auth"}));
  EXPECT_EQ(NewProgramStatusReport("", "done", "", "auth"), (ProgramStatusReport{"", "done", "", ""}));
  EXPECT_EQ(NewProgramStatusReport("", "blocked", "", "other"), (ProgramStatusReport{"", "blocked", "", ""}));
  EXPECT_FALSE(NewProgramStatusReport("", "clear", "", ""));
  EXPECT_FALSE(NewProgramStatusReport("", "busy", "", ""));
  EXPECT_FALSE(NewProgramStatusReport("a/", "idle", "", ""));
  EXPECT_FALSE(NewProgramStatusReport("", "idle", std::string(33, 'a'), ""));
}

base::Time at(int64_t sec) { return base::Time::Unix(sec); }

ProgramStatusReport r(std::string id, std::string state, std::string app = "", std::string kind = "") {
  return {std::move(id), std::move(state), std::move(app), std::move(kind)};
}

TEST(ProgramStatusRecords, EvictsTheLeastRecentlyUpdatedAt256) {
  ProgramStatusRecords recs;
  for (int i = 0; i < 256; ++i) recs.Apply(r("id" + std::to_string(i), "working"), at(i));
  recs.Apply(r("id0", "done"), at(300));  // id0 is now the newest; id1 the oldest
  EXPECT_EQ(recs.Len(), 256u);
  recs.Apply(r("new", "idle"), at(301));
  EXPECT_EQ(recs.Len(), 256u);
  EXPECT_EQ(recs.Seq(), 258u);
  // id1 went: clearing it changes nothing, while id0 and id2 are still there.
  recs.Apply(r("id1", "clear"), at(302));
  EXPECT_EQ(recs.Len(), 256u);
  recs.Apply(r("id0", "clear"), at(302));
  recs.Apply(r("id2", "clear"), at(302));
  EXPECT_EQ(recs.Len(), 254u);
}

TEST(ProgramStatusRecords, ClearRemovesTheSubtree) {
  ProgramStatusRecords recs;
  for (const char* id : {"a", "a/b", "a/b/c", "ab", "b"}) recs.Apply(r(id, "working"), at(1));
  recs.Apply(r("a", "clear"), at(2));
  EXPECT_EQ(recs.Len(), 2u);  // ab and b
  EXPECT_EQ(recs.Summary(0), (ProgramStatusSummary{true, false, "working", ""}));
  recs.Apply(r("", "clear"), at(3));
  EXPECT_EQ(recs.Len(), 0u);
  EXPECT_EQ(recs.Seq(), 5u);
  EXPECT_EQ(recs.Aggregate(), "");
}

TEST(ProgramStatusRecords, SummaryChoosesAndAttributes) {
  using Reports = std::vector<ProgramStatusReport>;
  const struct {
    const char* name;
    Reports reports;
    uint64_t threshold;
    ProgramStatusSummary want;
  } cases[] = {
      {"whole terminal wins", {r("", "working"), r("x", "blocked", "", "permission")}, 0,
       {true, false, "working", ""}},
      {"equal priority: first id", {r("b", "blocked", "", "auth"), r("a", "blocked", "", "question")}, 0,
       {true, false, "blocked", "question"}},
      {"highest priority", {r("a", "idle"), r("b", "blocked", "", "auth")}, 0, {true, false, "blocked", "auth"}},
      {"app inherited from the whole terminal", {r("", "idle", "claude"), r("x", "working")}, 0,
       {true, false, "idle", ""}},
      {"two apps", {r("", "idle", "claude"), r("x", "working", "codex")}, 0, {true, true, "idle", ""}},
      {"app inherited from a parent", {r("p", "done", "claude"), r("p/c", "error")}, 0,
       {true, false, "error", ""}},
      {"one app and one without", {r("a", "done", "claude"), r("b", "done")}, 0, {true, true, "done", ""}},
      {"old records ignored", {r("", "idle", "claude"), r("x", "working", "codex")}, 1,
       {true, false, "working", ""}},
      {"ancestor below threshold not inherited", {r("", "idle", "claude"), r("x", "working"), r("y", "done", "c")},
       1, {true, true, "done", ""}},
      {"nothing after threshold", {r("a", "done")}, 1, {}},
  };
  for (const auto& c : cases) {
    ProgramStatusRecords recs;
    for (const auto& rep : c.reports) recs.Apply(rep, at(1));
    EXPECT_EQ(recs.Summary(c.threshold), c.want) << c.name;
  }
}

TEST(ProgramStatusRecords, AggregateDropTransientAndSeqReportedBefore) {
  ProgramStatusRecords recs;
  recs.Apply(r("a", "idle"), at(10));
  recs.Apply(r("b", "working"), at(20));
  recs.Apply(r("c", "blocked"), at(30));
  recs.Apply(r("d", "done"), at(40));
  EXPECT_EQ(recs.Aggregate(), "blocked");
  EXPECT_EQ(recs.SeqReportedBefore(at(5)), 0u);
  EXPECT_EQ(recs.SeqReportedBefore(at(30)), 3u);
  EXPECT_EQ(recs.SeqReportedBefore(at(35)), 3u);
  recs.DropTransient();
  EXPECT_EQ(recs.Len(), 2u);
  EXPECT_EQ(recs.Aggregate(), "done");
  EXPECT_EQ(recs.SeqReportedBefore(at(35)), 1u);
  EXPECT_EQ(MostUrgentProgramStatus("error", "done"), "error");
  EXPECT_EQ(MostUrgentProgramStatus("", "idle"), "idle");
}

TEST(ProgramStatusRecords, ReplaceKeepsUnchangedRecordsWhenAsked) {
  const auto keep_all = [](std::string_view) { return true; };
  const auto keep_none = [](std::string_view) { return false; };
  ProgramStatusRecords recs;
  recs.Apply(r("a", "working", "hc"), at(1));
  recs.Apply(r("b", "idle"), at(1));
  recs.Apply(r("gone", "idle"), at(1));

  recs.Replace({r("a", "working", "hc"), r("b", "done"), r("z", "clear")}, keep_all, at(5));
  EXPECT_EQ(recs.Len(), 2u);
  EXPECT_EQ(recs.Seq(), 4u);                    // only b was written again
  EXPECT_EQ(recs.SeqReportedBefore(at(1)), 1u);  // a kept its sequence and time
  EXPECT_EQ(recs.Summary(1), (ProgramStatusSummary{true, false, "done", ""}));

  recs.Replace({r("a", "working", "hc")}, keep_none, at(6));
  EXPECT_EQ(recs.Len(), 1u);
  EXPECT_EQ(recs.Seq(), 5u);
  EXPECT_EQ(recs.SeqReportedBefore(at(5)), 0u);
  EXPECT_EQ(recs.SeqReportedBefore(at(6)), 5u);
}

}  // namespace
}  // namespace corvanta::termstream
