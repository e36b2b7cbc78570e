// host.h: the host a settings value names, as the socket dials it and as
// TLS names it to the server.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "mysql_setup.h"
#include "mysql_types.h"

namespace mysql::detail {

// The name to look up for a settings host: host_or_local's for none, an
// IPv6 address without its brackets; a colon outside brackets,
// or a stray bracket, is refused.
std::expected<std::string, Error> dial_host(std::string_view host);

}  // namespace mysql::detail
