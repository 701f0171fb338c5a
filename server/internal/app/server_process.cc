#include "server/internal/app/server_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/path/path.h"
#include "base/process/process.h"
#include "base/rand/rand.h"

namespace corvanta::app {

const base::Error& ErrIncompleteServerProcessRecord = base::Sentinel("incomplete server process record");

namespace {

constexpr int64_t kRecordLimit = 1 << 20;
constexpr int kTempAttempts = 10000;
constexpr int kSwappedRetries = 5;

const base::Error& ErrBadAgents = base::Sentinel("server process record: \"agents\" is not an object of texts");

base::Result<std::string> encodeRecord(const ServerProcessRecord& record) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("pid").Int(record.PID);
  w.Key("path").String(record.Path);
  if (!record.Agents.empty()) w.Key("agents").StringMap(record.Agents);
  w.Key("written_at").String(record.WrittenAt);
  w.EndObject();
  return std::move(w).Finish();
}

// An exclusive owner-only file "server-process.json.<random>.tmp" in `dir`.
base::Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int i = 0; i < kTempAttempts; ++i) {
    auto digits = base::rand::Digits(10);
    if (!digits.ok()) return digits.error();
    std::string path = base::path::Join(dir, std::string(kServerProcessRecordFile) + "." + *digits + ".tmp");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return base::PathErr("open", path, errno);
  }
  return base::PathErr("open", base::path::Join(dir, std::string(kServerProcessRecordFile) + ".*.tmp"), EEXIST);
}

}  // namespace

base::Error writeServerProcessRecord(const std::string& stateDir, const ServerProcessRecord& record) {
  const std::string target = base::path::Join(stateDir, kServerProcessRecordFile);
  auto data = encodeRecord(record);
  if (!data.ok()) return data.error();
  auto temp = createTemp(stateDir);
  if (!temp.ok()) return temp.error();
  auto [fd, temp_path] = *temp;
  size_t off = 0;
  while (off < data->size()) {
    ssize_t n = ::write(fd, data->data() + off, data->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::PathErr("write", temp_path, errno);
      ::close(fd);
      ::unlink(temp_path.c_str());
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    base::Error err = base::PathErr("close", temp_path, errno);
    ::unlink(temp_path.c_str());
    return err;
  }
  // Renamed over the old record, never removed first: a reader finds the
  // old record or the new one, and a crash here loses neither.
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    base::Error err = base::LinkErr("rename", temp_path, target, errno);
    ::unlink(temp_path.c_str());
    return err;
  }
  return {};
}

base::Result<ServerProcessRecord> ReadServerProcessRecord(const std::string& stateDir) {
  const std::string path = base::path::Join(stateDir, kServerProcessRecordFile);
  // A rewrite renames a new file over the record; one that lands between
  // the read's check and its open looks like a swapped file: read again.
  auto data = base::fs::ReadRegularFileLimited(path, kRecordLimit);
  for (int i = 0; i < kSwappedRetries && !data.ok(); ++i) {
    auto* refusal = base::As<base::fs::RefusalError>(data.error());
    if (refusal == nullptr || refusal->kind() != base::fs::RefusalKind::kChanged) break;
    data = base::fs::ReadRegularFileLimited(path, kRecordLimit);
  }
  if (!data.ok()) return data.error();
  base::json::ParseOptions opts;
  opts.reject_duplicates = false;  // lenient: the last member wins
  auto value = base::json::Parse(*data, opts);
  if (!value.ok()) return value.error();
  ServerProcessRecord record;
  base::json::ObjectReader r(*value, *data, {.disallow_unknown = false, .fold_case = true});
  r.Int64("pid", &record.PID).String("path", &record.Path).String("written_at", &record.WrittenAt);
  if (const base::json::Value* agents = r.Get("agents"); agents && !agents->IsNull()) {
    if (!agents->IsObject()) return ErrBadAgents;
    for (const auto& m : agents->Members()) {
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) return ErrBadAgents;
      record.Agents[m.key] = m.value.AsString();
    }
  }
  if (base::Error err = r.Finish()) return err;
  if (record.PID <= 0 || record.Path.empty()) return ErrIncompleteServerProcessRecord;
  return record;
}

serverProcessRecorder::serverProcessRecorder(std::string stateDir, const base::Clock& clock)
    : stateDir_(std::move(stateDir)), clock_(clock) {
  record_.PID = ::getpid();
  record_.Path = base::process::Env::Current().Get("PATH").value_or("");
}

base::Error serverProcessRecorder::publish() {
  std::lock_guard lock(mu_);
  published_ = true;
  return writeLocked();
}

base::Error serverProcessRecorder::setAgent(const std::string& dependency, const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = record_.Agents.find(dependency);
  if (it != record_.Agents.end() && it->second == path) return {};
  record_.Agents[dependency] = path;
  return writeLocked();
}

base::Error serverProcessRecorder::clearAgents() {
  std::lock_guard lock(mu_);
  if (record_.Agents.empty()) return {};
  record_.Agents.clear();
  return writeLocked();
}

base::Error serverProcessRecorder::writeLocked() {
  if (!published_) return {};
  ServerProcessRecord copy = record_;
  copy.WrittenAt = clock_.Now().UTC().FormatRFC3339();  // whole seconds, "Z"
  return writeServerProcessRecord(stateDir_, copy);
}

}  // namespace corvanta::app
