// common.h — the pieces of script every fake-server test shares: the login,
// the "SET NAMES utf8" exchange, statements and results, and the client's
// settings pointing at the fake server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_server.h"
#include "mysql_client.h"
#include "wire.h"

namespace fake {

inline constexpr std::string_view kUser = "meter reader \xc3\xbc";
inline constexpr std::string_view kPassword = "s3cr3t-P\xc3\xa4ss";
inline constexpr std::string_view kDatabase = "tarvolen";

// Settings for the fake server, with the fixed local time and a stall bound
// far shorter than the client's own, so that no test waits long on a silent
// peer, yet long enough for a 16 MiB packet on a machine busy with the
// other suites beside it.
mysql::Settings fake_settings(const FakeServer& server, std::string_view password = kPassword,
                              std::string_view database = kDatabase);

// Passes when the handshake response names `plugin` and carries `auth`.
Check is_handshake(std::string plugin, Bytes auth);

// Greeting, then a handshake response with the native scramble of `password`
// for the greeting's challenge, then OK.
Script login(const Greeting& g = {}, std::string_view password = kPassword);
// "SET NAMES utf8" answered with OK.
Script set_names_ok();
// login + set_names_ok: a connection ready for statements.
Script ready(const Greeting& g = {});
// The statement, answered with OK and the affected row count.
Script exec_ok(std::string_view sql, std::uint64_t affected);

// One send step for each payload.
Script send_each(std::vector<Bytes> payloads);

using Row = std::vector<std::optional<std::string>>;
// Column count, definitions, EOF, rows, EOF.
Script result_set(const std::vector<std::string>& columns, const std::vector<Row>& rows);

// Failure text naming each connection whose bytes hold `secret`; "" if none.
std::string leaks(const FakeServer& server, std::string_view secret);

using gdtest::marked_texts;

}  // namespace fake
