// Throughput of the duplicate-key check that strict record decoding runs
// first, against a full parse of the same bytes in the same run, and the heap
// allocations one check of a typical record makes.
//
//   jsonkeys_bench [seconds per measurement]   (default 1)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "base/json/json.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// A hook observation of about 2 KB.
std::string Observation() {
  std::string title(900, 't');
  std::string cwd(600, 'c');
  return R"({"schema_version":"dv2.hook-observation.v1","agent_kind":"claude",)"
         R"("agent_session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event_kind":"needs_user",)"
         R"("observed_at":"2024-01-02T03:04:05.123Z","source_version":"2.1.14 build 7f3e",)"
         R"("cwd_summary":")" +
         cwd + R"(","title":")" + title + R"( \"quoted\" \u00e9","wait_reason":"permission",)" +
         R"("tool_name":"Bash","runtime_id":"rt_0123456789abcdef0123456789abcdef","title_source":"agent"})";
}

// A transcript page of about 1 MB: items with content blocks of text, tool
// calls and results.
std::string Transcript() {
  std::string s = R"({"schema_version":"dv2.transcript-page.v1","generation":3,"change_sequence":41,)"
                  R"("projection_version":"g3:41","items":[)";
  for (int i = 0; s.size() < (1 << 20); ++i) {
    if (i > 0) s += ',';
    s += R"({"item_id":"it-)" + std::to_string(i) +
         R"(","kind":"assistant","role":"assistant","revision":1,"provisional":false,)"
         R"("presentation_at":"2024-01-02T03:04:05.123Z","source_kinds":["jsonl"],"content_blocks":[)"
         R"({"type":"text","text":"Let me look at the file first.\nIt has \"quotes\" and a tab\t."},)"
         R"({"type":"tool_call","tool_name":"Read","tool_call_id":"toolu_)" +
         std::to_string(i) + R"(","input":"{\"file_path\":\"/src/app/main.cc\",\"limit\":200}",)"
         R"("presentation":{"category":"read","target":"/src/app/main.cc","read_line_count":200}},)"
         R"({"type":"tool_result","tool_call_id":"toolu_)" +
         std::to_string(i) + R"(","text":")" + std::string(400, 'x') + R"("}]})";
  }
  s += R"(],"next_cursor":""})";
  return s;
}

template <class F>
double MBPerSecond(const std::string& text, double seconds, F f) {
  long rounds = 0;
  Clock::time_point start = Clock::now();
  Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point now;
  do {
    for (int i = 0; i < 8; ++i) f(text);
    rounds += 8;
    now = Clock::now();
  } while (now < end);
  double elapsed = std::chrono::duration<double>(now - start).count();
  return static_cast<double>(text.size()) * static_cast<double>(rounds) / elapsed / 1e6;
}

void Measure(const char* name, const std::string& text, double seconds) {
  auto scan = [](const std::string& t) {
    if (base::json::RejectDuplicateJSONKeys(t)) std::abort();
  };
  auto parse = [](const std::string& t) {
    if (!base::json::Parse(t).ok()) std::abort();
  };
  double scan_rate = MBPerSecond(text, seconds, scan);
  double parse_rate = MBPerSecond(text, seconds, parse);
  std::printf("%-12s %8zu bytes  duplicate check %8.1f MB/s  parse %8.1f MB/s  ratio %.2fx\n", name, text.size(),
              scan_rate, parse_rate, scan_rate / parse_rate);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const std::string observation = Observation();
  const std::string transcript = Transcript();
  Measure("observation", observation, seconds);
  Measure("transcript", transcript, seconds);

  constexpr int kScans = 1000;
  long before = g_allocations.load();
  for (int i = 0; i < kScans; ++i) {
    if (base::json::RejectDuplicateJSONKeys(observation)) return 1;
  }
  long after = g_allocations.load();
  std::printf("allocations per check of the observation: %.2f\n", static_cast<double>(after - before) / kScans);
  return 0;
}
