// tls.h: TLS as a stage of the byte stream: the context a pool makes once
// from its settings, and the encrypted stream over a connected socket's
// descriptor. Knows nothing of MySQL packets; OpenSSL's types stay inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mysql_types.h"

struct ssl_st;
struct ssl_ctx_st;

namespace mysql::detail {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const;
};
struct SslFree {
  void operator()(ssl_st* ssl) const;
};

// One pool's TLS setup: TLS 1.2 at least, the trust anchors the mode needs,
// the client's certificate and key. Shared by every connection it opens.
class TlsContext {
 public:
  static std::expected<std::shared_ptr<const TlsContext>, TlsFault> make(const Tls& tls);
  TlsMode mode() const { return mode_; }
  ssl_ctx_st* get() const { return ctx_.get(); }

 private:
  TlsContext(std::unique_ptr<ssl_ctx_st, SslCtxFree> ctx, TlsMode mode)
      : ctx_(std::move(ctx)), mode_(mode) {}
  std::unique_ptr<ssl_ctx_st, SslCtxFree> ctx_;
  TlsMode mode_;
};

// TLS on a connected TCP descriptor whose stall bound is set as socket
// options: every receive and send OpenSSL makes, the handshake's too, goes
// through the plain socket's receive_some and send_all, with the same bound
// and the same words for a failure.
class TlsStream {
 public:
  // The handshake, with SNI for a host name and the certificate checked as
  // the mode says; `host` as the settings name it (dial_host's rules). A
  // certificate refused is an auth error saying why, with the names the
  // certificate holds when it is for another host; a fault on the wire an
  // io failure; anything else the peer sent wrong a protocol error.
  static std::expected<std::unique_ptr<TlsStream>, Error> start(const TlsContext& ctx, int fd,
                                                                std::string_view host);
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ~TlsStream();

  // As Socket's: at least one byte, or the failure (a reset, the peer's end
  // as "unexpected EOF", a stall as "read: i/o timeout").
  std::expected<std::size_t, Error> read_some(std::span<std::uint8_t> out);
  std::expected<void, Error> write_all(std::span<const std::uint8_t> data);

  // "TLSv1.3, TLS_AES_256_GCM_SHA384, " and what was checked: "certificate
  // not checked", "certificate verified, host not checked", or the name of
  // the certificate's that matched the host: "verified DNS:*.example.net".
  std::string summary() const;

  // What the descriptor said last: the BIO's state.
  struct Wire {
    int fd = -1;
    std::optional<Error> failure = std::nullopt;  // of the last receive or send that failed
    bool sent_any = false;                        // a byte of the current write left
  };

 private:
  enum class Op : std::uint8_t { handshake, read, write };
  TlsStream(int fd, TlsMode mode) : wire_{.fd = fd}, mode_(mode) {}
  Error failure(int rc, Op op, bool wrote_any);

  Wire wire_;
  TlsMode mode_;
  std::unique_ptr<ssl_st, SslFree> ssl_;
};

}  // namespace mysql::detail
