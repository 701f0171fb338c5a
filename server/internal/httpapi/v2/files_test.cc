// The file routes over a fake file service: the gate, the error table, the
// transfer limits and the download copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/net/net.h"
#include "server/internal/filesvc/filesvc.h"
#include "server/internal/httpapi/v2/fixture_for_test.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/netadapter/conn.h"
#include "server/internal/wirepb/error.pb.h"
#include "server/internal/wirepb/http_files.pb.h"
#include "testing/clockdriver.h"
#include "testing/tempdir.h"
#include "testing/sourcedir.h"

namespace corvanta::httpapi::v2 {
namespace {

using testing::Fixture;

// A body of fixed bytes, possibly more than a download declares.
class BytesReader : public filesvc::ReadCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  int closes = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A file service whose browser switch and answers the test sets.
struct FakeFiles : filesvc::Unavailable {
  explicit FakeFiles(std::shared_ptr<testing::Calls> calls) : calls(std::move(calls)) {}
  filesvc::BrowserCapability Capability() override {
    calls->Add("capability");
    return cap;
  }
  base::Result<filesvc::ListResult> List(const base::Context&, const std::string& path,
                                         const filesvc::ListOptions& o) override {
    calls->Add(base::Sprintf("list %s|%t|%d", path, o.Hidden, o.Limit));
    if (err) return err;
    filesvc::ListResult l;
    l.Path = path;
    return l;
  }
  base::Result<filesvc::PreviewResult> Preview(const base::Context&, const std::string& path,
                                               const filesvc::PreviewOptions& o) override {
    calls->Add(base::Sprintf("preview %s|%d|%d", path, o.Offset, o.Limit));
    if (err) return err;
    filesvc::PreviewResult p;
    p.Content = content;
    return p;
  }
  base::Result<filesvc::UploadResult> Upload(const base::Context&, const std::string& path,
                                             const filesvc::UploadOptions& o) override {
    calls->Add(base::Sprintf("upload %s|%s|%s|%t|%s|%d", path, o.Mode, o.Filename, o.Overwrite, o.ContentType, o.Size));
    // Reads as a service would: everything the reader gives.
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = o.Reader->Read(buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    uploaded = got.size();
    filesvc::UploadResult res;
    res.Name = o.Filename;
    res.Size = static_cast<int64_t>(got.size());
    return res;
  }
  base::Result<filesvc::Download> OpenDownload(const base::Context&, const std::string& ticket) override {
    calls->Add("open " + ticket);
    if (err) return err;
    return download;
  }
  base::Result<filesvc::Entry> Update(const base::Context& ctx, const std::string& path,
                                      const filesvc::UpdateOptions& o) override {
    calls->Add(base::Sprintf("update %s|%d|deadline=%t", path, o.Content.size(), ctx.Deadline().has_value()));
    filesvc::Entry e;
    e.Name = path;
    e.Size = static_cast<int64_t>(o.Content.size());
    return e;
  }
  std::shared_ptr<testing::Calls> calls;
  filesvc::BrowserCapability cap = [] {
    filesvc::BrowserCapability c;
    c.Enabled = c.UploadEnabled = true;
    return c;
  }();
  base::Error err;
  std::string content;
  filesvc::Download download;
  size_t uploaded = 0;
};

struct FileFixture : Fixture {
  FileFixture() { deps.Files = files; }
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>(calls);
};

TEST(FileRoutes, TheGateAnswersBeforeTheServiceAndTheCapabilityStillAnswers) {
  FileFixture f;
  f.files->cap.Enabled = false;
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/files?path=/x");
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(Fixture::Error(resp).code(), wire::ERROR_CODE_FILES_DISABLED);
  EXPECT_EQ(Fixture::Error(resp).error(), "files disabled");
  EXPECT_EQ(f.calls->Count("list"), 0);

  resp = f.Do("GET", "/v3/api/files/capability");
  EXPECT_EQ(resp.status, 200);
  wire::FileBrowserCapability cap;
  ASSERT_TRUE(cap.ParseFromString(resp.body));
  EXPECT_FALSE(cap.enabled());
}

TEST(FileRoutes, QueriesReachTheServiceWithTheirDefaults) {
  FileFixture f;
  f.files->content = std::string("a\xff" "b");
  f.Serve();
  EXPECT_EQ(f.Do("GET", "/v3/api/files?path=%20x&hidden=%20TRUE%20&limit=many").status, 200);
  EXPECT_EQ(f.Do("GET", "/v3/api/files?path=y&hidden=yes&limit=7").status, 200);
  auto resp = f.Do("GET", "/v3/api/files/preview?path=p");
  EXPECT_EQ(resp.status, 200);
  wire::FilePreviewResult preview;
  ASSERT_TRUE(preview.ParseFromString(resp.body));
  EXPECT_EQ(preview.content(), "a\xEF\xBF\xBD" "b");
  EXPECT_FALSE(preview.has_offset());
  EXPECT_EQ(f.calls->Count("list  x|true|1000"), 1);
  EXPECT_EQ(f.calls->Count("list y|false|7"), 1);
  EXPECT_EQ(f.calls->Count("preview p|0|5242880"), 1);
}

TEST(FileRoutes, ErrorTableFirstRowWinsThenTheServiceTable) {
  FileFixture f;
  f.Serve();
  struct Case {
    const char* name;
    base::Error err;
    int status;
    std::string message;
    int code;
  };
  const Case cases[] = {
      {"found and too large", base::Errorf("stat: %w: %w", filesvc::ErrNotFound, filesvc::ErrTooLarge), 404,
       "stat: file not found: content too large", wire::ERROR_CODE_NOT_FOUND},
      {"outside home", base::Errorf("resolve /etc/x: %w", filesvc::ErrOutsideHome), 403, "path outside home",
       wire::ERROR_CODE_OUTSIDE_HOME},
      {"body past its limit", base::Errorf("copy: %w", netadapter::ErrBodyTooLarge), 413, "content too large",
       wire::ERROR_CODE_CONTENT_TOO_LARGE},
      {"read after close", base::Errorf("copy: %w", netadapter::ErrBodyReadAfterClose), 400,
       "copy: http: invalid Read on closed Body", 0},
      {"permission", base::Errorf("open: %w", base::ErrPermission), 403, "", wire::ERROR_CODE_PERMISSION_DENIED},
      {"expired ticket", filesvc::ErrDownloadTicketExpired, 401, "download ticket expired", 0},
      {"probe busy", filesvc::ErrFilesystemAccessProbeBusy, 503, "filesystem access probe busy", 0},
      {"cancelled", base::ErrCanceled, 499, base::ErrCanceled.Message(), 0},
      {"unknown", base::New("disk on fire"), 500, "disk on fire", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.files->err = c.err;
    auto resp = f.Do("GET", "/v3/api/files?path=x");
    EXPECT_EQ(resp.status, c.status);
    auto e = Fixture::Error(resp);
    if (!c.message.empty()) {
      EXPECT_EQ(e.error(), c.message);
    }
    EXPECT_EQ(e.code(), c.code);
  }
}

// Sends `request` on a new loopback connection from a thread of its own
// (the server may answer before it has read everything) and returns the
// response.
std::string RawExchange(const std::string& addr, const std::string& request) {
  auto fd = base::net::DialTCP(addr);
  EXPECT_TRUE(fd.ok());
  if (!fd.ok()) return "";
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string got;
  char buf[4096];
  for (;;) {
    if (size_t end = got.find("\r\n\r\n"); end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t length = cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
      if (got.size() >= end + 4 + length) break;
    }
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  shutdown(*fd, SHUT_RDWR);
  writer.join();
  close(*fd);
  return got;
}

TEST(FileRoutes, UploadLimitsNameAndGate) {
  FileFixture f;
  f.Serve();
  // Declared over the agent limit: refused before a byte is read.
  const std::string upload = "POST /v3/api/files/upload?mode=agent&path=d HTTP/1.1\r\nHost: x\r\n"
                             "X-Test-Principal: device\r\n";
  EXPECT_TRUE(RawExchange(f.server->addr, upload + "Content-Length: 10485761\r\n\r\n").starts_with("HTTP/1.1 413"));
  EXPECT_EQ(f.calls->Count("upload"), 0);

  // The name: query, then the product header, then the generic one.
  struct Name {
    std::string query, corvanta, generic, want;
  };
  for (const Name& n : {Name{"%20q%20", "c", "g", "q"}, Name{"%20%20", " c ", "g", "c"}, Name{"", "", " g ", "g"}}) {
    netadapter::ClientRequest up;
    up.method = "POST";
    up.url = f.server->URL("http", "/v3/api/files/upload?path=d&overwrite=1&filename=" + n.query);
    up.header.Set("X-Test-Principal", "device");
    up.header.Set("Content-Type", " text/plain ");
    if (!n.corvanta.empty()) up.header.Set("X-Corvanta-Filename", n.corvanta);
    up.header.Set("X-Filename", n.generic);
    up.body = "hello";
    auto resp = netadapter::HttpClient().Do(up);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ(resp->status, 200);
    wire::FileUploadResult res;
    ASSERT_TRUE(res.ParseFromString(resp->body));
    EXPECT_EQ(res.name(), n.want);
  }
  EXPECT_EQ(f.calls->Count("upload d||q|true|text/plain|5"), 1);

  // An agent body of unknown length: the service reads the limit and one
  // byte, then the reader fails.
  const size_t over = static_cast<size_t>(filesvc::kAgentUploadLimit) + 100;
  f.files->uploaded = 0;
  const std::string chunked = upload + "Transfer-Encoding: chunked\r\n\r\n" + base::Sprintf("%x\r\n", over) +
                              std::string(over, 'x') + "\r\n0\r\n\r\n";
  EXPECT_TRUE(RawExchange(f.server->addr, chunked).starts_with("HTTP/1.1 413"));
  EXPECT_EQ(f.files->uploaded, 0u);

  f.files->cap.UploadEnabled = false;
  auto off = f.Do("POST", "/v3/api/files/upload?path=d", "x", "device", "text/plain");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(Fixture::Error(off).code(), wire::ERROR_CODE_FILES_DISABLED);
}

TEST(FileRoutes, DownloadHeadersAndACopyCutAtTheDeclaredSize) {
  FileFixture f;
  auto reader = std::make_shared<BytesReader>("0123456789-grown");
  f.files->download.Name = "a b+c.txt";
  f.files->download.Size = 10;
  f.files->download.Reader = reader;
  f.Serve();
  auto resp = f.Do("GET", "/v3/api/files/download?ticket=t1");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "0123456789");
  EXPECT_EQ(resp.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(resp.header.Get("Content-Disposition"), "attachment; filename*=UTF-8''a%20b%2Bc.txt");
  EXPECT_EQ(reader->closes, 1);
  bool warned = false;
  for (const auto& line : f.log.Lines()) {
    warned |= line.starts_with("W HTTP file download copy failed: name=\"a b+c.txt\" size=10 err=");
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(detail::contentDisposition("é~_-."), "attachment; filename*=UTF-8''%C3%A9~_-.");
}

// The route served over an in-memory connection with a fake clock.
struct PipeServer {
  explicit PipeServer(Deps deps) {
    netadapter::ServerOptions o;
    o.clock = &clock;
    o.base_context = base::WithClock(base::Background(), clock);
    auto handler = New(std::move(deps));
    EXPECT_TRUE(handler.ok());
    server = std::make_unique<netadapter::Server>(testing::WithTestPrincipal(*handler), o);
    auto pair = netadapter::NewConnPair();
    EXPECT_TRUE(pair.ok());
    peer = std::move(pair->second);
    EXPECT_FALSE(server->ServeConn(std::move(pair->first), o.base_context, "192.0.2.1:1234"));
  }
  ~PipeServer() {
    (void)peer->Close();
    corvanta::testing::ClockDriver driver(clock, base::Second);
    server.reset();
  }
  void Send(std::string_view s) { ASSERT_FALSE(peer->Write(s)); }
  // Until the body guard's timer is set.
  void WaitForGuard() {
    while (clock.Pending() < 1) std::this_thread::yield();
  }
  // The status of the next response.
  int Status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      auto n = peer->Read(buf);
      if (!n.ok() || *n == 0) return 0;
      got.append(buf, *n);
    }
    return std::atoi(got.c_str() + 9);
  }
  base::FakeClock clock;
  std::unique_ptr<netadapter::Server> server;
  std::unique_ptr<netadapter::Conn> peer;
};

std::string UpdateHead(size_t length) {
  return base::Sprintf(
      "POST /v3/api/files/update HTTP/1.1\r\nHost: x\r\nX-Test-Principal: device\r\n"
      "Content-Type: application/x-protobuf\r\nContent-Length: %d\r\n\r\n",
      length);
}

TEST(FileRoutes, ContentUpdateBodyIdleTimeAndLimits) {
  wire::FileUpdateRequest req;
  req.set_path("n.txt");
  req.set_content("new text");
  const std::string body = req.SerializeAsString();
  {
    // 15 seconds pass while the body arrives: no request limit applies, and
    // the call's own limit starts after the body is in.
    FileFixture f;
    PipeServer s(f.deps);
    s.Send(UpdateHead(body.size()));
    s.Send(body.substr(0, 3));
    s.WaitForGuard();
    s.clock.Advance(15 * base::Second);
    s.Send(body.substr(3));
    EXPECT_EQ(s.Status(), 200);
    EXPECT_EQ(f.calls->Count("update n.txt|8|deadline=true"), 1);
  }
  {
    FileFixture f;
    PipeServer s(f.deps);
    s.Send(UpdateHead(body.size()));
    s.Send(body.substr(0, 3));
    s.WaitForGuard();
    s.clock.Advance(30 * base::Second);
    EXPECT_EQ(s.Status(), 400);
    EXPECT_EQ(f.calls->Count("update"), 0);
  }
  {
    FileFixture f;
    f.Serve();
    const std::string resp = RawExchange(f.server->addr, UpdateHead(10551297) + std::string(10551297, 'x'));
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 413")) << resp;
    wire::ErrorResponse e;
    ASSERT_TRUE(e.ParseFromString(resp.substr(resp.find("\r\n\r\n") + 4)));
    EXPECT_EQ(e.error(), "body too large");
    EXPECT_EQ(e.code(), 0);
  }
}

TEST(FileRoutes, UnavailableServiceAnswersFilesDisabledEverywhere) {
  Fixture f;
  f.deps.Files = std::make_shared<filesvc::Unavailable>();
  f.Serve();
  auto cap = f.Do("GET", "/v3/api/files/capability");
  EXPECT_EQ(cap.status, 200);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v3/api/files/enable"},
           {"GET", "/v3/api/files?path=x"},
           {"GET", "/v3/api/files/favorites"},
           {"POST", "/v3/api/files/download-ticket"},
           {"GET", "/v3/api/files/download?ticket=t"},
           {"POST", "/v3/api/files/upload"},
           {"POST", "/v3/api/tcc/recheck"},
       }) {
    SCOPED_TRACE(target);
    auto resp = f.Do(method, target);
    EXPECT_EQ(resp.status, 403);
    EXPECT_EQ(Fixture::Error(resp).code(), wire::ERROR_CODE_FILES_DISABLED);
  }
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A file service that hands out one real file for any ticket.
class FileOnDisk : public filesvc::ReadCloser {
 public:
  explicit FileOnDisk(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Errorf("read: %d", errno);
    return static_cast<size_t>(n);
  }
  base::Error Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return {};
  }
  ~FileOnDisk() override { (void)Close(); }

 private:
  int fd_;
};

TEST(FileRoutes, DownloadOfALargeFileReachesANodeClientByteForByte) {
  REQUIRE_NODE_PEER(::corvanta::testing::SourceDir());
  corvanta::testing::TempDir dir;
  const std::string path = dir.path() + "/big.bin";
  constexpr int64_t kSize = 100 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<char>((j * 31 + static_cast<size_t>(i)) & 0xff);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  FileFixture f;
  f.files->download.Name = "big.bin";
  f.files->download.MIME = "application/x-big";
  f.files->download.Size = kSize;
  f.files->download.Reader = std::make_shared<FileOnDisk>(path);
  f.Serve();
  const long before = ResidentKiB();
  auto seen = testing::RunNode({::corvanta::testing::SourceDir() + "/testing/httpclient/download_client.js",
                                 f.server->URL("http", "/v3/api/files/download?ticket=t"), path});
  EXPECT_EQ(seen["status"], 200);
  EXPECT_EQ(seen["contentType"], "application/x-big");
  EXPECT_EQ(seen["disposition"], "attachment; filename*=UTF-8''big.bin");
  EXPECT_EQ(seen["contentLength"], std::to_string(kSize));
  EXPECT_EQ(seen["bytes"], kSize);
  EXPECT_EQ(seen["same"], true);
  // Streamed: the server never held the file.
  EXPECT_LT(ResidentKiB() - before, 40 * 1024);
}

}  // namespace
}  // namespace corvanta::httpapi::v2
