#include "server/internal/promptsubmit/promptsubmit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvanta::promptsubmit {
namespace {

TEST(Checks, TerminalTextAndAgentPrompt) {
  const struct {
    const char* name;
    std::string text;
    Reason terminal;
    Reason agent;
  } cases[] = {
      {"empty", "", ReasonEmpty, ReasonEmpty},
      {"32,768 spaces", std::string(32768, ' '), ReasonEmpty, ReasonEmpty},
      {"32,769 spaces", std::string(32769, ' '), ReasonTooLarge, ReasonTooLarge},
      {"32,768 letters", std::string(32768, 'a'), "", ""},
      {"32,769 bytes of multi-byte text", std::string(32768, 'a') + "\xc3\xa9", ReasonTooLarge, ReasonTooLarge},
      {"unicode white space", "\t\n\xc2\xa0\xe3\x80\x80", ReasonEmpty, ReasonEmpty},
      {"word and ESC", "hello\x1b", "", ReasonControlCharacter},
      {"word, tab, CR, LF", "hello\t\r\n", "", ""},
      {"invalid byte", "hel\xfflo", "", ReasonControlCharacter},
      {"lone invalid byte is not blank", "\xff", "", ReasonControlCharacter},
      {"next line U+0085", "a\xc2\x85" "b", "", ReasonControlCharacter},
      {"DEL", "a\x7f", "", ReasonControlCharacter},
      {"NUL", std::string("a\0b", 3), "", ReasonControlCharacter},
      {"beyond Latin-1", "a\xe2\x80\x8e" "b", "", ""},  // U+200E is a format character, not C0/C1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTerminalText(c.text), c.terminal) << c.name;
    EXPECT_EQ(CheckAgentPrompt(c.text), c.agent) << c.name;
  }
}

class FakeProviders : public AgentProviders {
 public:
  std::map<std::string, std::optional<ControlDeclaration>, std::less<>> kinds;

  std::optional<ControlDeclaration> ProviderControls(std::string_view kind) const override {
    auto it = kinds.find(kind);
    return it == kinds.end() ? std::nullopt : it->second;
  }
};

TEST(AgentPromptText, BracketsWhenTheAgentAsks) {
  FakeProviders providers;
  providers.kinds["pastes"] = ControlDeclaration{true};
  providers.kinds["types"] = ControlDeclaration{false};
  providers.kinds["no-controls"] = std::nullopt;

  EXPECT_EQ(AgentPromptText(providers, "pastes", "fix it\n"), "\x1b[200~fix it\n\x1b[201~");
  EXPECT_EQ(AgentPromptText(providers, "types", "fix it"), "fix it");
  EXPECT_EQ(AgentPromptText(providers, "no-controls", "fix it"), "fix it");
  EXPECT_EQ(AgentPromptText(providers, "unknown", "fix it"), "fix it");
  EXPECT_EQ(Encode("", true), "\x1b[200~\x1b[201~");
  EXPECT_EQ(Encode("a\x1b[201~b", false), "a\x1b[201~b");
}

TEST(AgentPromptText, UsesTheInstalledProviders) {
  EXPECT_FALSE(AgentBracketed("pastes"));  // the default knows no agents
  auto providers = std::make_shared<FakeProviders>();
  providers->kinds["pastes"] = ControlDeclaration{true};
  SetAgentProviders(providers);
  EXPECT_TRUE(AgentBracketed("pastes"));
  EXPECT_EQ(AgentPromptText("pastes", "x"), "\x1b[200~x\x1b[201~");
  SetAgentProviders(nullptr);
  EXPECT_FALSE(AgentBracketed("pastes"));
}

}  // namespace
}  // namespace corvanta::promptsubmit
