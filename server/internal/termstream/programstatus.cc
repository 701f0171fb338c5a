#include "server/internal/termstream/programstatus.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/text/text.h"

namespace corvanta::termstream {
namespace {

constexpr size_t kProgramStatusPayloadLimit = 4092;
constexpr size_t kMaxAppBytes = 32;
constexpr size_t kMaxKeyBytes = 16;
constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxIDSegments = 8;
constexpr size_t kMaxIDSegmentBytes = 32;

int programStatusPriority(std::string_view state) {
  if (state == "blocked") return 5;
  if (state == "error") return 4;
  if (state == "done") return 3;
  if (state == "working") return 2;
  if (state == "idle") return 1;
  return 0;
}

bool isStoredState(std::string_view state) { return programStatusPriority(state) > 0; }

bool parseProgramStatusState(std::string_view state) { return isStoredState(state) || state == "clear"; }

bool isBlockedKind(std::string_view kind) { return kind == "permission" || kind == "question" || kind == "auth"; }

bool isProgramStatusID(std::string_view id) {
  if (id.empty() || id.size() > kMaxIDBytes) return false;
  size_t segments = 0;
  while (true) {
    const size_t slash = id.find('/');
    const size_t len = slash == std::string_view::npos ? id.size() : slash;
    if (len == 0 || len > kMaxIDSegmentBytes || ++segments > kMaxIDSegments) return false;
    if (slash == std::string_view::npos) return true;
    id.remove_prefix(slash + 1);
  }
}

bool isProgramStatusKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool isProgramStatusValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<uint8_t>(c);
    return b >= 0x21 && b <= 0x7E && b != ';';
  });
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding. Unused low bits of the last group are not
// required to be zero.
std::optional<std::string> decodeBase64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      int v = 0;
      if (j < 4 - static_cast<size_t>(pad)) {
        v = base64Value(s[i + j]);
        if (v < 0) return std::nullopt;
      }
      group = group << 6 | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

bool isProgramStatusText(std::string_view text, size_t max_encoded, size_t max_decoded) {
  if (text.size() > max_encoded) return false;
  const std::optional<std::string> decoded = decodeBase64(text);
  if (!decoded || decoded->size() > max_decoded || !base::text::ValidUTF8(*decoded)) return false;
  std::string_view rest(*decoded);
  while (!rest.empty()) {
    const base::text::Decoded d = base::text::DecodeRune(rest);
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    rest.remove_prefix(d.size);
  }
  return true;
}

// The fields a report reads; other keys are accepted and ignored.
struct bodyFields {
  std::optional<std::string_view> state, id, app, kind, msg, title;

  std::optional<std::string_view>* slot(std::string_view key) {
    if (key == "state") return &state;
    if (key == "id") return &id;
    if (key == "app") return &app;
    if (key == "kind") return &kind;
    if (key == "msg") return &msg;
    if (key == "title") return &title;
    return nullptr;
  }
};

std::optional<ProgramStatusReport> parseProgramStatusBody(std::string_view body) {
  if (body == "?") return std::nullopt;
  bodyFields fields;
  while (true) {
    const size_t colon = body.find(':');
    const std::string_view field = body.substr(0, colon);
    if (const size_t eq = field.find('='); eq != std::string_view::npos) {
      const std::string_view key = field.substr(0, eq);
      const std::string_view value = field.substr(eq + 1);
      if (key.size() > kMaxKeyBytes) return std::nullopt;
      if (isProgramStatusKey(key) && isProgramStatusValue(value)) {
        if (auto* slot = fields.slot(key)) *slot = value;
      }
    }
    if (colon == std::string_view::npos) break;
    body.remove_prefix(colon + 1);
  }
  if (!fields.state || !parseProgramStatusState(*fields.state)) return std::nullopt;
  if (fields.id && !isProgramStatusID(*fields.id)) return std::nullopt;
  if (fields.app && fields.app->size() > kMaxAppBytes) return std::nullopt;
  if (fields.msg && !isProgramStatusText(*fields.msg, 2732, 2048)) return std::nullopt;
  if (fields.title && !isProgramStatusText(*fields.title, 256, 192)) return std::nullopt;
  ProgramStatusReport report;
  report.ID = fields.id.value_or("");
  report.State = *fields.state;
  report.App = fields.app.value_or("");
  if (report.State == "blocked" && fields.kind && isBlockedKind(*fields.kind)) report.Kind = *fields.kind;
  return report;
}

std::optional<ProgramStatusEvent> parseProgramStatusOSC(std::string_view payload) {
  if (payload == "133;A" || payload.starts_with("133;A;")) return ProgramStatusEvent{{}, true};
  if (!payload.starts_with("7501;")) return std::nullopt;
  if (auto report = parseProgramStatusBody(payload.substr(5))) return ProgramStatusEvent{std::move(*report), false};
  return std::nullopt;
}

}  // namespace

std::vector<ProgramStatusEvent> ScanEscapedProgramStatus(std::string_view text, ProgramStatusScanner* scanner) {
  return detail::collectEscapedOSC<ProgramStatusEvent>(text, scanner != nullptr ? &scanner->osc : nullptr,
                                                       kProgramStatusPayloadLimit, parseProgramStatusOSC);
}

std::optional<ProgramStatusReport> NewProgramStatusReport(std::string_view id, std::string_view state,
                                                          std::string_view app, std::string_view kind) {
  if (!isStoredState(state)) return std::nullopt;
  if (!id.empty() && !isProgramStatusID(id)) return std::nullopt;
  if (app.size() > kMaxAppBytes) return std::nullopt;
  ProgramStatusReport report{std::string(id), std::string(state), std::string(app), ""};
  if (state == "blocked" && isBlockedKind(kind)) report.Kind = kind;
  return report;
}

ProgramStatusState MostUrgentProgramStatus(const ProgramStatusState& a, const ProgramStatusState& b) {
  return programStatusPriority(b) > programStatusPriority(a) ? b : a;
}

void ProgramStatusRecords::evictLeastRecentlyUpdated(RecordMap& records) {
  auto oldest = std::min_element(records.begin(), records.end(),
                                 [](const auto& x, const auto& y) { return x.second.seq < y.second.seq; });
  if (oldest != records.end()) records.erase(oldest);
}

void ProgramStatusRecords::Apply(const ProgramStatusReport& report, base::Time at) {
  if (report.State == "clear") {
    if (report.ID.empty()) {
      records.clear();
      return;
    }
    // The id itself, then every id under it ("a/..."), which sort right
    // after "a/" bytewise.
    records.erase(report.ID);
    const std::string prefix = report.ID + "/";
    auto it = records.lower_bound(prefix);
    while (it != records.end() && std::string_view(it->first).starts_with(prefix)) it = records.erase(it);
    return;
  }
  if (records.size() >= kMaxRecords && !records.contains(report.ID)) evictLeastRecentlyUpdated(records);
  ++seq;
  records[report.ID] = programStatusRecord{report.State, report.App, report.Kind, seq, at};
}

void ProgramStatusRecords::Replace(const std::vector<ProgramStatusReport>& reports,
                                   const std::function<bool(std::string_view)>& keep, base::Time at) {
  RecordMap previous = std::move(records);
  records.clear();
  for (const ProgramStatusReport& report : reports) {
    if (report.State == "clear") continue;
    auto old = previous.find(report.ID);
    if (old != previous.end() && old->second.state == report.State && old->second.app == report.App &&
        old->second.kind == report.Kind && keep && keep(report.ID)) {
      if (records.size() >= kMaxRecords && !records.contains(report.ID)) evictLeastRecentlyUpdated(records);
      records[report.ID] = old->second;
      continue;
    }
    Apply(report, at);
  }
}

uint64_t ProgramStatusRecords::SeqReportedBefore(base::Time t) const {
  uint64_t best = 0;
  for (const auto& [id, r] : records) {
    if (!r.at.After(t)) best = std::max(best, r.seq);
  }
  return best;
}

std::string_view ProgramStatusRecords::effectiveApp(std::string_view id, uint64_t threshold) const {
  while (true) {
    auto it = records.find(id);
    if (it != records.end() && it->second.seq > threshold && !it->second.app.empty()) return it->second.app;
    if (id.empty()) return {};
    const size_t slash = id.rfind('/');
    id = slash == std::string_view::npos ? std::string_view() : id.substr(0, slash);
  }
}

ProgramStatusSummary ProgramStatusRecords::Summary(uint64_t threshold) const {
  std::set<std::string_view> apps;
  const programStatusRecord* chosen = nullptr;
  bool chosen_whole = false;
  // Ids are visited in bytewise order, so on equal priority the first stays.
  for (const auto& [id, r] : records) {
    if (r.seq <= threshold) continue;
    apps.insert(effectiveApp(id, threshold));
    if (chosen_whole) continue;
    if (id.empty()) {
      chosen = &r;
      chosen_whole = true;
    } else if (chosen == nullptr || programStatusPriority(r.state) > programStatusPriority(chosen->state)) {
      chosen = &r;
    }
  }
  if (chosen == nullptr) return {};
  return ProgramStatusSummary{true, apps.size() > 1, chosen->state, chosen->kind};
}

ProgramStatusState ProgramStatusRecords::Aggregate() const {
  ProgramStatusState state;
  for (const auto& [id, r] : records) state = MostUrgentProgramStatus(state, r.state);
  return state;
}

void ProgramStatusRecords::DropTransient() {
  std::erase_if(records, [](const auto& kv) { return kv.second.state == "working" || kv.second.state == "blocked"; });
}

}  // namespace corvanta::termstream
