// host.cpp: the settings host read for dialing.
#include "net/host.h"

#include "net/errors.h"

namespace mysql {

std::string_view host_or_local(std::string_view host) {
  return host.empty() ? std::string_view("127.0.0.1") : host;
}

}  // namespace mysql

namespace mysql::detail {

std::expected<std::string, Error> dial_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(network_error("host " + std::string(host) + ": missing ']'"));
    }
    if (close + 1 != name.size()) {
      return std::unexpected(network_error("host " + std::string(host) + ": text after ']'"));
    }
    name = name.substr(1, close - 1);
  } else if (name.find(':') != std::string_view::npos) {
    return std::unexpected(
        network_error("host " + std::string(host) + ": an IPv6 host needs brackets"));
  }
  if (name.find_first_of("[]") != std::string_view::npos) {
    return std::unexpected(network_error("host " + std::string(host) + ": unexpected bracket"));
  }
  return std::string(host_or_local(name));
}

}  // namespace mysql::detail
