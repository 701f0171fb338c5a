#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <memory>
#include <thread>

#include "base/net/net.h"
#include "server/internal/netadapter/client.h"

namespace corvanta::netadapter {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, signed by the issuer (self-signed when
// the issuer is null).
CertPtr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : x;
  if (san) {
    AddExt(x, signer, NID_basic_constraints, "CA:FALSE");
    AddExt(x, signer, NID_subject_alt_name, san);
  } else {
    AddExt(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PublicKeySHA256(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  return std::string(reinterpret_cast<char*>(digest), dlen);
}

// Serves `accepts` TLS connections on a loopback port with one canned answer.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key, int accepts) : ctx_(SSL_CTX_new(TLS_server_method())) {
    // A client that refuses the server hangs up under its writes.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    auto fd = base::net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(fd.ok());
    fd_ = *fd;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, accepts] {
      for (int i = 0; i < accepts; ++i) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char buf[4096];
          std::string req;
          while (req.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
          }
          const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          SSL_write(ssl, resp, sizeof resp - 1);
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(c);
      }
    });
  }
  ~TlsServer() {
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(Tls, ClientVerifiesNameRootAndPin) {
  KeyPtr ca_key = NewKey(), other_ca_key = NewKey(), leaf_key = NewKey();
  CertPtr ca = MakeCert(ca_key.get(), "Test Root", nullptr, nullptr, nullptr);
  CertPtr other_ca = MakeCert(other_ca_key.get(), "Other Root", nullptr, nullptr, nullptr);
  CertPtr leaf = MakeCert(leaf_key.get(), "localhost", ca.get(), ca_key.get(), "DNS:localhost,IP:127.0.0.1");

  struct Case {
    const char* name;
    std::string host;
    std::string server_name;
    std::string root;
    std::string pin;
    std::string error;  // part of the failure text; empty for success
  };
  const std::string root = Pem(ca.get());
  const std::vector<Case> cases = {
      {"trusted root, host name", "localhost", "", root, "", ""},
      {"trusted root, IP address", "127.0.0.1", "", root, "", ""},
      {"wrong host name", "localhost", "other.example", root, "", "certificate verify failed"},
      {"not signed by a trusted root", "localhost", "", Pem(other_ca.get()), "", "certificate verify failed"},
      {"matching pin", "localhost", "", root, PublicKeySHA256(leaf.get()), ""},
      {"other key pinned", "localhost", "", root, PublicKeySHA256(other_ca.get()), "does not match the pin"},
  };
  TlsServer server(leaf.get(), leaf_key.get(), static_cast<int>(cases.size()));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.dial.tls.root_ca_pem = tc.root;
    o.dial.tls.server_name = tc.server_name;
    o.dial.tls.public_key_sha256 = tc.pin;
    ClientRequest req;
    req.url = "https://" + tc.host + ":" + std::to_string(server.port()) + "/";
    auto resp = HttpClient(o).Do(req);
    if (tc.error.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find(tc.error), std::string::npos) << resp.error().Message();
    }
  }
}

}  // namespace
}  // namespace corvanta::netadapter
