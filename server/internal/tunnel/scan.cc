// The listening ports a tunnel may reach: on Linux the kernel's socket tables
// (/proc/net/tcp and tcp6) joined with the descriptors of the processes
// (/proc/<pid>/fd) that own them. Nothing is run and the environment is left
// alone.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "base/error/error.h"
#include "base/net/net.h"
#include "base/text/text.h"
#include "server/internal/tunnel/tunnel.h"

namespace corvanta::tunnel::detail {
namespace {

constexpr int kStateListen = 0x0A;
constexpr size_t kProcFileLimit = 64 << 20;

// The whole of a /proc file (their sizes read as 0, so no size check).
base::Result<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::PathErr("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::PathErr("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kProcFileLimit) break;
  }
  ::close(fd);
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T* out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// The fields of a line separated by runs of blanks.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:1F90": the address as the kernel holds it (32-bit words in the
// machine's byte order), then the port.
bool parseHexAddr(std::string_view text, bool ipv6, std::string* addr, int* port) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  if (hex.size() != (ipv6 ? 32u : 8u)) return false;
  if (!parseNumber(text.substr(colon + 1), port, 16)) return false;
  std::array<uint8_t, 16> bytes{};
  for (size_t w = 0; w < hex.size() / 8; ++w) {
    uint32_t word = 0;
    if (!parseNumber(hex.substr(w * 8, 8), &word, 16)) return false;
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  if (!ipv6) {
    *addr = base::net::IP::V4(bytes[0], bytes[1], bytes[2], bytes[3]).String();
  } else {
    *addr = base::net::IP(bytes).String();
  }
  return true;
}

// Socket inode -> owning process, for the inodes asked for. Processes whose
// descriptors cannot be read (other users') are skipped.
std::map<uint64_t, int32_t> socketOwners(const std::string& proc, const std::set<uint64_t>& inodes) {
  std::map<uint64_t, int32_t> out;
  DIR* d = ::opendir(proc.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int32_t pid = 0;
    if (!parseNumber(std::string_view(e->d_name), &pid) || pid <= 0) continue;
    const std::string fd_dir = proc + "/" + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string_view target(link, static_cast<size_t>(n));
      if (!target.starts_with("socket:[") || !target.ends_with("]")) continue;
      uint64_t inode = 0;
      if (!parseNumber(target.substr(8, target.size() - 9), &inode)) continue;
      if (inodes.count(inode) != 0) out.emplace(inode, pid);
    }
    ::closedir(fds);
  }
  ::closedir(d);
  return out;
}

std::string processNameIn(const std::string& proc, int32_t pid) {
  if (pid <= 0) return "";
  base::Result<std::string> comm = readProcFile(proc + "/" + std::to_string(pid) + "/comm");
  if (!comm) return "";
  return std::string(base::text::TrimSpace(*comm));
}

std::vector<int32_t> processUidsIn(const std::string& proc, int32_t pid) {
  base::Result<std::string> status = readProcFile(proc + "/" + std::to_string(pid) + "/status");
  if (!status) return {};
  return parseStatusUids(*status);
}

bool refusedPort(int port) { return port == 22 || port == 53; }

}  // namespace

std::vector<procSocket> parseProcNetTCP(std::string_view text, bool ipv6) {
  std::vector<procSocket> out;
  bool header = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string_view> f = fieldsOf(line);
    if (f.size() < 10) continue;
    procSocket s;
    if (!parseHexAddr(f[1], ipv6, &s.Addr, &s.Port)) continue;
    if (!parseNumber(f[3], &s.State, 16)) continue;
    if (!parseNumber(f[7], &s.Uid)) s.Uid = -1;
    if (!parseNumber(f[9], &s.Inode)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<int32_t> parseStatusUids(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    std::vector<int32_t> out;
    for (std::string_view f : fieldsOf(line.substr(4))) {
      int32_t uid = 0;
      if (parseNumber(f, &uid)) out.push_back(uid);
    }
    return out;
  }
  return {};
}

bool isLoopbackReachable(std::string_view addr) {
  if (addr.empty() || addr == "*") return true;
  base::Result<base::net::IP> ip = base::net::ParseIP(addr);
  return ip && (ip->IsLoopback() || ip->IsUnspecified());
}

std::vector<Target> filterListenConns(const std::vector<listenConn>& conns, int32_t self_pid, int32_t self_uid,
                                      const processNameFunc& processName) {
  std::vector<Target> out;
  std::set<int> seen;
  for (const listenConn& c : conns) {
    if (c.Port < 1 || c.Port > 65535 || refusedPort(c.Port)) continue;
    if (c.Pid == self_pid) continue;
    if (self_uid >= 0 && std::find(c.Uids.begin(), c.Uids.end(), self_uid) == c.Uids.end()) continue;
    if (!isLoopbackReachable(c.Addr)) continue;
    if (!seen.insert(c.Port).second) continue;  // IPv4 and IPv6 on one port: the first
    out.push_back(Target{c.Port, c.Addr, processName(c.Pid), c.Pid});
  }
  std::sort(out.begin(), out.end(), [](const Target& a, const Target& b) { return a.Port < b.Port; });
  if (out.size() > kMaxTargets) out.resize(kMaxTargets);
  return out;
}

base::Result<std::vector<Target>> listLocalListenPortsIn(const std::string& proc, int32_t self_pid,
                                                         int32_t self_uid) {
  std::vector<procSocket> listening;
  for (bool ipv6 : {false, true}) {
    const std::string path = proc + (ipv6 ? "/net/tcp6" : "/net/tcp");
    base::Result<std::string> text = readProcFile(path);
    if (!text) {
      if (ipv6 && base::Is(text.error(), base::ErrNotExist)) continue;  // a kernel without IPv6
      return text.error();
    }
    for (procSocket& s : parseProcNetTCP(*text, ipv6)) {
      if (s.State == kStateListen) listening.push_back(std::move(s));
    }
  }
  std::set<uint64_t> inodes;
  for (const procSocket& s : listening) inodes.insert(s.Inode);
  const std::map<uint64_t, int32_t> owners = socketOwners(proc, inodes);

  std::vector<listenConn> conns;
  for (const procSocket& s : listening) {
    listenConn c{s.Port, s.Addr, 0, {}};
    if (auto it = owners.find(s.Inode); it != owners.end()) c.Pid = it->second;
    if (s.Uid >= 0) {
      c.Uids = {s.Uid};
    } else if (c.Pid > 0) {
      c.Uids = processUidsIn(proc, c.Pid);
    }
    conns.push_back(std::move(c));
  }
  return filterListenConns(conns, self_pid, self_uid,
                           [&proc](int32_t pid) { return processNameIn(proc, pid); });
}

}  // namespace corvanta::tunnel::detail

namespace corvanta::tunnel {

base::Result<std::vector<Target>> ListLocalListenPorts() {
  return detail::listLocalListenPortsIn("/proc", static_cast<int32_t>(::getpid()), static_cast<int32_t>(::getuid()));
}

}  // namespace corvanta::tunnel
