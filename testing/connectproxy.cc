#include "testing/connectproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>

#include "base/net/net.h"
#include "base/sync/task.h"

namespace corvanta::testing {

struct ConnectProxy::State {
  Options options;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};  // readable once the proxy stops
  std::string addr;
  mutable std::mutex mu;
  std::vector<Request> requests;
  std::set<int> open_fds;
  bool stopping = false;
  base::TaskGroup tasks;

  // Tracks `fd` so that stopping shuts it down; false (and `fd` closed) once
  // stopping.
  bool Track(int fd) {
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(fd);
      return false;
    }
    open_fds.insert(fd);
    return true;
  }
  void Untrack(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    ::close(fd);
  }

  // Waits until `fd` is readable; false when the proxy stops first.
  bool WaitReadable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return false;
      return true;
    }
  }

  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Copies both directions until both have ended; an end of one direction
  // is passed on as a half close.
  void Pump(int a, int b) const {
    bool a_open = true, b_open = true;
    char buf[16384];
    while (a_open || b_open) {
      pollfd p[3] = {{a_open ? a : -1, POLLIN, 0}, {b_open ? b : -1, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int n = ::poll(p, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t got = ::recv(from, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0 && WriteAll(to, std::string_view(buf, static_cast<size_t>(got)))) continue;
        if (got < 0 || got > 0) return;  // a failed read or write ends the tunnel
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      }
    }
  }

  void Serve(int client) {
    std::string head;
    char buf[4096];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      if (head.size() > 65536 || !WaitReadable(client)) return;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string rest = head.substr(end + 4);
    head.resize(end + 2);
    // Request line, then the fields; Proxy-Authorization is the proxy's own
    // and not passed on.
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    Request req{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), ""};
    std::string fields;
    for (size_t at = line_end + 2; at < head.size();) {
      const size_t e = head.find("\r\n", at);
      const std::string field = head.substr(at, e - at);
      at = e + 2;
      const size_t colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "proxy-authorization") {
        req.authorization = field.substr(field.find_first_not_of(' ', colon + 1));
        continue;
      }
      fields += field + "\r\n";
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }

    std::string hostport = req.target, origin_target;
    const bool tunnel = req.method == "CONNECT";
    if (!tunnel) {
      if (!hostport.starts_with("http://")) return (void)WriteAll(client, "HTTP/1.1 400 Bad Request\r\n\r\n");
      hostport.erase(0, 7);
      const size_t slash = hostport.find('/');
      origin_target = slash == std::string::npos ? "/" : hostport.substr(slash);
      hostport = hostport.substr(0, slash);
      if (hostport.find(':') == std::string::npos) hostport += ":80";
    } else if (options.refuse_status != 0) {
      (void)WriteAll(client, "HTTP/1.1 " + std::to_string(options.refuse_status) + " " + options.refuse_reason +
                                 "\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    auto route = options.routes.find(hostport);
    base::Result<int> upstream = route == options.routes.end() ? base::New("no route") : base::net::DialTCP(route->second);
    if (!upstream.ok()) return (void)WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    if (!Track(*upstream)) return;
    const bool ok = tunnel ? WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && WriteAll(*upstream, rest)
                           : WriteAll(*upstream, req.method + " " + origin_target + " HTTP/1.1\r\n" + fields +
                                                     "\r\n" + rest);
    if (ok) Pump(client, *upstream);
    Untrack(*upstream);
  }

  void Accept(const std::shared_ptr<State>& self) {
    for (;;) {
      if (!WaitReadable(listen_fd)) return;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!Track(c)) return;
      base::Error err = base::Go(tasks, "proxyconn", [self, c] {
        self->Serve(c);
        self->Untrack(c);
      });
      if (err) Untrack(c);
    }
  }
};

ConnectProxy::ConnectProxy(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (::pipe2(state_->stop_pipe, O_CLOEXEC) != 0) return;
  auto fd = base::net::ListenTCP("127.0.0.1:0");
  if (!fd.ok()) return;
  state_->listen_fd = *fd;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
  state_->addr = "127.0.0.1:" + std::to_string(ntohs(in->sin_port));
  auto self = state_;
  (void)base::Go(state_->tasks, "proxyaccept", [self] { self->Accept(self); });
}

ConnectProxy::~ConnectProxy() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  if (state_->stop_pipe[1] >= 0) ::close(state_->stop_pipe[1]);
  state_->tasks.Wait();
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  if (state_->stop_pipe[0] >= 0) ::close(state_->stop_pipe[0]);
}

const std::string& ConnectProxy::Addr() const { return state_->addr; }

std::string ConnectProxy::URL(std::string_view userinfo) const {
  return "http://" + (userinfo.empty() ? "" : std::string(userinfo) + "@") + state_->addr;
}

std::vector<ConnectProxy::Request> ConnectProxy::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace corvanta::testing
