// Texts of the server's making that hold a line feed and what follows it, or
// bytes that are not UTF-8, in a client line: each reaches the operator as
// one line of text, never as a second line that looks like the client's own
// nor as bytes that a journal takes for binary.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "mysql_client.h"
#include "wire.h"

namespace fake {
namespace {

// What follows the line feed looks like a whole line of the client's.
const std::string kForged = "x\n[mysql] 2026/03/04 05:06:07 login: forged";
const std::string kForgedShown = "x?[mysql] 2026/03/04 05:06:07 login: forged";
// A latin1 server's text, with an 8-bit CSI: not UTF-8, which a journal
// would store as binary, and a terminal might act on.
const std::string kLatin1 =
    "Zugriff f\xfcr \xe4\x9b"
    "2J verweigert";
const std::string kLatin1Shown = "Zugriff f?r ??2J verweigert";

// Every line an operator gets from the operation, as it stands: the
// client's lines, then the failure as the status line and the checker show it.
std::vector<std::string> operator_lines(const std::string& captured,
                                        const std::optional<mysql::Error>& failure) {
  std::string all = captured;
  if (failure) all += "(failure) " + mysql::one_line(*failure) + "\n";
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string client_line(std::string_view marked_text) {
  return "[mysql] " + std::string(gdtest::kFixedStamp) + " " + std::string(marked_text);
}

// Each text where the server may put it, and the lines it gives.
void server_texts_shown(const std::string& forged, const std::string& shown) {
  Greeting forged_greeting;
  forged_greeting.plugin = forged;
  const std::string not_supported = "': this authentication plugin is not supported";
  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"plugin name of the greeting",
       join({login(forged_greeting), set_names_ok(), exec_ok("UPDATE t SET v = 1", 1)}),
       {client_line("greeting: unknown auth plugin:" + shown),
        client_line("greeting: could not use requested auth plugin '" + shown + not_supported)}},
      {"error message of the server",
       join({ready(),
             {expect_command("update", is_query("UPDATE t SET v = 1")),
              send(err(1146, "42S02", forged))}}),
       {"(failure) " + shown + " [1146]"}},
      {"plugin name of an auth switch",
       {send(greeting({})), expect("handshake response", any_packet()),
        send(auth_switch(forged, ""))},
       {client_line("login: unknown auth plugin:" + shown),
        "(failure) the server asks for auth plugin '" + shown + "', which is refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.script});
    StderrCapture err;
    std::optional<mysql::Error> failure;
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("UPDATE t SET v = 1");
      if (!r) failure = r.error();
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(operator_lines(err.text(), failure), c.lines) << err.text();
  }
}

// Texts of the server's making that hold a line feed, or bytes that are not
// UTF-8, in the greeting, an error and an auth switch.
TEST(ForgedLine, ServerTextsGiveOneLineOfTextEach) {
  for (const auto& [forged, shown] :
       {std::pair{kForged, kForgedShown}, std::pair{kLatin1, kLatin1Shown}}) {
    SCOPED_TRACE(shown);
    server_texts_shown(forged, shown);
  }
}

}  // namespace
}  // namespace fake
