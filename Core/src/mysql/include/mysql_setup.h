// mysql_setup.h: the client's functions that need no pool, part of the
// surface mysql_client.h gives other modules: the host it dials, the checks
// of its settings, OpenSSL's allocation set up. Declared apart, at the
// bottom of the client's layers beside mysql_types.h, so that the layer each
// belongs to defines it without seeing the pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mysql_types.h"

namespace mysql {

// The host a connection is made to for the settings host `host`, as the
// client dials it: the local machine over IPv4 when none is named.
std::string_view host_or_local(std::string_view host);

// Whether a pool could set TLS up as `tls` asks: each PEM text parses, the
// key belongs to the certificate. The text says what is wrong.
std::expected<void, TlsFault> check_tls(const Tls& tls);

// Whether `pem` (Settings::server_key_pem) is an RSA public key in PEM,
// as "BEGIN PUBLIC KEY" or "BEGIN RSA PUBLIC KEY"; the text says what is
// wrong. Empty is no key and passes.
std::expected<void, std::string> check_server_key(std::string_view pem);

// OpenSSL 3.0's record layer takes a small block for every record it writes
// or reads and frees it at once: four allocations an updated row over TLS.
// From this call on, OpenSSL's small blocks are kept when freed and handed
// out again (a few dozen at most), so a pass allocates nothing per row. Call
// it first thing in main, before anything uses OpenSSL; false when that is
// too late, and OpenSSL then allocates as before. The cache reads the C
// library malloc's own block sizes, so it goes only over OpenSSL's default
// functions: with others set before it, they stay, and this gives false.
bool reuse_small_openssl_blocks();

// OpenSSL loads the texts of all of libcrypto's errors at its first use of
// the error queue, which every TLS connection makes: about 0.3 MiB of the
// process's memory (libcrypto's pages and heap) for texts that only a
// failure's message reads. After this call the client has them put off at
// its first use of OpenSSL and loaded when a message first needs one, the
// same texts; only the providers', the decoders' and the encoders', which
// OpenSSL 3.0 cannot load later, are then missing, and such a message keeps
// its own words alone. The call itself does nothing of OpenSSL's (a pass
// without TLS never starts the error queue). Call it first thing in main:
// where anything else used OpenSSL's error queue before the client, the
// texts load as before.
void defer_openssl_error_texts();

}  // namespace mysql
