#include "server/internal/deviceauth/push.h"

#include <mutex>
#include <ostream>

#include "base/encoding/encoding.h"
#include "base/text/text.h"
#include "server/internal/config/config.h"

namespace corvanta::deviceauth {

namespace {

constexpr size_t kMaxTokenBytes = 4096;
constexpr size_t kMaxAPNsTokenBytes = 256;
constexpr size_t kMaxTopicBytes = 155;

// The process's default topic. Never destroyed: any thread may read it until
// the process ends.
struct TopicSetting {
  std::mutex mu;
  std::string topic{config::kDefaultAPNsTopic};
};

TopicSetting& Topic() {
  static TopicSetting* setting = new TopicSetting();
  return *setting;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PushToken&) { return out << PushToken::kRedacted; }

bool operator==(const PushRegistration& a, const PushRegistration& b) {
  return a.Platform == b.Platform && a.Token == b.Token && a.UpdatedAt.Equal(b.UpdatedAt) &&
         a.UpdatedAt.zone() == b.UpdatedAt.zone() && a.UpdatedAt.OffsetSeconds() == b.UpdatedAt.OffsetSeconds() &&
         a.APNsEnvironment == b.APNsEnvironment && a.APNsTopic == b.APNsTopic && a.Language == b.Language;
}

bool ValidPushTarget(std::string_view platform, std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes || !base::text::ValidUTF8(token)) return false;
  if (platform == kPushPlatformFCM) {
    for (size_t i = 0; i < token.size();) {
      const base::text::Decoded d = base::text::DecodeRune(token.substr(i));
      if (base::text::IsSpace(d.rune) || base::text::IsControl(d.rune)) return false;
      i += d.size;
    }
    return true;
  }
  if (platform == kPushPlatformAPNs) {
    base::Result<std::string> raw = base::encoding::HexDecode(token);
    return raw && !raw->empty() && raw->size() <= kMaxAPNsTokenBytes && base::text::ToLower(token) == token;
  }
  return false;
}

bool ValidAPNsTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return false;
  for (char c : topic) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace detail {

bool validAPNsEnvironment(std::string_view environment) {
  return environment == kAPNsSandbox || environment == kAPNsProduction;
}

bool validNotificationLanguage(std::string_view language) {
  static constexpr std::string_view kSupported[] = {"de", "en", "es", "fr", "ja", "pt-BR", "zh-Hans", "zh-Hant"};
  if (language.empty()) return true;
  for (std::string_view s : kSupported) {
    if (s == language) return true;
  }
  return false;
}

}  // namespace detail

bool PushRegistration::Valid() const {
  // The zone must be UTC itself: the same instant with a numeric offset is
  // refused, so that every stored time reads back unchanged.
  if (UpdatedAt.IsZero() || UpdatedAt.zone() != base::Time::Zone::kUTC) return false;
  if (!ValidPushTarget(Platform, Token.Reveal()) || !detail::validNotificationLanguage(Language)) return false;
  if (Platform != kPushPlatformAPNs) return APNsEnvironment.empty() && APNsTopic.empty();
  return detail::validAPNsEnvironment(APNsEnvironment) && ValidAPNsTopic(APNsTopic);
}

bool NotificationPreferences::Valid() const { return SchemaVersion == kNotificationPreferencesSchema; }

PushRouteResult PushRoute(std::string_view platform, std::string_view environment, std::string_view topic) {
  if (platform != kPushPlatformAPNs) return {"", "", environment.empty() && topic.empty()};
  PushRouteResult r{std::string(environment.empty() ? kAPNsProduction : environment),
                    topic.empty() ? DefaultAPNsTopic() : std::string(topic), false};
  r.ok = detail::validAPNsEnvironment(r.Environment) && ValidAPNsTopic(r.Topic);
  return r;
}

std::string PushLanguage(std::string_view language) {
  if (language.empty() || !detail::validNotificationLanguage(language)) return "";
  return std::string(language);
}

std::string DefaultAPNsTopic() {
  TopicSetting& s = Topic();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.topic;
}

base::Error SetDefaultAPNsTopic(std::string_view topic) {
  if (!ValidAPNsTopic(topic)) return base::Errorf("deviceauth: invalid default APNs topic %q", topic);
  TopicSetting& s = Topic();
  std::lock_guard<std::mutex> lock(s.mu);
  s.topic = topic;
  return {};
}

}  // namespace corvanta::deviceauth
