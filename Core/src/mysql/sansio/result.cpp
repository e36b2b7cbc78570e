// result.cpp: reading a command's answer, packet by packet, without I/O.
#include "sansio/result.h"

#include <utility>

#include "protocol/errors.h"

namespace mysql::detail {

using protocol::Bytes;
using Kind = Step::Kind;

Step ResultReader::fail(Error e) {
  phase_ = Phase::ended;
  values_.clear();
  error_ = std::move(e);
  return Step{Kind::failed, {}};
}

Step ResultReader::on_packet(Bytes payload) {
  // A row is by far the most common packet: it is tested for first.
  if (phase_ == Phase::rows) [[likely]]
    return on_row(payload);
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

Step ResultReader::on_answer(Bytes payload) {
  if (take_plain_ok(payload)) [[likely]]
    return Step{Kind::done, {}};
  // An OK is read straight from the bytes; the other answers go through
  // parse_answer's packaging.
  if (protocol::is_ok(payload)) {
    auto ok = protocol::parse_ok(payload);
    if (!ok) [[unlikely]]
      return fail(std::move(ok.error()));
    return on_ok(*ok);
  }
  auto a = protocol::parse_answer(payload);
  if (!a) return fail(std::move(a.error()));
  switch (a->kind) {
    case protocol::AnswerKind::err:
      return fail(protocol::parse_err(payload));
    case protocol::AnswerKind::local_infile:
      if (infile_requests_ == kMaxLocalInfile) {
        return fail(protocol_error("LOCAL INFILE: too many requests"));
      }
      ++infile_requests_;
      // The client never reads a local file: it answers with an empty one.
      return Step{Kind::write, {}};
    case protocol::AnswerKind::ok:
      return on_ok(a->ok);
    case protocol::AnswerKind::result_set:
      break;
  }
  if (infile_requests_ > 0) return fail(protocol_error("LOCAL INFILE: unexpected result set"));
  if (mode_ == Mode::no_rows) return fail(protocol_error("answer: unexpected result set"));
  if (a->columns > kMaxColumns) return fail(protocol_error("answer: too many columns"));
  columns_left_ = a->columns;
  if (handing_out()) values_.resize(static_cast<std::size_t>(a->columns));
  phase_ = Phase::columns;
  return Step{};
}

Step ResultReader::on_ok(const protocol::Ok& ok) {
  if (infile_requests_ > 0) ++refused_results_;
  if (results_ == 0) affected_ = ok.affected_rows;
  return after_result(ok.status);
}

Step ResultReader::on_column(Bytes payload) {
  if (auto c = protocol::parse_column(payload); !c) return fail(std::move(c.error()));
  if (--columns_left_ == 0) phase_ = Phase::columns_eof;
  return Step{};
}

Step ResultReader::on_columns_eof(Bytes payload) {
  if (auto e = protocol::parse_eof(payload); !e) return fail(std::move(e.error()));
  phase_ = Phase::rows;
  return Step{handing_out() ? Kind::rows_follow : Kind::read, {}};
}

Step ResultReader::on_row(Bytes payload) {
  if (take_row(payload)) [[likely]]
    return Step{Kind::row, {}};
  // A row's first byte is its first value's length, below 0xfe but for an
  // 8-byte length: the end's two tests stay off the common path.
  if (payload.empty() || payload[0] >= 0xfe) [[unlikely]] {
    if (protocol::is_eof(payload)) return on_rows_eof(payload);
    if (protocol::is_err(payload)) return fail(protocol::parse_err(payload));
  }
  // Rows that nobody reads are only counted off, not parsed.
  if (!handing_out()) return Step{};
  if (auto r = protocol::parse_row(payload, values_); !r) [[unlikely]] {
    return fail(std::move(r.error()));
  }
  return Step{Kind::row, {}};
}

Step ResultReader::on_rows_eof(Bytes payload) {
  auto e = protocol::parse_eof(payload);
  if (!e) return fail(std::move(e.error()));
  values_.clear();
  return after_result(e->status);
}

Step ResultReader::after_result(std::uint16_t status) {
  ++results_;
  if ((status & protocol::kServerMoreResultsExists) != 0) {
    phase_ = Phase::answer;
    infile_requests_ = 0;
    return Step{};
  }
  phase_ = Phase::ended;
  if (refused_results_ > 0) {
    error_ = refusal("LOCAL INFILE request refused");
    return Step{Kind::failed, {}};
  }
  return Step{Kind::done, {}};
}

}  // namespace mysql::detail
