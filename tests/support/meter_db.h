// Test databases holding a meterdatahour table, made through the fixture's
// root shell, and a login that has only the rights the service needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local_date.h"

namespace gdtest {

// One row, each field an SQL literal ("7", "'+007'", "NULL").
struct MeterRow {
  std::string id, meter_id, value, parameter_id, year, month, day, hour, loginfo_id;
};

enum class ColumnType {
  integer,  // BIGINT/INT, as the service's real table has them
  text,     // VARCHAR, to deliver texts that are not integers
};

// Drops and creates database `name` with an empty meterdatahour table.
void create_meter_db(const std::string& name, ColumnType type);

void insert_rows(const std::string& db, const std::vector<MeterRow>& rows);

// `pairs` meter/parameter pairs on one date (ten parameters a meter), each
// with one hourly row (hour 1, log source 3, value k for pair k, id k) and
// one day row of value 0 (ids after the hourly rows).
void insert_pairs(const std::string& db, int year, int month, int day, int pairs);

// Day rows of date `d` in `db` that do not hold the value of their pair's
// highest hourly row of log source 3: what a pass that lost a copy leaves.
int stale_day_rows(const std::string& db, const localdate::Date& d);

// A user with SELECT and UPDATE on `db`.meterdatahour and nothing else.
void create_grouper(const std::string& user, const std::string& password, const std::string& db);

// The whole table, ordered by id, one tab-separated line per row.
std::string dump_table(const std::string& db);

// The value of the day rows (hour 0) of a meter, parameter and date, one
// line each, in id order.
std::string day_values(const std::string& db, const std::string& meter_id,
                       const std::string& parameter_id, const std::string& date_where);

// The number of rows the server delivers for `select_sql` run in `db`.
std::size_t delivered_rows(const std::string& db, const std::string& select_sql);

// The select a pass sends for date `d` and watermark `last_id`.
std::string select_text(const localdate::Date& d, std::int64_t last_id);

// Occurrences of `needle` in `haystack`.
std::size_t count_of(const std::string& haystack, const std::string& needle);

}  // namespace gdtest
