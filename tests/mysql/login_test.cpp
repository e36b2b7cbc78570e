// Every login path as a row of bytes: the server's packets in, the client's
// packets and the outcome out, through the login state machine alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth_oracles.h"
#include "sansio/login.h"
#include "server_packets.h"

namespace {

using namespace std::string_literals;
using mysql::ErrorKind;
using mysql::detail::Login;
using Kind = mysql::detail::Step::Kind;

// Plays the server's side of a login against Login, with no socket. A Case lists server packets
// with the reply each must draw, and the outcome of the last one; run() feeds them in order to a
// single Login and hands the replies to expect_sent(), which picks the comparison by Sent::Shape.
// Hash answers are compared byte for byte with the constants here, while a password under RSA is
// decrypted with the test key first.
const std::string kChallenge(  // 20 bytes, 1..20
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14");
// Differs from kChallenge in each of its 20 bytes, so an answer that still used the greeting's
// challenge after a switch would not match.
const std::string kSwitchChallenge = "ABCDEFGHIJKLMNOPQRST";
constexpr const char* kPassword = "secret";
// Worked out apart from the client for kPassword:
// SHA1(pw) ^ SHA1(challenge + SHA1(SHA1(pw))), and the same with SHA-256
// and the challenge last.
const std::string kNativeScramble =
    "\xb3\x2b\xb3\xa5\x83\xe1\x34\x0c\x0a\x11\x08\xd5\x8b\x1b\xe4\x97\x81\xad\x8c\x2f";
const std::string kNativeScrambleOfSwitch =
    "\x28\x44\x15\x90\x67\x42\x85\xe7\xd0\x3c\xae\x7a\xf2\x37\x50\x47\x97\xf7\x0e\x91";
const std::string kSha2Scramble =
    "\x74\x6e\xbe\x20\x5d\x56\xa0\x70\x7a\xcb\x3e\x79\x6e\x83\x4e\x0d\xd7\xb1\xd6\x17\x43\xb2\x6b"
    "\xd5\x20\x2c\x7a\x62\x32\x30\xc7\xc9";
const std::string kSha2ScrambleOfSwitch =
    "\xd7\x21\xe1\x83\xc1\xf0\x36\xa1\x96\xc1\x38\x92\x01\xb8\xd5\x3f\x38\x06\x4a\x16\xf1\xd0\x92"
    "\x36\x83\xab\x88\x67\x63\x15\x2d\x75";
// Longer than the challenge, so that mixing it in must wrap around.
const std::string kLongPassword = "a much longer p\xc3\xa4ssword than twenty bytes";
// kLongPassword is 41 bytes, yet its hash answers keep the digest lengths of 20 and 32. The
// wrap-around matters in the RSA rows, where the password itself is mixed with the challenge.
const std::string kLongNativeScramble =
    "\x44\x14\x20\x19\xf6\xec\xb7\x04\xe0\xf3\xd5\x1b\x0e\xd8\x71\x98\x32\x9e\xbb\x3e";
const std::string kLongSha2Scramble =
    "\x82\x16\x84\x23\x8f\x02\x7f\x10\xe8\x13\x64\x83\xc8\xa1\x43\x05\x6e\x25\x3a\x94\x4b\xb6\xcb"
    "\x12\x66\xe4\xaa\xaa\x83\xfe\x13\xf1";
const std::string kLongSha2ScrambleOfSwitch =
    "\xeb\x8e\x8d\xcc\x81\xad\xe8\xb9\x35\xdf\x44\xab\x55\x9f\xdd\x84\xd5\x43\xc9\xbe\x36\x35\x20"
    "\xff\x53\xd8\x5c\x7d\xb0\xa9\x6f\x82";

using namespace gdtest::packets;

// Bit 0x800, the TLS offer, is clear. Plugin auth (bit 19) and length-encoded auth data (bit 21)
// are set; rows that need a server without one of them mask it out.
constexpr std::uint32_t kMariaDbCaps = 0xf7fe | (0x81bf << 16);  // as MariaDB 10.11 offers

Bytes greeting(const std::string& plugin, std::uint32_t caps = kMariaDbCaps,
               std::uint8_t protocol = 10) {
  Greeting g;
  g.protocol = protocol;
  g.caps = caps;
  g.challenge = kChallenge;
  g.plugin = plugin;
  return gdtest::packets::greeting(g);
}
Bytes err(std::uint16_t code, std::string_view text) {
  // Qualified because the err above hides the one the using directive brings in. SQLSTATE 28000
  // goes with whatever code is given; run() compares just the kind and the number.
  return gdtest::packets::err(code, "28000", text);
}
Bytes switch_to(const std::string& plugin, const std::string& challenge) {
  // The NUL after the challenge belongs to the packet, not to the challenge: the under_key rows
  // hand the 20 bytes alone to the check.
  return gdtest::packets::auth_switch(plugin, challenge + '\0');
}

// ---- What the client must send ----
struct Sent {
  // The under_key shapes cannot be compared directly, as OAEP padding is random and the same
  // password encrypts to different bytes each time. For them `bytes` holds the challenge, and the
  // check decrypts.
  enum class Shape { exact, response, under_key, response_under_key };
  Shape shape = Shape::exact;
  std::string bytes;   // exact: the payload; response: the auth data; under_key: the challenge
  std::string plugin;  // response: the method it names
};
Sent exact(const std::string& b) { return {Sent::Shape::exact, b, {}}; }
Sent response(const std::string& auth, const std::string& plugin) {
  return {Sent::Shape::response, auth, plugin};
}
// The password under the test key, mixed with `challenge`.
Sent under_key(const std::string& challenge) { return {Sent::Shape::under_key, challenge, {}}; }
// A handshake response whose auth data is that.
Sent response_under_key(const std::string& challenge, const std::string& plugin) {
  return {Sent::Shape::response_under_key, challenge, plugin};
}

// One packet from the server and what the client does about it. In the last exchange of a case a
// missing reply means something else: run() then compares the step with the outcome and does not
// expect a read.
struct Exchange {
  Bytes server;
  std::optional<Sent> reply = std::nullopt;  // nullopt: the client sends nothing, reads on
};

// kind and code are looked at just when logged_in is false, so their values in kLoggedIn are
// fillers.
struct Outcome {
  bool logged_in = false;
  ErrorKind kind = ErrorKind::protocol;
  std::uint16_t code = 0;
};
const Outcome kLoggedIn{true, ErrorKind::protocol, 0};
Outcome failed(ErrorKind kind, std::uint16_t code = 0) { return {false, kind, code}; }

// Positional rows pass {} for notes to reach the password and database; rows that set server_key
// name their fields, which must stay in declaration order. A row needs at least one exchange, or
// run() never checks its outcome.
struct Case {
  const char* name;
  std::vector<Exchange> exchanges;  // the last one's step is the outcome
  Outcome outcome;
  // g++ warns of fields left out of a case unless they have an initializer.
  std::vector<std::string> notes{};  // NOLINT(readability-redundant-member-init)
  std::string password = kPassword;
  std::string database = "metering";
  // The server's key in the settings: the test key's public half, or none.
  std::string server_key{};  // NOLINT(readability-redundant-member-init)
};

// Decrypts with the test key and compares the result with the password mixed with the challenge by
// the test's own helper. `challenge` has to be that of the greeting or of the switch that followed
// it, so a stale one shows up here.
void expect_under_key(const std::string& got, const std::string& challenge, const Case& c) {
  const auto plain = gdtest::TestKey::shared().decrypt(
      {reinterpret_cast<const std::uint8_t*>(got.data()), got.size()});
  ASSERT_TRUE(plain.has_value()) << "not RSA-OAEP (SHA-1) under the server's key";
  EXPECT_EQ(plain.value_or(gdtest::Octets{}), gdtest::xor_with_challenge(c.password, challenge));
}

// HandshakeResponse41, read by its documented layout:
//   caps<4> max_packet<4> charset<1> filler<23> user<NUL> auth_len<1> auth
//   [database<NUL>] plugin<NUL>
// where auth_len is length-encoded (0xfc and two bytes past 250) with the
// flag for it, which goes only with an answer longer than one byte can say.
void expect_response(const std::string& got, const Sent& want, const Case& c) {
  // 4 + 4 + 1 + 23 gives 32 fixed bytes, and the user name needs at least its NUL. Checked first
  // because the reads below index straight into the string.
  ASSERT_GE(got.size(), 33U);
  std::uint32_t caps = 0;
  // Little-endian: 8d a2 0a 00 gives 0x000aa28d. The cast to uint8_t comes first because a signed
  // char holding 0x8d would otherwise widen to 0xffffff8d and set the upper bits.
  for (int i = 0; i < 4; ++i)
    caps |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(got[i])) << (8 * i);
  EXPECT_EQ(caps & kConnectWithDb, c.database.empty() ? 0U : kConnectWithDb);
  std::size_t at = 32;
  const std::size_t user_end = got.find('\0', at);
  ASSERT_NE(user_end, std::string::npos);
  EXPECT_EQ(got.substr(at, user_end - at), "grouper");
  at = user_end + 1;
  ASSERT_LT(at, got.size());
  std::size_t auth_len = static_cast<std::uint8_t>(got[at++]);
  const bool lenenc = (caps & kPluginAuthLenencData) != 0;
  // 0xfc is a prefix just when the flag is set; without it the same byte is a plain length of 252.
  // The two bytes after it are little-endian, so fc 00 01 reads as 0 + (1 << 8) = 256.
  if (lenenc && auth_len == 0xfc) {
    ASSERT_LE(at + 2, got.size());
    auth_len = static_cast<std::uint8_t>(got[at]) |
               (static_cast<std::size_t>(static_cast<std::uint8_t>(got[at + 1])) << 8);
    at += 2;
  }
  // Holds in both directions: a 20-byte scramble must go without the flag, and 256 bytes of RSA
  // output must go with it.
  EXPECT_EQ(lenenc, auth_len > 255) << "length-encoded auth data flag";
  const std::string auth = got.substr(at, auth_len);
  if (want.shape == Sent::Shape::response_under_key) {
    expect_under_key(auth, want.bytes, c);
  } else {
    EXPECT_EQ(auth, want.bytes);
  }
  at += auth_len;
  if (!c.database.empty()) {
    const std::size_t db_end = got.find('\0', at);
    ASSERT_NE(db_end, std::string::npos);
    EXPECT_EQ(got.substr(at, db_end - at), c.database);
    at = db_end + 1;
  }
  // Compares all that is left, so stray bytes after the plugin name's NUL fail as well as a wrong
  // name.
  EXPECT_EQ(got.substr(at), want.plugin + '\0');
}

void expect_sent(const std::string& got, const Sent& want, const Case& c) {
  switch (want.shape) {
    case Sent::Shape::exact:
      EXPECT_EQ(got, want.bytes);
      return;
    case Sent::Shape::response:
    case Sent::Shape::response_under_key:
      expect_response(got, want, c);
      return;
    case Sent::Shape::under_key:
      expect_under_key(got, want.bytes, c);
      return;
  }
}

// Drives one case through one Login. A packet with a reply must give a write step, one without a
// read step, and a last one without a reply is matched with the outcome. On the caching_sha2 fast
// path the greeting draws a write, 0x03 a read and OK the done step. A fatal check ends this case,
// and the table's loop goes on with the next.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  mysql::Settings settings;
  settings.user = "grouper";
  settings.password = c.password;
  settings.database = c.database;
  settings.server_key_pem = c.server_key;
  Login login(settings);
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < c.exchanges.size(); ++i) {
    SCOPED_TRACE("server packet " + std::to_string(i + 1));
    const Exchange& ex = c.exchanges[i];
    const mysql::detail::Step step = login.on_packet(ex.server);
    // Copied after each packet, while the expected lists name a note once. That works out just if
    // notes() holds those of the latest packet alone; a list that grew over the login would show
    // repeats here.
    notes.insert(notes.end(), login.notes().begin(), login.notes().end());
    if (i + 1 < c.exchanges.size() || ex.reply) {
      if (!ex.reply) {
        ASSERT_EQ(step.kind, Kind::read) << login.take_error().message;
        continue;
      }
      ASSERT_EQ(step.kind, Kind::write) << login.take_error().message;
      expect_sent(std::string(step.packet.begin(), step.packet.end()), *ex.reply, c);
      continue;
    }
    if (c.outcome.logged_in) {
      EXPECT_EQ(step.kind, Kind::done) << login.take_error().message;
    } else {
      ASSERT_EQ(step.kind, Kind::failed);
      const mysql::Error e = login.take_error();
      EXPECT_EQ(e.kind, c.outcome.kind) << e.message;
      EXPECT_EQ(e.server_code, c.outcome.code) << e.message;
      // The error text must not carry the password. An empty password would be found at position 0
      // of any string, so a 0x01 byte is searched for in its place.
      EXPECT_EQ(e.message.find(c.password.empty() ? "\x01" : c.password), std::string::npos);
    }
  }
  // Compared as a whole: number and order matter, and a row that lists no notes requires that
  // there were none.
  EXPECT_EQ(notes, c.notes);
}

const std::string kNative = "mysql_native_password";
const std::string kSha2 = "caching_sha2_password";
const std::string kSha256 = "sha256_password";

// Covers native, caching_sha2 and sha256, named in the greeting or reached by a switch. After a
// switch both the scramble and the RSA mix must use kSwitchChallenge.
TEST(LoginTable, EveryMethodLogsIn) {
  const std::string pem = gdtest::TestKey::shared().public_pem();
  // An empty server_key means no key in the settings, so with an empty pem the "key set" rows
  // would test the key request instead. The same pem also serves as the key the server sends.
  ASSERT_FALSE(pem.empty());
  // Full caching_sha2 authentication, traced: the greeting draws the 32-byte scramble, 0x04 the
  // key request 0x02, the PEM the password under that key, and OK ends the login. With the key in
  // the settings 0x04 draws the encrypted password at once, so that row is one exchange shorter.
  // sha256 asks with 0x01 instead, and answers an empty password with one NUL where the other two
  // methods send nothing.
  const Case cases[] = {
      {"native password",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {ok()}},
       kLoggedIn},
      {"native, empty password answers with empty data",
       {{greeting(kNative), response("", kNative)}, {ok()}},
       kLoggedIn,
       {},
       ""},
      {"no database named",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {ok()}},
       kLoggedIn,
       {},
       kPassword,
       ""},
      {"caching_sha2, fast path",
       {{greeting(kSha2), response(kSha2Scramble, kSha2)}, {auth_more("\x03")}, {ok()}},
       kLoggedIn},
      {"caching_sha2, full authentication asks for the key",
       {{greeting(kSha2), response(kSha2Scramble, kSha2)},
        {auth_more("\x04"), exact("\x02")},
        {auth_more(pem), under_key(kChallenge)},
        {ok()}},
       kLoggedIn},
      {"sha256 with a password asks for the key",
       {{greeting(kSha256), response("\x01", kSha256)},
        {auth_more(pem), under_key(kChallenge)},
        {ok()}},
       kLoggedIn},
      {"sha256 with an empty password sends one zero byte",
       {{greeting(kSha256), response("\x00"s, kSha256)}, {ok()}},
       kLoggedIn,
       {},
       ""},
      {"switch to native scrambles the new challenge",
       {{greeting(kSha2), response(kSha2Scramble, kSha2)},
        {switch_to(kNative, kSwitchChallenge), exact(kNativeScrambleOfSwitch)},
        {ok()}},
       kLoggedIn},
      {"caching_sha2, empty password answers with empty data",
       {{greeting(kSha2), response("", kSha2)}, {ok()}},
       kLoggedIn,
       {},
       ""},
      {"caching_sha2, full authentication with a long password",
       {{greeting(kSha2), response(kLongSha2Scramble, kSha2)},
        {auth_more("\x04"), exact("\x02")},
        {auth_more(pem), under_key(kChallenge)},
        {ok()}},
       kLoggedIn,
       {},
       kLongPassword},
      {"sha256 with a long password",
       {{greeting(kSha256), response("\x01", kSha256)},
        {auth_more(pem), under_key(kChallenge)},
        {ok()}},
       kLoggedIn,
       {},
       kLongPassword},
      {"switch to caching_sha2, fast path",
       {{greeting(kNative), response(kNativeScramble, kNative)},
        {switch_to(kSha2, kSwitchChallenge), exact(kSha2ScrambleOfSwitch)},
        {auth_more("\x03")},
        {ok()}},
       kLoggedIn},
      {"switch to caching_sha2, full authentication with a long password",
       {{greeting(kNative), response(kLongNativeScramble, kNative)},
        {switch_to(kSha2, kSwitchChallenge), exact(kLongSha2ScrambleOfSwitch)},
        {auth_more("\x04"), exact("\x02")},
        {auth_more(pem), under_key(kSwitchChallenge)},
        {ok()}},
       kLoggedIn,
       {},
       kLongPassword},
      {"switch to sha256 with an empty password sends one zero byte",
       {{greeting(kNative), response("", kNative)},
        {switch_to(kSha256, kSwitchChallenge), exact("\x00"s)},
        {ok()}},
       kLoggedIn,
       {},
       ""},
      {"switch to sha256 with a password asks for the key",
       {{greeting(kNative), response(kNativeScramble, kNative)},
        {switch_to(kSha256, kSwitchChallenge), exact("\x01")},
        {auth_more(pem), under_key(kSwitchChallenge)},
        {ok()}},
       kLoggedIn},
      // The server's key in the settings: the password under it at once,
      // never a request for the key.
      {.name = "key set: sha256 answers the greeting with the password under it",
       .exchanges = {{greeting(kSha256), response_under_key(kChallenge, kSha256)}, {ok()}},
       .outcome = kLoggedIn,
       .server_key = pem},
      {.name = "key set: caching_sha2 full authentication sends the password under it",
       .exchanges = {{greeting(kSha2), response(kSha2Scramble, kSha2)},
                     {auth_more("\x04"), under_key(kChallenge)},
                     {ok()}},
       .outcome = kLoggedIn,
       .server_key = pem},
      {.name = "key set: switch to sha256",
       .exchanges = {{greeting(kNative), response(kNativeScramble, kNative)},
                     {switch_to(kSha256, kSwitchChallenge), under_key(kSwitchChallenge)},
                     {ok()}},
       .outcome = kLoggedIn,
       .server_key = pem},
      {.name = "key set: switch to caching_sha2, full authentication with a long password",
       .exchanges = {{greeting(kNative), response(kLongNativeScramble, kNative)},
                     {switch_to(kSha2, kSwitchChallenge), exact(kLongSha2ScrambleOfSwitch)},
                     {auth_more("\x04"), under_key(kSwitchChallenge)},
                     {ok()}},
       .outcome = kLoggedIn,
       .password = kLongPassword,
       .server_key = pem},
      {.name = "key set: sha256 with an empty password still sends one zero byte",
       .exchanges = {{greeting(kSha256), response("\x00"s, kSha256)}, {ok()}},
       .outcome = kLoggedIn,
       .password = "",
       .server_key = pem},
  };
  for (const Case& c : cases) run(c);
}

// A method the client refuses or does not know: named in the greeting it
// is answered as native, and the server may then switch or refuse; named in
// a switch request it ends the login before the password goes out.
TEST(LoginTable, RefusedMethods) {
  // The notes depend on where the method was named: a refused method gives one note in a greeting
  // and none in a switch, an unknown one gives two and one.
  struct Refused {
    std::string method;
    std::vector<std::string> greeting_notes;
    std::vector<std::string> switch_notes;
  };
  const auto not_supported = [](const std::string& method) {
    return "could not use requested auth plugin '" + method +
           "': this authentication plugin is not supported";
  };
  const Refused methods[] = {
      {"mysql_clear_password", {not_supported("mysql_clear_password")}, {}},
      {"mysql_old_password", {not_supported("mysql_old_password")}, {}},
      {"dialog_x",
       {"unknown auth plugin:dialog_x", not_supported("dialog_x")},
       {"unknown auth plugin:dialog_x"}},
  };
  for (const Refused& m : methods) {
    const std::string in_greeting = "greeting names " + m.method;
    run({in_greeting.c_str(),
         {{greeting(m.method), response(kNativeScramble, kNative)}, {ok()}},
         kLoggedIn,
         m.greeting_notes});
    // The switch carries no challenge, as the method's name alone must end the login. The last
    // exchange has no reply, so a write step would fail the row.
    const std::string in_switch = "switch to " + m.method;
    run({in_switch.c_str(),
         {{greeting(kNative), response(kNativeScramble, kNative)}, {switch_to(m.method, "")}},
         failed(ErrorKind::auth),
         m.switch_notes});
  }
}

// The kind tells the failures apart: server for an ERR packet, with its number; auth when the
// method, the key or the number of rounds rules the login out; protocol for packets that are
// malformed, out of place or from a server too old. The first two rows still log in, since a
// greeting without a method name is answered as native.
TEST(LoginTable, UnusualAndBadServers) {
  const std::string pem = gdtest::TestKey::shared().public_pem();
  ASSERT_FALSE(pem.empty());
  std::vector<Exchange> endless{{greeting(kSha2), response(kSha2Scramble, kSha2)}};
  // 0x03 draws no reply, so run() wants a read step for all but the last of these; packet
  // kMaxAuthRounds after the greeting must be the one that fails. This pins the limit from both
  // sides.
  for (int i = 0; i < mysql::detail::kMaxAuthRounds; ++i) endless.push_back({auth_more("\x03")});
  // A greeting without the plugin-auth flag ends before any method name.
  const Bytes without_plugin_auth = greeting("", kMariaDbCaps & ~kPluginAuth);
  Bytes cut_short = greeting(kNative);
  // 20 bytes cannot hold a full greeting: the challenge alone takes that much, and the protocol
  // byte comes on top.
  cut_short.resize(20);
  // Rows that end on a key from other() must fail with no further write, the password having gone
  // out under the key from the settings. In the last row 256 bytes of RSA output meet a one-byte
  // length that ends at 255, so the login must stop at the greeting with no response sent.
  const Case cases[] = {
      {"greeting names no method",
       {{greeting(""), response(kNativeScramble, kNative)}, {ok()}},
       kLoggedIn},
      {"greeting of a server without plugin auth",
       {{without_plugin_auth, response(kNativeScramble, kNative)}, {ok()}},
       kLoggedIn},
      {"bare switch request means the old password method",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {as_bytes("\xfe")}},
       failed(ErrorKind::auth)},
      {"access denied",
       {{greeting(kNative), response(kNativeScramble, kNative)},
        {err(1045, "Access denied for user 'grouper'")}},
       failed(ErrorKind::server, 1045)},
      {"error in place of the greeting",
       {{err(1040, "Too many connections")}},
       failed(ErrorKind::server, 1040)},
      {"protocol 9", {{greeting(kNative, kMariaDbCaps, 9)}}, failed(ErrorKind::protocol)},
      {"server without 4.1",
       {{greeting(kNative, kMariaDbCaps & ~kProtocol41)}},
       failed(ErrorKind::protocol)},
      {"greeting cut short", {{cut_short}}, failed(ErrorKind::protocol)},
      {"more data where native expects none",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {auth_more("\x03")}},
       failed(ErrorKind::protocol)},
      {"caching_sha2 data that is neither verdict",
       {{greeting(kSha2), response(kSha2Scramble, kSha2)}, {auth_more("\x07")}},
       failed(ErrorKind::protocol)},
      {"LOCAL INFILE request in the login",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {local_infile("/etc/passwd")}},
       failed(ErrorKind::protocol)},
      {"empty packet",
       {{greeting(kNative), response(kNativeScramble, kNative)}, {Bytes{}}},
       failed(ErrorKind::protocol)},
      {"a key that is no key",
       {{greeting(kSha256), response("\x01", kSha256)},
        {auth_more("-----BEGIN PUBLIC KEY-----\n")}},
       failed(ErrorKind::auth)},
      {"a server that never finishes", endless, failed(ErrorKind::auth)},
      // With the server's key set, a key the server offers is someone
      // else's: nothing goes out under it.
      {.name = "key set: sha256 server sends a key anyway",
       .exchanges = {{greeting(kSha256), response_under_key(kChallenge, kSha256)},
                     {auth_more(gdtest::TestKey::other().public_pem())}},
       .outcome = failed(ErrorKind::auth),
       .server_key = pem},
      {.name = "key set: caching_sha2 server sends a key after the password",
       .exchanges = {{greeting(kSha2), response(kSha2Scramble, kSha2)},
                     {auth_more("\x04"), under_key(kChallenge)},
                     {auth_more(gdtest::TestKey::other().public_pem())}},
       .outcome = failed(ErrorKind::protocol),
       .server_key = pem},
      // 256 bytes do not fit the one-byte length such a server reads.
      {.name = "key set: sha256 greeting without length-encoded auth data",
       .exchanges = {{greeting(kSha256, kMariaDbCaps & ~kPluginAuthLenencData)}},
       .outcome = failed(ErrorKind::auth),
       .server_key = pem},
  };
  for (const Case& c : cases) run(c);
}

// A login that is cut off leaves nothing of the password in what it sent.
TEST(LoginTable, PasswordNeverSentInTheClear) {
  // No key in the settings, and a method that sends the password itself once it has one, so the
  // first answer may be no more than the key request.
  mysql::Settings settings;
  settings.user = "grouper";
  settings.password = kPassword;
  Login login(settings);
  auto step = login.on_packet(greeting(kSha256));
  ASSERT_EQ(step.kind, Kind::write);
  const std::string sent(step.packet.begin(), step.packet.end());
  EXPECT_EQ(sent.find(kPassword), std::string::npos);
}

}  // namespace
