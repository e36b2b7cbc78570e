// The TLS stream against a TLS server of the test's own on the other end of
// a socketpair: what the client's hello names, and how the server's end
// reads, also with an error some other use of OpenSSL left queued.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mysql_types.h"
#include "net/tls.h"

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// A server context with a self-signed certificate made here: the client's
// mode is REQUIRED, so nothing checks it.
std::unique_ptr<SSL_CTX, CtxFree> server_context() {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!ctx || !key || !cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("tls stream test");
  const bool made = X509_set_version(cert.get(), 2) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) != nullptr &&
                    X509_set_pubkey(cert.get(), key.get()) == 1 &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), name) == 1 &&
                    X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
                    SSL_CTX_use_certificate(ctx.get(), cert.get()) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
                    // No session tickets after the handshake: OpenSSL's reading of them
                    // would empty the error queue itself, and hide what the client does.
                    SSL_CTX_set_num_tickets(ctx.get(), 0) == 1;
  return made ? std::move(ctx) : nullptr;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The server's side of one connection, in its own thread: the handshake,
// the name the client's hello asked for, then its orderly end (close_notify).
class Server {
 public:
  Server(SSL_CTX* ctx, int fd)
      : thread_([this, ctx, fd] {
          SSL* ssl = SSL_new(ctx);
          if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            return;
          }
          handshake_done_ = SSL_accept(ssl) == 1;
          if (handshake_done_) {
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
              server_name_ = name;
            }
            (void)SSL_shutdown(ssl);
          }
          SSL_free(ssl);
          ERR_clear_error();
        }) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { join(); }

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join().
  bool handshake_done() const { return handshake_done_; }
  const std::optional<std::string>& server_name() const { return server_name_; }

 private:
  bool handshake_done_ = false;
  std::optional<std::string> server_name_;
  std::thread thread_;
};

// Both ends, each bounded so that no fault can hang the test.
std::array<int, 2> connected_pair() {
  std::array<int, 2> fds{-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) return {-1, -1};
  const timeval bound{.tv_sec = 10, .tv_usec = 0};
  for (const int fd : fds) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  return fds;
}

std::shared_ptr<const mysql::detail::TlsContext> client_context() {
  mysql::Tls tls;
  tls.mode = mysql::TlsMode::required;
  auto made = mysql::detail::TlsContext::make(tls);
  return made ? *made : nullptr;
}

// SNI names a host name and never an address, however the settings write it.
TEST(TlsStream, ServerNameSentForAHostNameOnly) {
  struct Case {
    const char* host;
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"localhost", "localhost"},  {"db.example.test", "db.example.test"},
      {"127.0.0.1", std::nullopt}, {"[::1]", std::nullopt},
      {"", std::nullopt},  // the local machine, 127.0.0.1
  };
  const auto server_ctx = server_context();
  const auto client_ctx = client_context();
  ASSERT_TRUE(server_ctx && client_ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto fds = connected_pair();
    ASSERT_GE(fds[0], 0);
    const Fd client_fd(fds[0]);
    const Fd server_fd(fds[1]);
    Server server(server_ctx.get(), server_fd.get());
    auto stream = mysql::detail::TlsStream::start(*client_ctx, client_fd.get(), c.host);
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    server.join();
    EXPECT_TRUE(server.handshake_done());
    EXPECT_EQ(server.server_name(), c.sni);
  }
}

// The server's orderly end (its close_notify) reads as the end, and a write
// to a peer that has gone as a broken pipe, whatever error an earlier use
// of OpenSSL in this thread left on the queue.
TEST(TlsStream, StaleQueuedErrorDoesNotChangeWhatAFailureIs) {
  struct Case {
    const char* name;
    bool write;
    std::string message;
  };
  const Case cases[] = {
      {"read after the server's close_notify", false, "unexpected EOF"},
      {"write after the server closed", true, "write: Broken pipe"},
  };
  const auto server_ctx = server_context();
  const auto client_ctx = client_context();
  ASSERT_TRUE(server_ctx && client_ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fds = connected_pair();
    ASSERT_GE(fds[0], 0);
    const Fd client_fd(fds[0]);
    Fd server_fd(fds[1]);
    Server server(server_ctx.get(), server_fd.get());
    auto stream = mysql::detail::TlsStream::start(*client_ctx, client_fd.get(), "localhost");
    ASSERT_TRUE(stream.has_value()) << stream.error().message;
    server.join();
    server_fd.reset();
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_PACKET);
    std::string message;
    if (c.write) {
      const std::array<std::uint8_t, 4> bytes{1, 0, 0, 0};
      auto wrote = (*stream)->write_all(bytes);
      ASSERT_FALSE(wrote.has_value());
      message = wrote.error().message;
    } else {
      std::array<std::uint8_t, 64> room{};
      auto got = (*stream)->read_some(room);
      ASSERT_FALSE(got.has_value()) << *got << " bytes";
      message = got.error().message;
    }
    EXPECT_EQ(message, c.message);
    ERR_clear_error();
  }
}

}  // namespace
