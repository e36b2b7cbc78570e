// result.cpp: reading a command's answer, packet by packet, without I/O.
#include "result.h"

#include <utility>

#include "errors.h"

namespace mysql::detail {

using protocol::Bytes;
using Kind = ResultReader::Step::Kind;

// Must run before each command's first packet: a reader starts out in the ended phase, as it is
// left after an answer, and on_packet fails there.
void ResultReader::start(Mode mode) {
  mode_ = mode;
  phase_ = Phase::answer;
  first_ = true;
  handing_out_ = false;
  infile_requests_ = 0;
  refused_ = false;
  any_refused_ = false;
  columns_left_ = 0;
  columns_ = 0;
  affected_ = 0;
  values_.clear();
}

// Ending the phase makes a failure final: a further packet gets an error from on_packet until
// start runs again. The values go too, since they are views into a payload.
ResultReader::Step ResultReader::fail(Error e) {
  phase_ = Phase::ended;
  values_.clear();
  return Step{Kind::failed, {}, std::move(e)};
}

ResultReader::Step ResultReader::on_packet(Bytes payload) {
  switch (phase_) {
    case Phase::answer:
      return on_answer(payload);
    case Phase::columns:
      return on_column(payload);
    case Phase::columns_eof:
      return on_columns_eof(payload);
    case Phase::rows:
      return on_row(payload);
    case Phase::ended:
      break;
  }
  return fail(protocol_error("answer: unexpected packet"));
}

ResultReader::Step ResultReader::on_answer(Bytes payload) {
  auto a = protocol::parse_answer(payload);
  if (!a) return fail(std::move(a.error()));
  switch (a->kind) {
    case protocol::AnswerKind::err:
      return fail(protocol::parse_err(payload));
    case protocol::AnswerKind::local_infile:
      if (infile_requests_ == kMaxLocalInfile) {
        return fail(protocol_error("LOCAL INFILE: too many requests"));
      }
      // The phase stays at answer, so the server's reply to the empty file comes back to
      // on_answer. The 16th request is still answered, the 17th fails.
      ++infile_requests_;
      refused_ = true;
      // The client never reads a local file: it answers with an empty one.
      return Step{Kind::send, {}, {}};
    case protocol::AnswerKind::ok:
      // Kept apart from refused_, which after_result clears for the next result. The failure waits
      // until the last result is read.
      if (refused_) any_refused_ = true;
      // Later results leave the count alone, and it stays 0 when the first result is a set of
      // rows.
      if (first_) affected_ = a->ok.affected_rows;
      return after_result(a->ok.status);
    case protocol::AnswerKind::result_set:
      break;
  }
  if (refused_) return fail(protocol_error("LOCAL INFILE: unexpected result set"));
  if (mode_ == Mode::no_rows) return fail(protocol_error("answer: unexpected result set"));
  // Checked before the count is narrowed to size_t and used to reserve room.
  if (a->columns > kMaxColumns) return fail(protocol_error("answer: too many columns"));
  handing_out_ = first_ && mode_ == Mode::rows;
  columns_left_ = a->columns;
  columns_ = handing_out_ ? static_cast<std::size_t>(a->columns) : 0;
  if (handing_out_) values_.reserve(columns_);
  phase_ = Phase::columns;
  return Step{};
}

ResultReader::Step ResultReader::on_column(Bytes payload) {
  if (auto c = protocol::parse_column(payload); !c) return fail(std::move(c.error()));
  // With 3 columns, the third definition brings this to 0, and the next packet must be the EOF
  // that closes the definitions.
  if (--columns_left_ == 0) phase_ = Phase::columns_eof;
  return Step{};
}

ResultReader::Step ResultReader::on_columns_eof(Bytes payload) {
  if (auto e = protocol::parse_eof(payload); !e) return fail(std::move(e.error()));
  phase_ = Phase::rows;
  return Step{handing_out_ ? Kind::rows_follow : Kind::read, {}, {}};
}

ResultReader::Step ResultReader::on_row(Bytes payload) {
  if (protocol::is_eof(payload)) {
    auto e = protocol::parse_eof(payload);
    if (!e) return fail(std::move(e.error()));
    values_.clear();
    return after_result(e->status);
  }
  if (protocol::is_err(payload)) return fail(protocol::parse_err(payload));
  // Rows that nobody reads are only counted off, not parsed.
  if (!handing_out_) return Step{};
  if (auto r = protocol::parse_row(payload, columns_, values_); !r) {
    return fail(std::move(r.error()));
  }
  return Step{Kind::row, {}, {}};
}

// With two results, the first one's status has the more-results flag and leads back to on_answer;
// the second's lacks it and ends the answer.
ResultReader::Step ResultReader::after_result(std::uint16_t status) {
  first_ = false;
  handing_out_ = false;
  if ((status & protocol::kServerMoreResultsExists) != 0) {
    phase_ = Phase::answer;
    // The request limit counts per result, not per command.
    infile_requests_ = 0;
    refused_ = false;
    return Step{};
  }
  phase_ = Phase::ended;
  if (any_refused_) return Step{Kind::failed, {}, refusal("LOCAL INFILE request refused")};
  return Step{Kind::done, {}, {}};
}

}  // namespace mysql::detail
