#include "testing/tmuxserver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvanta::testing {

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TmuxServer::TmuxServer() : socket_(dir_.Join("s")) {}

TmuxServer::~TmuxServer() {
  const pid_t pid = ServerPid();
  Run({"kill-server"});
  if (pid <= 0) return;
  // The server exits asynchronously after kill-server; it must not outlive
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string TmuxServer::Binary() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/tmux";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "/usr/bin/tmux";
}

std::vector<std::string> TmuxServer::Args(const std::vector<std::string>& args) const {
  std::vector<std::string> out = {"-S", socket_, "-f", "/dev/null"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

TmuxServer::Result TmuxServer::Run(const std::vector<std::string>& args) const {
  const std::string binary = Binary();
  std::vector<std::string> argv = {binary};
  for (const std::string& a : Args(args)) argv.push_back(a);
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The test may itself run inside tmux: never talk to that server.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("TMUX=", 0) != 0) env.emplace_back(*e);
  }
  std::vector<char*> cenv;
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t child = 0;
  const int rc = ::posix_spawn(&child, binary.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  Result result;
  if (rc != 0) {
    ::close(fds[0]);
    result.output = "spawn failed";
    return result;
  }
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

void TmuxServer::Start(const std::string& session) {
  if (ServerPid() > 0) return;
  const Result r = Run({"new-session", "-d", "-s", session});
  if (r.status != 0) throw std::runtime_error("tmux new-session failed: " + r.output);
}

pid_t TmuxServer::ServerPid() const {
  const Result r = Run({"display-message", "-p", "#{pid}"});
  if (r.status != 0) return 0;
  return static_cast<pid_t>(std::atoi(r.output.c_str()));
}

}  // namespace corvanta::testing
