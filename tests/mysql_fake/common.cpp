// common.cpp — shared script pieces of the fake-server tests.
#include "common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace fake {

// Builds the step lists that a FakeServer plays back, small ones joined into larger: ready() is
// login() followed by set_names_ok(), and statement scripts go after it. Steps hold bare payloads;
// the player adds packet headers and sequence ids as it sends. Checks return an empty string to
// pass, else the failure text.
mysql::Settings fake_settings(const FakeServer& server, std::string_view password,
                              std::string_view database) {
  mysql::Settings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.user = kUser;
  s.password = password;
  s.database = database;
  s.local_time = [] { return gdtest::fixed_local_time(); };
  s.io_stall_limit = std::chrono::seconds(30);
  return s;
}

Check is_handshake(std::string plugin, Bytes auth) {
  // Owns copies of both values, since the check runs later on the connection's thread.
  return [plugin = std::move(plugin), auth = std::move(auth)](View payload) {
    auto r = parse_handshake_response(payload);
    if (!r) return r.error();
    // An absent method name compares unequal to any string, so it fails here too.
    if (r->plugin != plugin) {
      return "method " + r->plugin.value_or("(none)") + ", expected " + plugin;
    }
    if (!std::ranges::equal(r->auth, auth)) {
      return "auth response [" + hex(r->auth) + "], expected [" + hex(auth) + "]";
    }
    return std::string();
  };
}

Script login(const Greeting& g, std::string_view password) {
  return {
      send(greeting(g)),
      expect("handshake response",
             is_handshake("mysql_native_password", native_scramble(password, g.challenge))),
      send(ok()),
  };
}

Script set_names_ok() {
  // As a command it must restart at sequence id 0, whereas the login's packets count on: greeting
  // 0, response 1, OK 2.
  return {expect_command("SET NAMES utf8", is_query("SET NAMES utf8")), send(ok())};
}

Script ready(const Greeting& g) { return join({login(g), set_names_ok()}); }

Script exec_ok(std::string_view sql, std::uint64_t affected) {
  return {expect_command(std::string(sql), is_query(sql)), send(ok(affected))};
}

Script send_each(std::vector<Bytes> payloads) {
  Script s;
  for (Bytes& p : payloads) s.push_back(send(std::move(p)));
  return s;
}

Script result_set(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  Script s = send_each(result_head(columns));
  for (const auto& r : rows) s.push_back(send(row(r)));
  s.push_back(send(eof()));
  return s;
}

std::string leaks(const FakeServer& server, std::string_view secret) {
  std::string out;
  for (int i = 0; i < server.connections(); ++i) {
    // Searches the raw bytes, including those that arrived after the script ended, so call
    // finish() first.
    if (contains(server.received(static_cast<std::size_t>(i)), secret)) {
      out += "connection " + std::to_string(i + 1) + " received it in clear text\n";
    }
  }
  return out;
}

}  // namespace fake
