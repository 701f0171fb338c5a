#include "dravik2/api/v1/transcript.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dravik2/api/v1/time_for_test.h"
#include "dravik2/internal/identity/identity.h"

namespace dravik2::api::v1 {
namespace {

TranscriptItem Item(std::string id, const char* at = "2024-01-02T03:04:05.123Z") {
  TranscriptItem item;
  item.ItemID = std::move(id);
  item.Kind = "assistant";
  item.Role = "assistant";
  item.ContentBlocks = std::vector<TranscriptContentBlock>{{"text", "hello", "", "", "", "", "", std::nullopt}};
  item.Revision = 1;
  item.PresentationAt = At(at);
  item.SourceKinds = std::vector<std::string>{"hook", "jsonl"};
  return item;
}

ToolPresentation Presentation(std::string category) {
  ToolPresentation p;
  p.Category = std::move(category);
  p.Files = std::vector<ToolFileChange>{};
  p.Questions = std::vector<ToolQuestion>{};
  return p;
}

TranscriptPage Page(uint64_t generation, uint64_t sequence, std::string version) {
  return {"dv2.transcript-page.v1", generation, sequence, std::move(version), std::vector<TranscriptItem>{}, ""};
}

TEST(TranscriptPage, ValidateTable) {
  struct Case {
    const char* name;
    TranscriptPage page;
    std::function<void(TranscriptPage&)> change;
    std::string err;
  };
  auto none = [](TranscriptPage&) {};
  const Case cases[] = {
      {"empty page", Page(0, 0, "none"), none, ""},
      {"null items", Page(0, 0, "none"), [](TranscriptPage& p) { p.Items.reset(); }, "invalid transcript page"},
      {"version", Page(3, 41, "g3:40"), none, "invalid transcript projection version"},
      {"matching version", Page(3, 41, "g3:41"), [](TranscriptPage& p) { p.Items->push_back(Item("a")); }, ""},
      {"sequence 0", Page(3, 0, "none"), none, "invalid empty transcript page"},
      {"empty with cursor", Page(0, 0, "none"), [](TranscriptPage& p) { p.NextCursor = "c"; },
       "invalid empty transcript page"},
      {"501 items", Page(3, 41, "g3:41"),
       [](TranscriptPage& p) {
         for (int i = 0; i < 501; ++i) p.Items->push_back(Item("i" + std::to_string(i)));
       },
       "invalid transcript page"},
      {"long cursor", Page(3, 41, "g3:41"), [](TranscriptPage& p) { p.NextCursor = std::string(8193, 'c'); },
       "invalid transcript page"},
      {"first bad item", Page(3, 41, "g3:41"),
       [](TranscriptPage& p) {
         p.Items->push_back(Item("a"));
         p.Items->push_back(Item("b"));
         p.Items->push_back(Item("c"));
         (*p.Items)[1].Revision = 0;
         (*(*p.Items)[2].ContentBlocks)[0].Type = "image";
       },
       "invalid transcript item"},
  };
  for (const Case& c : cases) {
    TranscriptPage page = c.page;
    c.change(page);
    EXPECT_EQ(page.Validate().Message(), c.err) << c.name;
  }
}

TEST(TranscriptItem, ValidateTable) {
  struct Case {
    const char* name;
    std::function<void(TranscriptItem&)> change;
    std::string err;
  };
  auto block = [](TranscriptItem& i) -> TranscriptContentBlock& { return (*i.ContentBlocks)[0]; };
  const std::string outcome = "invalid transcript content block tool outcome";
  const Case cases[] = {
      {"no blocks", [](TranscriptItem& i) { i.ContentBlocks->clear(); }, "invalid transcript item"},
      {"1025 blocks", [](TranscriptItem& i) { i.ContentBlocks->resize(1025, (*i.ContentBlocks)[0]); },
       "invalid transcript item"},
      {"kinds descending",
       [](TranscriptItem& i) {
         *i.SourceKinds = {"jsonl", "hook"};
       },
       "invalid transcript item"},
      {"kinds repeated",
       [](TranscriptItem& i) {
         *i.SourceKinds = {"hook", "hook"};
       },
       "invalid transcript item"},
      {"kind 65 bytes", [](TranscriptItem& i) { *i.SourceKinds = {std::string(65, 'k')}; },
       "invalid transcript source kind"},
      {"item id control", [](TranscriptItem& i) { i.ItemID = "a\tb"; }, "invalid transcript item"},
      {"message source", [](TranscriptItem& i) { i.MessageSource = "robot"; }, "invalid transcript item"},
      {"first bad block",
       [&](TranscriptItem& i) {
         i.ContentBlocks->push_back({"image", "x", "", "", "", "", "", std::nullopt});
         i.ContentBlocks->push_back({"text", "", "", "", "", "", "", std::nullopt});
       },
       "invalid transcript content block type"},
      {"text failed", [&](TranscriptItem& i) { block(i).ToolStatus = "failed"; }, outcome},
      {"result rejected by classifier",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result", block(i).ToolStatus = "rejected", block(i).RejectionSource = "classifier";
       },
       ""},
      {"result failed by classifier",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result", block(i).ToolStatus = "failed", block(i).RejectionSource = "classifier";
       },
       outcome},
      {"source without status", [&](TranscriptItem& i) { block(i).RejectionSource = "user"; }, outcome},
      {"unknown source",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result", block(i).ToolStatus = "rejected", block(i).RejectionSource = "admin";
       },
       outcome},
      {"four texts empty", [&](TranscriptItem& i) { block(i).Text = ""; }, "invalid transcript content block"},
      {"input only", [&](TranscriptItem& i) { block(i).Text = "", block(i).Input = "{}"; }, ""},
      {"text NUL", [&](TranscriptItem& i) { block(i).Text = std::string("a\0", 2); },
       "invalid transcript content block"},
      {"presentation on text", [&](TranscriptItem& i) { block(i).Presentation = Presentation("read"); },
       "transcript content block presentation on a non-tool block"},
      {"read count on read",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_call";
         block(i).Presentation = Presentation("read");
         block(i).Presentation->ReadLineCount = 20;
       },
       ""},
      {"read count on edit",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_call";
         block(i).Presentation = Presentation("edit");
         block(i).Presentation->ReadLineCount = 20;
       },
       "invalid tool presentation category fields"},
      {"question without status",
       [&](TranscriptItem& i) { block(i).Type = "tool_call", block(i).Presentation = Presentation("question"); },
       "invalid tool presentation category fields"},
      {"answered question",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_call";
         block(i).Presentation = Presentation("question");
         block(i).Presentation->QuestionStatus = "answered";
         block(i).Presentation->Questions->push_back({"Pick", "Which?", "A", "q1"});
       },
       ""},
      {"questions on command",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_call";
         block(i).Presentation = Presentation("command");
         block(i).Presentation->Questions->push_back({"Pick", "Which?", "A", "q1"});
       },
       "invalid tool presentation category fields"},
      {"empty diff",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result";
         block(i).Presentation = Presentation("edit");
         block(i).Presentation->Files->push_back({"a.cc", ""});
       },
       "invalid tool presentation file change"},
      {"null files",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result";
         block(i).Presentation = Presentation("edit");
         block(i).Presentation->Files.reset();
       },
       "invalid tool presentation"},
      {"big presentation",
       [&](TranscriptItem& i) {
         block(i).Type = "tool_result";
         block(i).Presentation = Presentation("edit");
         block(i).Presentation->Files->push_back({"a.cc", std::string(1048000, '+')});
         block(i).Presentation->Files->push_back({"b.cc", std::string(1000, '+')});
       },
       "tool presentation exceeds JSON byte limit"},
  };
  for (const Case& c : cases) {
    TranscriptItem item = Item("a");
    c.change(item);
    EXPECT_EQ(item.Validate().Message(), c.err) << c.name;
  }
}

TEST(TranscriptPage, ConstructionEncodingAndDecoding) {
  domain::TranscriptItem in;
  in.ItemID = "m1";
  in.Kind = "user";
  in.Role = "user";
  in.ContentBlocks = {{"text", "hi <there>", "", "", "", "", ""}};
  in.Revision = 2;
  in.PresentationAt = At("2024-01-02T03:04:05Z");
  in.SourceKinds = {"jsonl"};
  in.MessageSource = "human_typed";
  auto [page, err] = NewTranscriptPage(3, 41, "g3:41", {in}, "next");
  ASSERT_TRUE(err.ok()) << err.Message();
  const std::string text = *page.MarshalJSON();
  EXPECT_EQ(text,
            R"({"schema_version":"dv2.transcript-page.v1","projection_generation":3,"snapshot_change_seq":41,)"
            R"("message_projection_version":"g3:41","items":[{"item_id":"m1","kind":"user","role":"user",)"
            R"("content_blocks":[{"type":"text","text":"hi \u003cthere\u003e","tool_name":"","tool_call_id":""}],)"
            R"("revision":2,"provisional":false,"presentation_at":"2024-01-02T03:04:05Z","source_kinds":["jsonl"],)"
            R"("message_source":"human_typed"}],"next_cursor":"next"})");
  TranscriptPage back;
  ASSERT_TRUE(back.UnmarshalJSON(text).ok());
  EXPECT_EQ(*back.MarshalJSON(), text);

  auto [item, item_err] = NewTranscriptItem(in);
  EXPECT_TRUE(item_err.ok());
  EXPECT_FALSE((*item.ContentBlocks)[0].Presentation.has_value());

  // Unknown members are refused inside a nested presentation too.
  const std::string block =
      R"({"type":"tool_call","text":"","tool_name":"Read","tool_call_id":"t1","presentation":)"
      R"({"category":"read","display_name":"","target":"a","files":[],"questions":[],"question_status":"",)"
      R"("permission_request":false,"read_line_count":5)";
  TranscriptContentBlock b;
  ASSERT_TRUE(b.UnmarshalJSON(block + "}}").ok());
  EXPECT_EQ(b.Presentation->ReadLineCount, 5u);
  EXPECT_TRUE(b.Validate().ok());
  EXPECT_EQ(b.UnmarshalJSON(block + R"(,"color":"red"}})").Message(),
            "decode transcript content block: json: unknown field \"color\"");
  EXPECT_EQ(b.UnmarshalJSON(R"({"type":"text","text":"x","tool_name":""})").Message(),
            "decode transcript content block: missing required field \"tool_call_id\"");
  std::string missing = text;
  missing.erase(missing.find(R"("revision":2,)"), 13);
  EXPECT_EQ(back.UnmarshalJSON(missing).Message(),
            "decode transcript page: decode transcript item: missing required field \"revision\"");
}

TEST(TranscriptReadRequest, ValidateTable) {
  const TranscriptScrollAnchor anchor{"m1", 3};
  struct Case {
    TranscriptReadRequest r;
    std::string err;
  };
  const Case cases[] = {
      {{"latest", 100, "", "", std::nullopt}, ""},
      {{"latest", 0, "", "", std::nullopt}, "invalid transcript read limit"},
      {{"latest", 501, "", "", std::nullopt}, "invalid transcript read limit"},
      {{"sideways", 0, "", "", std::nullopt}, "invalid transcript read limit"},
      {{"latest", 10, "c", "", std::nullopt}, "latest transcript request cannot carry history state"},
      {{"latest", 10, "", "", anchor}, "latest transcript request cannot carry history state"},
      {{"older", 10, "c", "s", anchor}, ""},
      {{"older", 10, "c", "s", std::nullopt}, "older transcript request requires cursor, snapshot, and anchor"},
      {{"older", 10, "c\nd", "s", anchor}, "older transcript request requires cursor, snapshot, and anchor"},
      {{"older", 10, "c", "", anchor}, "older transcript request requires cursor, snapshot, and anchor"},
      {{"older", 10, "c", "s", TranscriptScrollAnchor{"m1", 0}}, "invalid transcript scroll anchor"},
      {{"sideways", 10, "", "", std::nullopt}, "invalid transcript read mode"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.r.Validate().Message(), c.err) << c.r.Mode << " " << c.r.Limit;
}

TranscriptReadPage ReadPage() {
  TranscriptReadPage p;
  p.SchemaVersion = "dv2.transcript-read-page.v1";
  p.SessionRef = *identity::EncodeSessionRef("claude:ab:abc");
  p.SnapshotToken = "snap";
  p.ChangeToken = 4;
  p.Coverage = {"complete", "", "rev"};
  p.Items = std::vector<TranscriptItem>{Item("a"), Item("b")};
  p.Anchor = TranscriptScrollAnchor{"b", 1};
  return p;
}

TEST(TranscriptReadPage, ValidateTable) {
  ASSERT_TRUE(ReadPage().Validate().ok()) << ReadPage().Validate().Message();
  struct Case {
    const char* name;
    std::function<void(TranscriptReadPage&)> change;
    std::string err;
  };
  auto unavailable = [](TranscriptReadPage& p) {
    p.Coverage = {"unavailable", "provider_unsupported", ""};
    p.SnapshotToken.clear();
    p.Items->clear();
    p.Anchor.reset();
  };
  const Case cases[] = {
      {"unavailable", unavailable, ""},
      {"unavailable with token", [&](TranscriptReadPage& p) { unavailable(p), p.SnapshotToken = "s"; },
       "unavailable transcript cannot carry source data"},
      {"null items", [](TranscriptReadPage& p) { p.Items.reset(); }, "invalid transcript read page"},
      {"change token", [](TranscriptReadPage& p) { p.ChangeToken = 0; }, "invalid transcript read page"},
      {"session ref", [](TranscriptReadPage& p) { p.SessionRef = "x"; }, "invalid transcript session reference"},
      {"coverage", [](TranscriptReadPage& p) { p.Coverage.DetailCode = "x"; },
       "complete source coverage cannot carry a detail code"},
      {"no token", [](TranscriptReadPage& p) { p.SnapshotToken.clear(); },
       "available transcript requires a snapshot token"},
      {"has older without cursor", [](TranscriptReadPage& p) { p.HasOlder = true; },
       "transcript history cursor mismatch"},
      {"cursor without has older", [](TranscriptReadPage& p) { p.OlderCursor = "c"; },
       "transcript history cursor mismatch"},
      {"history without anchor",
       [](TranscriptReadPage& p) { p.HasOlder = true, p.OlderCursor = "c", p.Anchor.reset(); },
       "transcript history requires a scroll anchor"},
      {"anchor revision", [](TranscriptReadPage& p) { p.Anchor->Revision = 0; }, "invalid transcript scroll anchor"},
      {"items without anchor", [](TranscriptReadPage& p) { p.Anchor.reset(); },
       "non-empty transcript requires a scroll anchor"},
      {"equal times descending ids", [](TranscriptReadPage& p) { std::swap((*p.Items)[0], (*p.Items)[1]); },
       "transcript items are not in stable ascending order"},
      {"earlier time later",
       [](TranscriptReadPage& p) { (*p.Items)[1].PresentationAt = At("2024-01-02T03:04:05.122Z"); },
       "transcript items are not in stable ascending order"},
      {"later time, smaller id",
       [](TranscriptReadPage& p) {
         (*p.Items)[0].ItemID = "z", (*p.Items)[1].PresentationAt = At("2024-01-02T03:04:06Z");
       },
       ""},
      {"duplicate id", [](TranscriptReadPage& p) { (*p.Items)[1].ItemID = "a"; }, "duplicate transcript item"},
      {"bad second item", [](TranscriptReadPage& p) { (*p.Items)[1].Kind = "note"; }, "invalid transcript item"},
  };
  for (const Case& c : cases) {
    TranscriptReadPage p = ReadPage();
    c.change(p);
    EXPECT_EQ(p.Validate().Message(), c.err) << c.name;
  }
}

TEST(TranscriptReadPage, AnchorAlwaysWrittenAndDecodingBounded) {
  TranscriptReadPage p = ReadPage();
  p.Coverage = {"unavailable", "provider_unsupported", ""};
  p.SnapshotToken.clear();
  p.Items->clear();
  p.Anchor.reset();
  const std::string text = *p.MarshalJSON();
  EXPECT_TRUE(text.ends_with(R"("items":[],"older_cursor":"","has_older":false,"anchor":null})")) << text;
  TranscriptReadPage back;
  ASSERT_TRUE(back.UnmarshalJSON(text).ok());

  std::string no_anchor = text;
  no_anchor.erase(no_anchor.find(R"(,"anchor":null)"), 14);
  EXPECT_EQ(back.UnmarshalJSON(no_anchor).Message(), "decode transcript read page: missing required field \"anchor\"");
  EXPECT_EQ(back.UnmarshalJSON(std::string(33554433, ' ')).Message(), "transcript read page exceeds JSON byte limit");
  // Validated after decoding, the error unwrapped.
  std::string with_token = text;
  with_token.replace(with_token.find(R"("snapshot_token":"")"), 19, R"("snapshot_token":"s")");
  EXPECT_EQ(back.UnmarshalJSON(with_token).Message(), "unavailable transcript cannot carry source data");

  TranscriptScrollAnchor a;
  EXPECT_EQ(a.UnmarshalJSON(R"({"item_id":"x","revision":0,"item_id":"y"})").Message(),
            "decode transcript scroll anchor: duplicate JSON object key \"item_id\"");
  EXPECT_TRUE(a.UnmarshalJSON(R"({"item_id":"x","revision":0})").ok());  // not validated
}

TEST(TranscriptResync, RulesAndBound) {
  const std::string ref = *identity::EncodeSessionRef("pi:o:s");
  TranscriptResync r{"dv2.transcript-resync.v1", ref, "source_replaced", "snap", 9};
  ASSERT_TRUE(r.Validate().ok());
  TranscriptResync back;
  ASSERT_TRUE(back.UnmarshalJSON(*r.MarshalJSON()).ok());
  r.Reason = "expired";
  EXPECT_EQ(r.Validate().Message(), "invalid transcript resync reason");
  EXPECT_EQ(back.UnmarshalJSON(*r.MarshalJSON()).Message(), "invalid transcript resync reason");
  r.Reason = "invalid_cursor";
  r.CurrentSnapshotToken.clear();
  EXPECT_EQ(r.Validate().Message(), "invalid transcript resync");
  EXPECT_EQ(back.UnmarshalJSON(std::string(16385, ' ')).Message(), "transcript resync exceeds JSON byte limit");
}

}  // namespace
}  // namespace dravik2::api::v1
