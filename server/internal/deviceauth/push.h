// Push registrations of paired devices and the server-wide notification
// preferences: the records, the rules that decide whether a registration is
// acceptable, and the defaults for Apple's push service.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/format/format.h"
#include "base/time/time.h"

namespace corvanta::deviceauth {

inline const base::Error& ErrInvalidNotificationSettings =
    base::Sentinel("deviceauth: invalid notification settings");

using PushPlatform = std::string;
inline constexpr std::string_view kPushPlatformAPNs = "apns";
inline constexpr std::string_view kPushPlatformFCM = "fcm";

using APNsEnvironment = std::string;
inline constexpr std::string_view kAPNsSandbox = "sandbox";
inline constexpr std::string_view kAPNsProduction = "production";

// "de", "en", "es", "fr", "ja", "pt-BR", "zh-Hans", "zh-Hant", or empty.
using NotificationLanguage = std::string;

inline constexpr std::string_view kNotificationPreferencesSchema = "corvanta.notification-preferences.v1";

// A device token of a push service. Its text forms never show the value:
// formatting (any verb), stream output and log arguments all read
// "<redacted>". Reveal() is for the store and the push request only.
class PushToken {
 public:
  static constexpr std::string_view kRedacted = "<redacted>";

  PushToken() = default;
  explicit PushToken(std::string value) : value_(std::move(value)) {}
  const std::string& Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // What formatting and logging see.
  operator base::Arg() const { return base::Arg(kRedacted); }  // NOLINT(google-explicit-constructor)
  friend std::ostream& operator<<(std::ostream& out, const PushToken& token);
  friend bool operator==(const PushToken&, const PushToken&) = default;

 private:
  std::string value_;
};

// Where a device's notifications go.
struct PushRegistration {
  PushPlatform Platform;
  PushToken Token;
  base::Time UpdatedAt;         // when the registration was made; UTC
  std::string APNsEnvironment;  // "sandbox" or "production"; empty for "fcm"
  std::string APNsTopic;        // the app's bundle identifier; empty for "fcm"
  NotificationLanguage Language;

  // The registration rule: a UTC time that is not zero, a token the platform
  // accepts, a supported language or none, and for "apns" a valid
  // environment and topic (for other platforms neither).
  bool Valid() const;
};

// A device's registration as listed.
struct DevicePushRegistration : PushRegistration {
  std::string DeviceID;
};

struct NotificationCategoryPreferences {
  bool ApprovalRequired = true;
  bool TaskComplete = true;
  bool Error = true;
  bool SessionEnded = true;
  friend bool operator==(const NotificationCategoryPreferences&, const NotificationCategoryPreferences&) = default;
};

struct NotificationFieldPreferences {
  bool AgentKind = false;
  bool Project = false;
  bool Summary = false;
  friend bool operator==(const NotificationFieldPreferences&, const NotificationFieldPreferences&) = default;
};

// The server-wide notification switches; default-constructed they are the
// defaults (enabled, every category, no optional fields).
struct NotificationPreferences {
  std::string SchemaVersion{kNotificationPreferencesSchema};
  bool Enabled = true;
  NotificationCategoryPreferences Categories;
  NotificationFieldPreferences Fields;

  // The schema version is the one known identifier; the switches are free.
  bool Valid() const;
  friend bool operator==(const NotificationPreferences&, const NotificationPreferences&) = default;
};

// The token rule: 1 to 4,096 bytes of UTF-8; for "fcm" no white space or
// control characters; for "apns" 2 to 512 lower-case hex digits, even in
// number; other platforms refused.
bool ValidPushTarget(std::string_view platform, std::string_view token);
// 1 to 155 ASCII letters, digits, "." and "-".
bool ValidAPNsTopic(std::string_view topic);

struct PushRouteResult {
  std::string Environment;
  std::string Topic;
  bool ok = false;
};
// The environment and topic a delivery uses: for "apns" an empty environment
// is "production" and an empty topic the default topic; other platforms
// take neither.
PushRouteResult PushRoute(std::string_view platform, std::string_view environment, std::string_view topic);

// The language when supported, else empty.
std::string PushLanguage(std::string_view language);

// The default APNs topic of this process (the settings' value once the
// server hands it over; the built-in placeholder until then).
std::string DefaultAPNsTopic();
// Replaces it; a topic that breaks the topic rule is refused and the old one
// kept.
base::Error SetDefaultAPNsTopic(std::string_view topic);

bool operator==(const PushRegistration& a, const PushRegistration& b);

namespace detail {
bool validAPNsEnvironment(std::string_view environment);
bool validNotificationLanguage(std::string_view language);
}  // namespace detail

}  // namespace corvanta::deviceauth
