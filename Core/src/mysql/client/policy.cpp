// policy.cpp: the decisions over a failure's facts, side by side.
#include "client/policy.h"

#include "mysql_client.h"

namespace mysql {

bool server_gone(const Error& e) {
  // A framing fault breaks the connection, but the server did answer.
  return e.kind == ErrorKind::io || e.kind == ErrorKind::network;
}

bool server_read_only(const Error& e) {
  if (e.kind != ErrorKind::server) return false;
  switch (e.server_code) {
    case detail::kOptionPreventsStatement:
    case detail::kReadOnlyMode:
    case detail::kReadOnlyTransaction:
      return true;
    default:
      return false;
  }
}

}  // namespace mysql

namespace mysql::detail {

bool node_not_ready(const Error& e) {
  return e.kind == ErrorKind::server && e.server_code == kNodeNotReady;
}

bool breaks_connection(const Error& e) { return !e.in_good_order || node_not_ready(e); }

bool worth_another(const Error& failure) {
  switch (failure.stage) {
    case Stage::idle:
      return true;
    case Stage::dial:
    case Stage::greeting:
      // A refused connect or a greeting the client cannot read is final.
      return failure.temporary;
    case Stage::send:
      return !failure.wrote_any;
    case Stage::login:
    case Stage::tls:
    case Stage::set_names:
    case Stage::answer:
    case Stage::unset:
      break;
  }
  return false;
}

Attempt next_attempt(int attempt, const Error* failure) {
  if (attempt > kMaxAttempts || (failure != nullptr && !worth_another(*failure))) {
    return Attempt::give_up;
  }
  // The last attempt does not trust the idle list any more.
  return attempt == kMaxAttempts ? Attempt::new_connection : Attempt::reuse;
}

bool statement_sent(const Error& failure) {
  // With no stage it may have: taken as sent.
  return failure.stage == Stage::answer || failure.stage == Stage::unset;
}

bool keeps_connection(const Error& failure) { return !worth_another(failure); }

bool logged(const Error& e) {
  if (e.stage == Stage::dial) return e.temporary;
  if (e.stage == Stage::tls) return true;
  return (e.kind == ErrorKind::io || e.kind == ErrorKind::framing) && e.wrote_any;
}

std::string log_text(const Error& e) {
  // This text is part of the service's output, kept byte for byte (the odd
  // quote too): whatever watches the log may match on it.
  if (e.stage == Stage::dial) return "net.Error from Dial()': " + e.message;
  return e.message;
}

}  // namespace mysql::detail
