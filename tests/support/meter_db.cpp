// Test databases with a meterdatahour table.
#include "meter_db.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "day_text.h"
#include "db.h"

namespace gdtest {

// Builds SQL by joining strings and runs it through admin_sql, so that tests can make a
// meterdatahour table, fill it, read it back as text and check day rows against their hourly ones.
// create_meter_db comes first, as the inserts, the queries and the grant name a table in that
// database. Nothing is kept between calls but what the server holds. Arguments go into the SQL as
// given, so they have to be finished literals and plain names.
void create_meter_db(const std::string& name, ColumnType type) {
  // The operators' definition (GD_TABLE_SQL names the file), or the same
  // table with every column text.
  std::string table = read_text_file(GD_TABLE_SQL);
  if (type == ColumnType::text) {
    // The longest pattern goes first: with BIGINT replaced before it, the id column would keep
    // AUTO_INCREMENT on a VARCHAR. BIGINT goes before INT, which would otherwise match inside it
    // and leave "BIGVARCHAR(40) ".
    for (const auto& [from, to] :
         {std::pair{"BIGINT NOT NULL AUTO_INCREMENT", "VARCHAR(40) NOT NULL"},
          std::pair{"BIGINT", "VARCHAR(40)"}, std::pair{"INT ", "VARCHAR(40) "}}) {
      for (std::size_t at = table.find(from); at != std::string::npos; at = table.find(from, at)) {
        table.replace(at, std::strlen(from), to);
        at += std::strlen(to);
      }
    }
  }
  admin_sql("DROP DATABASE IF EXISTS " + name + "; CREATE DATABASE " + name + "; USE " + name +
            "; " + table);
}

// `rows` needs at least one entry, or the statement ends after VALUES. The fields are joined in
// the order of the column list.
void insert_rows(const std::string& db, const std::vector<MeterRow>& rows) {
  std::string sql = "INSERT INTO " + db +
                    ".meterdatahour (id, meter_id, value, parameter_id, year, month, day, hour, "
                    "loginfo_id) VALUES ";
  bool first = true;
  for (const MeterRow& r : rows) {
    if (!first) sql += ",";
    first = false;
    sql += "(" + r.id + "," + r.meter_id + "," + r.value + "," + r.parameter_id + "," + r.year +
           "," + r.month + "," + r.day + "," + r.hour + "," + r.loginfo_id + ")";
  }
  admin_sql(sql);
}

// For seq 12 the meter is 1 + 11 DIV 10 = 2, the parameter 1 + 11 MOD 10 = 2, and the value 12 at
// hour 1 and 0 at hour 0. Sorting by h DESC puts the hourly rows in first. The ids come from
// AUTO_INCREMENT, so the table must be of ColumnType::integer.
void insert_pairs(const std::string& db, int year, int month, int day, int pairs) {
  const std::string date =
      std::to_string(year) + "," + std::to_string(month) + "," + std::to_string(day);
  // MariaDB's sequence engine gives the numbers 1..pairs as a table.
  admin_sql("INSERT INTO " + db +
            ".meterdatahour (meter_id, value, parameter_id, year, month, day, hour, loginfo_id) "
            "SELECT 1 + (seq - 1) DIV 10, seq * h, 1 + (seq - 1) MOD 10, " +
            date + ", h, 3 FROM " + db + ".seq_1_to_" + std::to_string(pairs) +
            " JOIN (SELECT 1 AS h UNION ALL SELECT 0) hours ORDER BY h DESC, seq");
}

// Joins each day row (d) to its pair's source 3 row at the highest hour (h). A pair without source
// 3 rows finds no partner and is not counted, nor is a NULL value on either side, since <> then
// gives NULL.
int stale_day_rows(const std::string& db, const localdate::Date& d) {
  const std::string t = db + ".meterdatahour";
  return std::stoi(admin_sql(
      "SELECT COUNT(*) FROM " + t + " d JOIN " + t +
      " h ON h.meter_id = d.meter_id AND h.parameter_id = d.parameter_id AND h.year = d.year"
      " AND h.month = d.month AND h.day = d.day AND h.loginfo_id = 3 AND h.hour = (SELECT "
      "MAX(hour) FROM " +
      t +
      " l WHERE l.meter_id = d.meter_id AND l.parameter_id = d.parameter_id AND l.year = d.year"
      " AND l.month = d.month AND l.day = d.day AND l.loginfo_id = 3) WHERE d.hour = 0 AND"
      " d.year = " +
      std::to_string(d.year) + " AND d.month = " + std::to_string(d.month) +
      " AND d.day = " + std::to_string(d.day) + " AND d.value <> h.value"));
}

void create_grouper(const std::string& user, const std::string& password, const std::string& db) {
  admin_sql("DROP USER IF EXISTS '" + user + "'@'%'; CREATE USER '" + user +
            "'@'%' IDENTIFIED BY '" + password + "'; GRANT SELECT, UPDATE ON " + db +
            ".meterdatahour TO '" + user + "'@'%'");
}

std::string dump_table(const std::string& db) {
  return admin_sql("SELECT * FROM " + db + ".meterdatahour ORDER BY id");
}

// `date_where` is spliced in between ANDs, so a condition with OR needs its own parentheses.
std::string day_values(const std::string& db, const std::string& meter_id,
                       const std::string& parameter_id, const std::string& date_where) {
  return admin_sql("SELECT value FROM " + db + ".meterdatahour WHERE meter_id = " + meter_id +
                   " AND parameter_id = " + parameter_id + " AND " + date_where +
                   " AND hour = 0 ORDER BY id");
}

std::size_t delivered_rows(const std::string& db, const std::string& select_sql) {
  // Sent in upper case so that it never matches the service's own text in
  // the general log.
  std::string sql = select_sql;
  // Overwrites the first six characters, so `select_sql` has to begin with the keyword itself,
  // without leading blanks.
  sql.replace(0, 6, "SELECT");
  return count_of(admin_sql("USE " + db + "; " + sql), "\n");
}

// Matches do not overlap: "aa" occurs once in "aaa". `needle` must not be empty, because the
// search moves on by its length.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string select_text(const localdate::Date& d, std::int64_t last_id) {
  std::string sql;
  const std::array<std::int64_t, 4> v{d.year, d.month, d.day, last_id};
  group_days::kSelectText.fill(sql, v);
  return sql;
}

}  // namespace gdtest
