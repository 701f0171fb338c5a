#include "server/internal/ptyorch/palette.h"

#include <cmath>
#include <limits>

#include "gtest/gtest.h"
#include "server/internal/ptyorch/hub.h"

namespace corvanta::ptyorch::detail {
namespace {

PaletteArgument Arg(PaletteArgumentKind kind) {
  PaletteArgument a;
  a.Kind = kind;
  return a;
}
PaletteArgument Str(std::string s) {
  PaletteArgument a = Arg(PaletteArgumentKind::String);
  a.String = std::move(s);
  return a;
}
PaletteArgument Int(int64_t v) {
  PaletteArgument a = Arg(PaletteArgumentKind::Int);
  a.Int = v;
  return a;
}
PaletteArgument Flt(double v) {
  PaletteArgument a = Arg(PaletteArgumentKind::Float);
  a.Float = v;
  return a;
}
PaletteArgument Bool(bool v) {
  PaletteArgument a = Arg(PaletteArgumentKind::Bool);
  a.Bool = v;
  return a;
}

// A required parameter; `edit` adjusts the rest.
paletteParamDef Param(std::string name, std::string type,
                      const std::function<void(paletteParamDef&)>& edit = nullptr, bool required = true) {
  paletteParamDef d;
  d.Name = std::move(name);
  d.Type = std::move(type);
  d.Required = required;
  if (edit) edit(d);
  return d;
}

TEST(PaletteCommands, TableTextsAndLookup) {
  EXPECT_EQ(String(SessionCommand::SelectPane), "select_pane");
  EXPECT_EQ(String(SessionCommand::CreateSession), "create_session");
  EXPECT_EQ(String(SessionCommand::ClearHistory), "clear_history");
  EXPECT_EQ(String(static_cast<SessionCommand>(27)), "unknown");
  const paletteCommandSpec* split = lookupPaletteCommand("tmux.split-h");
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->cmd, SessionCommand::SplitPaneH);
  EXPECT_TRUE(split->requiresPane);
  const paletteCommandSpec* rename = lookupPaletteCommand("tmux.rename-window");
  ASSERT_NE(rename, nullptr);
  ASSERT_EQ(rename->params.size(), 1u);
  EXPECT_EQ(rename->params[0].Name, "name");
  EXPECT_EQ(lookupPaletteCommand("tmux.resize"), nullptr);
}

TEST(PaletteCommands, TableDefectsAreReported) {
  const paletteCommandExec exec = [](auto&&...) { return base::Error(); };
  using C = SessionCommand;
  struct Case {
    std::vector<commandRegistryEntry> entries;
    int count;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{C::SelectPane, "a", "", false, {}, nullptr}, {C::SelectPane, "b", "", false, {}, nullptr}}, 1,
       "commandRegistry: duplicate SessionCommand 0"},
      {{{C::SelectPane, "a", "p.x", false, {}, nullptr}}, 1, "commandRegistry: paletteID \"p.x\" requires non-nil exec"},
      {{{C::SelectPane, "a", "p.x", false, {}, exec}, {C::ZoomPane, "b", "p.x", false, {}, exec}}, 2,
       "commandRegistry: duplicate paletteID \"p.x\""},
      {{{C::SelectPane, "a", "p.x", false, {Param("n", "string", nullptr, false)}, exec}}, 1,
       "commandRegistry: command \"p.x\" param \"n\": required=false is not supported in v1"},
      {{{C::SelectPane, "a", "", false, {}, nullptr}}, 2, "commandRegistry: missing entry for SessionCommand 1"},
  };
  for (const Case& c : cases) {
    base::Error err = checkCommandRegistry(c.entries, c.count);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(PaletteCommands, ParameterDefinitionsAreChecked) {
  struct Case {
    std::vector<paletteParamDef> defs;
    std::string want;  // "" for valid
  };
  const auto def = [](std::string name, std::string type) { return Param(std::move(name), std::move(type)); };
  auto with = [](paletteParamDef d, auto&& f) {
    f(d);
    return d;
  };
  const std::vector<Case> cases = {
      {{def("a_1", "string"), def("B", "int")}, ""},
      {{def("", "string")}, "command \"c\" param \"\": empty name"},
      {{def("1a", "string")}, "command \"c\" param \"1a\": invalid name \"1a\""},
      {{def("a-b", "string")}, "command \"c\" param \"a-b\": invalid name \"a-b\""},
      {{def("a", "string"), def("a", "int")}, "command \"c\": duplicate param \"a\""},
      {{with(def("a", "int"), [](auto& d) { d.Options = {"x"}; })},
       "command \"c\" param \"a\": options only valid for string"},
      {{with(def("a", "float"), [](auto& d) { d.Min = 2, d.Max = 1; })}, "command \"c\" param \"a\": min > max"},
      {{with(def("a", "bool"), [](auto& d) { d.Max = 1; })}, "command \"c\" param \"a\": bool forbids options/min/max"},
      {{with(def("a", "string"), [](auto& d) { d.Min = 1; })},
       "command \"c\" param \"a\": min/max only valid for int/float"},
      {{with(def("a", "string"), [](auto& d) { d.Options = {"x", "y", "x"}; })},
       "command \"c\" param \"a\": duplicate option \"x\""},
      {{def("a", "text")}, "command \"c\" param \"a\": unsupported type \"text\""},
  };
  for (const Case& c : cases) {
    base::Error err = validatePaletteParamDefs("c", c.defs);
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

TEST(PaletteCommands, ArgumentsAreDecodedAgainstTheirDefinitions) {
  const paletteParamDef name = Param("name", "string");
  const paletteParamDef count = Param("n", "int", [](paletteParamDef& d) { d.Min = -1, d.Max = 5; });
  const paletteParamDef ratio = Param("r", "float");
  const paletteParamDef flag = Param("f", "bool");
  const paletteParamDef mode = Param("m", "string", [](paletteParamDef& d) { d.Options = {"a", "b"}; });
  struct Case {
    std::string label;
    std::vector<paletteParamDef> defs;
    std::map<std::string, PaletteArgument> args;
    std::string reason;  // "" for success
  };
  const double two63 = std::ldexp(1.0, 63);
  const std::vector<Case> cases = {
      {"no params, no args", {}, {}, ""},
      {"no params, any arg", {}, {{"x", Str("v")}}, "unexpected arguments"},
      {"missing", {name}, {}, "missing argument \"name\""},
      {"extra sorted", {name}, {{"name", Str("w")}, {"zz", Int(1)}, {"x", Int(1)}}, "unexpected arguments: x, zz"},
      {"null", {name}, {{"name", {}}}, "argument \"name\" is null"},
      {"int for string", {name}, {{"name", Int(2)}}, "argument \"name\" must be string"},
      {"option", {mode}, {{"m", Str("b")}}, ""},
      {"not an option", {mode}, {{"m", Str("c")}}, "argument \"m\" not in options"},
      {"whole float as int", {count}, {{"n", Flt(3.0)}}, ""},
      {"fraction as int", {count}, {{"n", Flt(3.5)}}, "argument \"n\" must be int"},
      {"2^63 as int", {Param("n", "int")}, {{"n", Flt(two63)}},
       "argument \"n\" out of int64 range"},
      {"-2^63 as int", {Param("n", "int")}, {{"n", Flt(-two63)}}, ""},
      {"bounds inclusive", {count}, {{"n", Int(5)}}, ""},
      {"below min", {count}, {{"n", Int(-2)}}, "argument \"n\" below min"},
      {"above max", {count}, {{"n", Int(6)}}, "argument \"n\" above max"},
      {"int as float", {ratio}, {{"r", Int(2)}}, ""},
      {"infinite float", {ratio}, {{"r", Flt(std::numeric_limits<double>::infinity())}},
       "argument \"r\" must be finite float"},
      {"bool", {flag}, {{"f", Bool(true)}}, ""},
      {"string as bool", {flag}, {{"f", Str("true")}}, "argument \"f\" must be bool"},
      {"list for string", {name}, {{"name", Arg(PaletteArgumentKind::ListOrObject)}},
       "argument \"name\" must be string"},
      {"object for int", {count}, {{"n", Arg(PaletteArgumentKind::ListOrObject)}}, "argument \"n\" must be int"},
  };
  for (const Case& c : cases) {
    base::Result<paletteValues> got = validatePaletteArguments(c.defs, c.args);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.ok()) << c.label << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_EQ(got.error().Message(), "invalid palette arguments: " + c.reason) << c.label;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidPaletteArguments)) << c.label;
  }
  base::Result<paletteValues> three = validatePaletteArguments({count}, {{"n", Flt(3.0)}});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(std::get<int64_t>(three->at("n")), 3);
}

TEST(PaletteCommands, RequestChecksComeBeforeTmux) {
  Hub hub;  // never configured: a request that got past the checks would need tmux
  SessionService svc(&hub);
  const base::Context ctx = base::Background();
  struct Case {
    std::string id, pane;
    std::map<std::string, PaletteArgument> args;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"  ", "%1", {}, ErrInvalidRequestBody},
      {"tmux.nope", "%1", {}, ErrUnknownPaletteCommand},
      {" tmux.split-h ", " ", {}, ErrPaneIDRequired},
      {"tmux.rename-window", "%1", {}, ErrInvalidPaletteArguments},
      {"tmux.next-window", "", {{"x", Int(1)}}, ErrInvalidPaletteArguments},
  };
  for (const Case& c : cases) {
    base::Error err = svc.CmdExecuteSessionCommand(ctx, "$1", c.id, c.pane, 0, c.args);
    EXPECT_TRUE(base::Is(err, c.want)) << c.id << ": " << (err ? err.Message() : "no error");
  }
  EXPECT_TRUE(base::Is(SessionService().CmdExecuteSessionCommand(ctx, "$1", "tmux.next-window", "", 0, {}),
                       ErrSessionServiceHubNil));
}

}  // namespace
}  // namespace corvanta::ptyorch::detail
