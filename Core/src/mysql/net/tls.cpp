// tls.cpp: the OpenSSL context and stream, over a BIO of our own that
// reads and writes the descriptor as the plain socket does (fd_io.h) and
// keeps that layer's failure for the stream's error.
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <cstring>
#include <utility>

#include "mysql_setup.h"
#include "net/errors.h"
#include "net/fd_io.h"
#include "net/host.h"
#include "protocol/frames.h"
#include "protocol/openssl_texts.h"

namespace mysql::detail {

void SslCtxFree::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
void SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Room for read-ahead: every receive offers the kernel at least the room
// the plain socket's reads have (kMinReadRoom), two records or more, not
// one per record. No more: each connection keeps the buffer for its life.
// The rest is a record's header and OpenSSL's alignment of its payload.
constexpr std::size_t kReadAhead = protocol::kMinReadRoom + 1024;

// The oldest error OpenSSL queued, its reason in words; the queue emptied,
// so that the next call's SSL_get_error sees only its own.
std::string openssl_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = openssl_reason(code);
  return reason != nullptr ? reason : std::string(fallback);
}

// --- the BIO over the descriptor ---

// A failure is the socket layer's, kept for TlsStream::failure; never a
// retry for OpenSSL: the descriptor blocks, and a stall past the bound has
// ended the wait already.
int wire_read(BIO* b, char* buf, std::size_t len, std::size_t* got) {
  auto* w = static_cast<TlsStream::Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = receive_some(w->fd, {reinterpret_cast<std::uint8_t*>(buf), len});
  if (n) [[likely]] {
    *got = *n;
    return 1;
  }
  w->failure = std::move(n.error());
  return 0;
}

int wire_write(BIO* b, const char* buf, std::size_t len, std::size_t* put) {
  auto* w = static_cast<TlsStream::Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto sent = send_all(w->fd, {reinterpret_cast<const std::uint8_t*>(buf), len});
  if (sent) [[likely]] {
    w->sent_any = w->sent_any || len > 0;
    *put = len;
    return 1;
  }
  w->sent_any = w->sent_any || sent.error().wrote_any;
  w->failure = std::move(sent.error());
  return 0;
}

long wire_ctrl(BIO* /*b*/, int cmd, long /*num*/, void* /*ptr*/) {
  // Nothing is buffered here: a flush has nothing to do; the rest is not offered.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int wire_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

struct MethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

// Made once for the process: the method is a table of functions.
const BIO_METHOD* wire_method() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "group_days socket"));
    if (m && BIO_meth_set_read_ex(m.get(), wire_read) == 1 &&
        BIO_meth_set_write_ex(m.get(), wire_write) == 1 &&
        BIO_meth_set_ctrl(m.get(), wire_ctrl) == 1 &&
        BIO_meth_set_create(m.get(), wire_create) == 1) {
      return m;
    }
    return std::unique_ptr<BIO_METHOD, MethodFree>();
  }();
  return method.get();
}

// --- the context ---

BioPtr memory_of(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::expected<void, TlsFault> add_cas(SSL_CTX* ctx, const std::string& pem) {
  using Part = TlsFault::Part;
  BioPtr in = memory_of(pem);
  if (!in) return std::unexpected(TlsFault{Part::setup, openssl_text("out of memory")});
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      return std::unexpected(TlsFault{Part::ca, openssl_text("certificate not taken")});
    }
    ++added;
  }
  // The end of the text shows as "no start line"; anything else is a fault.
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (added == 0 || !clean_end) {
    const std::string why = added == 0 && clean_end ? std::string("no PEM certificate in it")
                                                    : openssl_text("cannot be parsed");
    ERR_clear_error();
    return std::unexpected(TlsFault{Part::ca, why});
  }
  ERR_clear_error();
  return {};
}

std::expected<void, TlsFault> use_client_pair(SSL_CTX* ctx, const Tls& tls) {
  using Part = TlsFault::Part;
  BioPtr certs = memory_of(tls.cert_pem);
  BioPtr keys = memory_of(tls.key_pem);
  if (!certs || !keys) return std::unexpected(TlsFault{Part::setup, openssl_text("out of memory")});
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    return std::unexpected(TlsFault{
        Part::cert, "no PEM certificate in it (" + openssl_text("cannot be parsed") + ")"});
  }
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
    return std::unexpected(TlsFault{Part::cert, openssl_text("certificate not taken")});
  }
  // The rest of the file, if any, is the chain up to the CA.
  while (true) {
    std::unique_ptr<X509, X509Free> more(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!more) break;
    if (SSL_CTX_add1_chain_cert(ctx, more.get()) != 1) {
      return std::unexpected(TlsFault{Part::cert, openssl_text("chain certificate not taken")});
    }
  }
  ERR_clear_error();
  // No passphrase can be asked for: an encrypted key does not load.
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(
      keys.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key) {
    return std::unexpected(TlsFault{Part::key, "no unencrypted PEM private key in it (" +
                                                   openssl_text("cannot be parsed") + ")"});
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected(TlsFault{Part::pair, "the key does not belong to the certificate"});
  }
  return {};
}

}  // namespace

std::expected<std::shared_ptr<const TlsContext>, TlsFault> TlsContext::make(const Tls& tls) {
  using Part = TlsFault::Part;
  before_openssl_errors();
  ERR_clear_error();
  std::unique_ptr<ssl_ctx_st, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(TlsFault{Part::setup, openssl_text("cannot set up TLS")});
  }
  // A record's header and body in one receive, not two: no system call more
  // per row than without TLS. The record buffers stay for the connection's
  // life (SSL_MODE_RELEASE_BUFFERS stays off): no allocation per row.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadAhead);
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  const bool verify = tls.mode == TlsMode::verify_ca || tls.mode == TlsMode::verify_identity;
  if (verify) {
    if (tls.ca_pem.empty()) {
      if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return std::unexpected(TlsFault{Part::ca, openssl_text("system CA store not loaded")});
      }
    } else if (auto added = add_cas(ctx.get(), tls.ca_pem); !added) {
      return std::unexpected(added.error());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    if (!tls.ca_pem.empty()) {
      // Parsed even where it is not used: a broken file is a broken setting.
      if (auto added = add_cas(ctx.get(), tls.ca_pem); !added)
        return std::unexpected(added.error());
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  if (!tls.cert_pem.empty() || !tls.key_pem.empty()) {
    if (auto used = use_client_pair(ctx.get(), tls); !used) return std::unexpected(used.error());
  }
  return std::shared_ptr<const TlsContext>(new TlsContext(std::move(ctx), tls.mode));
}

namespace {

bool is_address(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::string x509_name_text(const X509_NAME* name) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n > 0 ? n : 0));
}

// The DNS names and addresses a certificate is for, "DNS:a, IP:b"; empty
// when it has none.
std::string names_of(X509* cert) {
  std::string names;
  auto* alt =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  const int count = alt != nullptr ? sk_GENERAL_NAME_num(alt) : 0;
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
    std::string one;
    if (g->type == GEN_DNS) {
      const ASN1_STRING* s = g->d.dNSName;
      one = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const ASN1_STRING* s = g->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      const int len = ASN1_STRING_length(s);
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
      }
      one = std::string("IP:") + text;
    }
    if (one.empty()) continue;
    if (!names.empty()) names += ", ";
    names += one;
  }
  GENERAL_NAMES_free(alt);
  return names;
}

}  // namespace

std::expected<std::unique_ptr<TlsStream>, Error> TlsStream::start(const TlsContext& ctx, int fd,
                                                                  std::string_view host) {
  ERR_clear_error();
  auto name = dial_host(host);
  if (!name) return std::unexpected(name.error());
  std::unique_ptr<TlsStream> s(new TlsStream(fd, ctx.mode()));
  s->ssl_.reset(SSL_new(ctx.get()));
  const BIO_METHOD* method = wire_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (!s->ssl_ || bio == nullptr) {
    BIO_free(bio);
    return std::unexpected(
        protocol_failure("TLS: " + openssl_text("cannot set up the connection")));
  }
  BIO_set_data(bio, &s->wire_);
  SSL_set_bio(s->ssl_.get(), bio, bio);  // the SSL owns it from here
  SSL* ssl = s->ssl_.get();
  const bool address = is_address(*name);
  bool set = true;
  if (!address) set = SSL_set_tlsext_host_name(ssl, name->c_str()) == 1;
  if (set && ctx.mode() == TlsMode::verify_identity) {
    // The alternative names alone, never the subject's CN; a wildcard only
    // as a whole left-most label. An address matches only an IP name.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, name->c_str()) == 1
                  : X509_VERIFY_PARAM_set1_host(param, name->c_str(), name->size()) == 1;
  }
  if (!set) {
    return std::unexpected(
        protocol_failure("TLS: " + openssl_text("cannot name the host " + *name)));
  }
  // Each TLS call below starts on an empty error queue: what another user
  // of OpenSSL left there would read as this call's error (SSL_get_error).
  ERR_clear_error();
  const int rc = SSL_connect(ssl);
  if (rc == 1) return s;
  const long verdict = SSL_get_verify_result(ssl);
  if (ctx.mode() != TlsMode::required && verdict != X509_V_OK) {
    ERR_clear_error();
    std::string why = "server certificate refused: ";
    why += X509_verify_cert_error_string(verdict);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      // The chain the server sent, the server's own certificate first.
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      if (chain != nullptr && sk_X509_num(chain) > 0) {
        X509* own = sk_X509_value(chain, 0);
        const std::string names = names_of(own);
        why += names.empty() ? " (the certificate has no DNS or IP name; its subject " +
                                   x509_name_text(X509_get_subject_name(own)) + " is not one)"
                             : " (" + *name + " is not among: " + names + ")";
      }
    }
    return std::unexpected(Error{.kind = ErrorKind::auth, .message = std::move(why)});
  }
  return std::unexpected(s->failure(rc, Op::handshake, true));
}

TlsStream::~TlsStream() = default;

Error TlsStream::failure(int rc, Op op, bool wrote_any) {
  const int kind = SSL_get_error(ssl_.get(), rc);
  const bool wire = kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_WANT_READ ||
                    kind == SSL_ERROR_WANT_WRITE || kind == SSL_ERROR_ZERO_RETURN;
  if (wire) {
    ERR_clear_error();
    // The peer's close_notify, or a descriptor that said nothing, is the
    // end; else what the descriptor said, in the socket's words.
    Error e = kind != SSL_ERROR_ZERO_RETURN && wire_.failure ? std::move(*wire_.failure)
                                                             : io_failure("unexpected EOF");
    wire_.failure.reset();
    e.wrote_any = wrote_any;
    return e;
  }
  // An alert in the handshake (a protocol version or cipher the server will
  // not take) comes again on every try: the peer's rule, not the wire's.
  if (op == Op::handshake) return protocol_failure("TLS handshake: TLS: " + openssl_text("failed"));
  // An alert or a record that does not decrypt in mid-stream: the stream
  // cannot go on, and the connection is broken as by a reset.
  return io_failure(
      std::string(op == Op::write ? "write" : "read") + ": TLS: " + openssl_text("failed"),
      wrote_any);
}

std::expected<std::size_t, Error> TlsStream::read_some(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  ERR_clear_error();
  const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &got);
  if (rc == 1) [[likely]]
    return got;
  return std::unexpected(failure(rc, Op::read, true));
}

std::expected<void, Error> TlsStream::write_all(std::span<const std::uint8_t> data) {
  std::size_t put = 0;
  wire_.sent_any = false;
  // Blocking, without SSL_MODE_ENABLE_PARTIAL_WRITE: all of it or a failure.
  ERR_clear_error();
  const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
  if (rc == 1) [[likely]]
    return {};
  return std::unexpected(failure(rc, Op::write, wire_.sent_any));
}

std::string TlsStream::summary() const {
  SSL* ssl = ssl_.get();
  std::string s = SSL_get_version(ssl);
  s += ", ";
  s += SSL_get_cipher_name(ssl);
  if (mode_ == TlsMode::required) {
    s += ", certificate not checked";
  } else if (mode_ == TlsMode::verify_ca) {
    s += ", certificate verified, host not checked";
  } else if (const char* name = SSL_get0_peername(ssl)) {
    // The certificate's own name that matched, a wildcard as it stands.
    s += ", verified DNS:";
    s += name;
  } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(ssl))) {
    s += ", verified IP:";
    s += ip;
    OPENSSL_free(ip);
  }
  return s;
}

}  // namespace mysql::detail

namespace mysql {

std::expected<void, TlsFault> check_tls(const Tls& tls) {
  if (tls.mode == TlsMode::disabled && tls.ca_pem.empty() && tls.cert_pem.empty() &&
      tls.key_pem.empty()) {
    return {};
  }
  auto made = detail::TlsContext::make(tls);
  if (!made) return std::unexpected(std::move(made.error()));
  return {};
}

}  // namespace mysql
