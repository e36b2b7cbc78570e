// The local date: which zone TZ selects, zone files and their footer rule,
// agreement with the C library's reading of the same zones, and hostile files.
// local_time() itself is only ever called in forked children, so that each
// one settles its zone from a TZ of the test's choosing.
#include "local_date.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tzif.h"
#include "zone_rule.h"

namespace {

using localdate::Zone;
using localdate::ZonePlaces;
namespace fs = std::filesystem;

// Ends in a slash because zone names are appended to it directly. The tests need the system's zone
// files here.
const std::string kZoneinfo = "/usr/share/zoneinfo/";

// A tm counts years from 1900 and months from 0, hence the two additions. All expected times in
// this file are compared in this form, so a case shows date and time but not the offset or the DST
// flag.
std::string show(const std::tm& tm) {
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A file that cannot be opened gives an empty vector, not an error, so callers check for that
// before they use the bytes.
std::vector<unsigned char> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  // The tests write paths such as corrupt/My/Zone, whose directories do not exist yet.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory below the temporary directory, removed at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "local_date_XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in place, so it needs a buffer it may change.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Gives the name with a closing slash; the case for a directory without one builds its path by
  // hand.
  std::string dir(const std::string& name) const { return (path / name).string() + "/"; }
};

// Runs `work` in a forked child with `n` bytes of memory shared with the
// parent; gives those bytes back after the child ended normally.
std::vector<unsigned char> in_child(std::size_t n,
                                    const std::function<void(unsigned char*)>& work) {
  // MAP_SHARED lets the parent see what the child writes after the fork; ordinary memory would be
  // copied and the results lost. The bytes start as zero.
  void* mem = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    ADD_FAILURE() << "mmap failed";
    return {};
  }
  auto* bytes = static_cast<unsigned char*>(mem);
  const pid_t pid = fork();
  if (pid == 0) {
    work(bytes);
    // _exit skips the exit handlers and the flushing of stdio buffers inherited from the parent,
    // which would print the test output twice. It also keeps the child from running on into the
    // remaining tests.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<unsigned char> out;
  // The pid is tested as well because after a failed fork `status` is still 0, which would read as
  // a normal exit.
  if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    out.assign(bytes, bytes + n);
  } else {
    ADD_FAILURE() << "child failed";
  }
  // The bytes were copied into `out` above, so the mapping can go on success and failure alike.
  munmap(mem, n);
  return out;
}

// --- Which zone a TZ value selects -----------------------------------------

TEST(LocalDate, TzSelectsZone) {
  // Tokyo stands in for the system's own local zone, so the result does not depend on how the
  // machine is set up. The cases hold references to both ZonePlaces, which must outlive them.
  ZonePlaces tokyo_localtime;
  tokyo_localtime.localtime = kZoneinfo + "Asia/Tokyo";
  const ZonePlaces system;
  struct Case {
    const char* name;
    std::optional<std::string> tz;
    const ZonePlaces& places;
    std::time_t t;
    const char* want;
  };
  // Changes are probed one second before and at the instant: Berlin goes from 01:59:59 to 03:00:00
  // in spring and from 02:59:59 back to 02:00:00 in autumn. An empty TZ means UTC and not the
  // localtime file, or 22:13:20 would read 07:13:20 the next day. Refused names also give UTC: at
  // 1721044800 that is 12:00, while a name that did reach Berlin's file would show 14:00.
  const Case cases[] = {
      {"unset: the localtime file", std::nullopt, tokyo_localtime, 1719864000,
       "2024-07-02 05:00:00"},
      {"empty", "", tokyo_localtime, 1700000000, "2023-11-14 22:13:20"},
      {"UTC", "UTC", system, 1700000000, "2023-11-14 22:13:20"},
      {"Berlin winter", "Europe/Berlin", system, 1705320000, "2024-01-15 13:00:00"},
      {"Berlin summer", "Europe/Berlin", system, 1721044800, "2024-07-15 14:00:00"},
      {"Berlin before spring change", "Europe/Berlin", system, 1711846799, "2024-03-31 01:59:59"},
      {"Berlin at spring change", "Europe/Berlin", system, 1711846800, "2024-03-31 03:00:00"},
      {"Berlin before autumn change", "Europe/Berlin", system, 1729990799, "2024-10-27 02:59:59"},
      {"Berlin at autumn change", "Europe/Berlin", system, 1729990800, "2024-10-27 02:00:00"},
      {"Berlin summer 2037", "Europe/Berlin", system, 2130019200, "2037-07-01 02:00:00"},
      {"Berlin new year 2038", "Europe/Berlin", system, 2145915000, "2038-01-01 00:30:00"},
      {"Berlin before spring 2100", "Europe/Berlin", system, 4109878799, "2100-03-28 01:59:59"},
      {"Berlin at spring 2100", "Europe/Berlin", system, 4109878800, "2100-03-28 03:00:00"},
      {"Berlin before autumn 2100", "Europe/Berlin", system, 4128627599, "2100-10-31 02:59:59"},
      {"Berlin at autumn 2100", "Europe/Berlin", system, 4128627600, "2100-10-31 02:00:00"},
      {"New York, date before UTC's", "America/New_York", system, 1704078000,
       "2023-12-31 22:00:00"},
      {"New York before change", "America/New_York", system, 1710053999, "2024-03-10 01:59:59"},
      {"New York at change", "America/New_York", system, 1710054000, "2024-03-10 03:00:00"},
      {"New York 2099 before end", "America/New_York", system, 4097195999, "2099-11-01 01:59:59"},
      {"New York 2099 at end", "America/New_York", system, 4097196000, "2099-11-01 01:00:00"},
      {"Lord Howe before half-hour change", "Australia/Lord_Howe", system, 1712415599,
       "2024-04-07 01:59:59"},
      {"Lord Howe at half-hour change", "Australia/Lord_Howe", system, 1712415600,
       "2024-04-07 01:30:00"},
      {"Lord Howe summer 2060", "Australia/Lord_Howe", system, 2840140800, "2060-01-01 11:00:00"},
      {"Kolkata", "Asia/Kolkata", system, 1717272000, "2024-06-02 01:30:00"},
      {"Sydney summer 2050", "Australia/Sydney", system, 2525860800, "2050-01-15 23:00:00"},
      {"Sydney winter 2050", "Australia/Sydney", system, 2541499200, "2050-07-15 22:00:00"},
      {"Santiago summer 2050", "America/Santiago", system, 2525860800, "2050-01-15 09:00:00"},
      {"Santiago winter 2050", "America/Santiago", system, 2541499200, "2050-07-15 08:00:00"},
      {"Kiritimati, date after UTC's", "Pacific/Kiritimati", system, 1704106800,
       "2024-01-02 01:00:00"},
      {"EST5EDT is a file", "EST5EDT", system, 1719835200, "2024-07-01 08:00:00"},
      {"leading colon is no zone", ":Europe/Berlin", system, 1721044800, "2024-07-15 12:00:00"},
      {"full path is no zone", kZoneinfo + "Europe/Berlin", system, 1721044800,
       "2024-07-15 12:00:00"},
      {"POSIX rule is no zone", "CET-1CEST,M3.5.0,M10.5.0/3", system, 1721044800,
       "2024-07-15 12:00:00"},
      {"climbing name that would find Berlin", "../zoneinfo/Europe/Berlin", system, 1721044800,
       "2024-07-15 12:00:00"},
      {"climbing back into the same directory", "Europe/../Europe/Berlin", system, 1721044800,
       "2024-07-15 12:00:00"},
      {"climbing to another file", "../../../../etc/passwd", system, 1721044800,
       "2024-07-15 12:00:00"},
      {"a directory", "Europe", system, 1721044800, "2024-07-15 12:00:00"},
      {"not a zone file", "zone.tab", system, 1721044800, "2024-07-15 12:00:00"},
      {"no such zone", "Mars/Olympus_Mons", system, 1721044800, "2024-07-15 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone is built anew for each case and passed straight on, so no case depends on the TZ of
    // this process.
    EXPECT_EQ(show(localdate::to_local(localdate::zone_for_tz(c.tz, c.places), c.t)), c.want);
  }
}

// The directories are tried in order, and one whose file is missing or
// cannot be parsed passes the name on to the next.
TEST(LocalDate, DirectoriesInOrder) {
  TempDir tmp;
  const auto tokyo = file_bytes(kZoneinfo + "Asia/Tokyo");
  const auto kolkata = file_bytes(kZoneinfo + "Asia/Kolkata");
  ASSERT_FALSE(tokyo.empty());
  // The header has 20 bytes of magic, version and padding before its counts, so byte 20 is the top
  // byte of the first count. Flipping its low seven bits turns a small count into more than two
  // thousand million.
  auto corrupt = tokyo;
  corrupt[20] ^= 0x7f;  // a count no longer matching the data
  write_file(tmp.path / "corrupt/My/Zone", corrupt);
  // These eight bytes lack the magic and are shorter than a header.
  write_file(tmp.path / "garbage/My/Zone", {'n', 'o', 't', ' ', 'T', 'Z', 'i', 'f'});
  write_file(tmp.path / "tokyo/My/Zone", tokyo);
  write_file(tmp.path / "kolkata/My/Zone", kolkata);
  write_file(tmp.path / "localtime", corrupt);

  const std::time_t t = 1719864000;  // 2024-07-01 20:00:00 UTC
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    const char* want;
  };
  // At 20:00 UTC, Tokyo shows 05:00 and Kolkata 01:30 the next day, so the time tells which
  // directory was used, and 20:00 tells that none was.
  const Case cases[] = {
      {"corrupt, then valid", {tmp.dir("corrupt"), tmp.dir("tokyo")}, "2024-07-02 05:00:00"},
      {"garbage, then valid", {tmp.dir("garbage"), tmp.dir("tokyo")}, "2024-07-02 05:00:00"},
      {"missing, then valid", {tmp.dir("none"), tmp.dir("tokyo")}, "2024-07-02 05:00:00"},
      {"first valid wins", {tmp.dir("kolkata"), tmp.dir("tokyo")}, "2024-07-02 01:30:00"},
      {"directory without slash", {(tmp.path / "tokyo").string()}, "2024-07-02 05:00:00"},
      {"nothing valid: UTC", {tmp.dir("corrupt"), tmp.dir("garbage")}, "2024-07-01 20:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZonePlaces places;
    // Replaces the whole list, so the system's directories play no part in the result.
    places.dirs = c.dirs;
    EXPECT_EQ(show(localdate::to_local(localdate::zone_for_tz("My/Zone", places), t)), c.want);
  }

  // With TZ unset the localtime file is the source; a damaged one ends in UTC, just as a name
  // found in no directory does.
  ZonePlaces bad_localtime;
  bad_localtime.localtime = (tmp.path / "localtime").string();
  EXPECT_EQ(show(localdate::to_local(localdate::zone_for_tz(std::nullopt, bad_localtime), t)),
            "2024-07-01 20:00:00");
}

// --- Agreement with the C library ---------------------------------------------

struct Instants {
  std::vector<std::time_t> t;
};

// A spread over 1970..2100, and every half hour (and the second before it)
// of one year inside the files' transitions and two after them, where only
// the footer rule decides.
Instants probe_instants() {
  Instants in;
  // A xorshift generator with a fixed start gives the same 400 instants on each run, so a failure
  // can be repeated. The start must not be zero, as xorshift never leaves zero.
  std::uint64_t x = 0x2545f4914f6cdd1dULL;
  for (int i = 0; i < 400; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    in.t.push_back(static_cast<std::time_t>(x % 4102444800ULL));  // up to 2100-01-01
  }
  for (std::time_t year_start : {1262304000L, 2208988800L, 4070908800L}) {  // 2010, 2040, 2099
    // 366 days cover a leap year in full and take a common year one day into the next, so the turn
    // of the year is included. A year gives 17568 half hours and twice as many instants, about
    // 105,800 in all with the random ones.
    for (std::time_t s = year_start; s < year_start + 366L * 86400; s += 1800) {
      in.t.push_back(s - 1);
      in.t.push_back(s);
    }
  }
  return in;
}

// The numeric fields of a tm, without its zone name. That name is a pointer, which would mean
// nothing in the parent after a trip through shared memory. Comparing field by field also leaves
// padding bytes out of it.
struct Broken {
  int year, mon, mday, hour, min, sec, wday, yday, isdst;
  long gmtoff;
  bool operator==(const Broken&) const = default;
};

Broken broken(const std::tm& tm) {
  return {tm.tm_year, tm.tm_mon,  tm.tm_mday, tm.tm_hour,  tm.tm_min,
          tm.tm_sec,  tm.tm_wday, tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff};
}

// The C library's local time of each instant with TZ=tz, worked out in a
// child so this process's environment stays as it was.
std::vector<Broken> libc_local(const std::string& tz, const std::vector<std::time_t>& ts) {
  // The child fills one Broken per instant at a fixed place, so results line up with `ts` by
  // index.
  const auto bytes = in_child(ts.size() * sizeof(Broken), [&](unsigned char* out) {
    setenv("TZ", tz.c_str(), 1);
    // localtime_r is not required to look at TZ by itself, so the change is made known here.
    tzset();
    for (std::size_t i = 0; i < ts.size(); ++i) {
      std::tm tm{};
      (void)localtime_r(&ts[i], &tm);
      const Broken b = broken(tm);
      std::memcpy(out + i * sizeof(Broken), &b, sizeof b);
    }
  });
  // A failed child gives no bytes and so an empty result, which the caller detects by its size.
  std::vector<Broken> out(bytes.size() / sizeof(Broken));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Broken));
  return out;
}

void expect_same_as_libc(const std::string& tz, const Zone& zone) {
  const Instants in = probe_instants();
  const std::vector<Broken> want = libc_local(tz, in.t);
  // This must stop the function: the loop below indexes `want` by the positions of in.t.
  ASSERT_EQ(want.size(), in.t.size());
  int wrong = 0;
  // Stops after five differences; a zone read wrongly could otherwise report tens of thousands.
  for (std::size_t i = 0; i < in.t.size() && wrong < 5; ++i) {
    const std::tm got = localdate::to_local(zone, in.t[i]);
    // Weekday, day of the year, DST flag and offset have to match too, not just the date and time.
    if (broken(got) == want[i]) continue;
    ++wrong;
    ADD_FAILURE() << "t=" << in.t[i] << " got " << show(got) << " wday " << got.tm_wday << " yday "
                  << got.tm_yday << " dst " << got.tm_isdst << " off " << got.tm_gmtoff
                  << ", C library " << want[i].year + 1900 << "-" << want[i].mon + 1 << "-"
                  << want[i].mday << " " << want[i].hour << ":" << want[i].min << ":" << want[i].sec
                  << " wday " << want[i].wday << " yday " << want[i].yday << " dst "
                  << want[i].isdst << " off " << want[i].gmtoff;
  }
}

TEST(LocalDate, ZoneFilesAgreeWithLibc) {
  for (const char* name :
       {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago",
        "America/Nuuk", "Asia/Jerusalem", "Europe/Dublin", "Africa/Casablanca",
        "Pacific/Kiritimati", "Asia/Kolkata", "America/Sao_Paulo", "Pacific/Chatham"}) {
    SCOPED_TRACE(name);
    const Zone zone = localdate::zone_for_tz(std::string(name));
    // A name that finds no file falls back to UTC, which has no types. Caught here, it is reported
    // as a loading problem and not as a row of wrong times.
    ASSERT_FALSE(zone.types.empty()) << "zone file did not load";
    expect_same_as_libc(name, zone);
  }
}

// Rules alone (a zone of no transitions), each a form the C library also
// reads from TZ when no file of that name exists.
TEST(LocalDate, RulesAgreeWithLibc) {
  // Offsets in these rules count westward: CET-1 is an hour ahead of UTC and EST5 five hours
  // behind. M3.5.0 is the last Sunday of March, as week 5 stands for the last one, and a change
  // without a time happens at 02:00.
  for (const char* rule : {
           "CET-1CEST,M3.5.0,M10.5.0/3",
           "EST5EDT,M3.2.0,M11.1.0",
           "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",     // half-hour DST, southern
           "<-04>4<-03>,M9.1.6/24,M4.1.6/24",          // 24:00 on a Saturday
           "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",          // negative time of day
           "IST-2IDT,M3.4.4/26,M10.5.0",               // beyond 24 h
           "IST-1GMT0,M10.5.0,M3.5.0/1",               // DST behind standard time
           "AAA3BBB,J60/2,J300/2",                     // Jn never counts Feb 29
           "AAA3BBB,59/2,300/2",                       // n does
           "AAA-3:30:15BBB-4:45,M2.5.0/1:30,M11.5.6",  // week 5, seconds, explicit DST offset
           "<+0545>-5:45",
       }) {
    SCOPED_TRACE(rule);
    const auto parsed = localdate::parse_zone_rule(rule);
    ASSERT_TRUE(parsed.has_value());
    // With no types and no transitions, the rule alone decides each instant.
    Zone zone;
    zone.rule = parsed;
    expect_same_as_libc(rule, zone);
  }
}

// DST all year, as version 3 files write it: from January 1 00:00 to
// December 31 24:00 plus the hour. The C library falls back to standard time
// around the turn of the year here, so the expected times are worked out by
// hand: always UTC-4.
TEST(LocalDate, PermanentDst) {
  // DST defaults to one hour ahead of standard time, so EST5 gives UTC-4. The end, 25:00 DST on
  // December 31, is 05:00 UTC on January 1, the same instant as the next start at 00:00 standard
  // time, so no gap is left.
  const auto rule = localdate::parse_zone_rule("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(rule.has_value());
  Zone zone;
  zone.rule = rule;
  struct Case {
    std::time_t t;
    const char* want;
  };
  // The seam between two DST years falls at 1262322000, 2010-01-01 05:00 UTC. The second before it
  // and the instant itself have to read 00:59:59 and 01:00:00, with no hour lost or repeated.
  const Case cases[] = {
      {1262303999, "2009-12-31 19:59:59"},  // 2009-12-31 23:59:59 UTC
      {1262304000, "2009-12-31 20:00:00"},
      {1262321999, "2010-01-01 00:59:59"},  // the second before the year's start
      {1262322000, "2010-01-01 01:00:00"},
      {1277985600, "2010-07-01 08:00:00"},
      {4102444800, "2099-12-31 20:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(show(localdate::to_local(zone, c.t)), c.want);
  }
}

TEST(LocalDate, RejectsBadRules) {
  // Many entries sit one step outside a limit: month 0 or 13, week 0 or 6, weekday 7, minute 60,
  // hour 168. Jn runs from 1 to 365 and plain n from 0 to 365, hence J0, J366 and 366. Others end
  // too early or carry on after a complete rule, even by a single blank.
  for (const char* rule : {
           "",
           "EST",
           "5",
           "EST5EDT",  // DST without dates
           "EST5EDT,M3.2.0",
           "EST5EDT,M3.2.0,",
           "EST5EDT,M13.1.0,M11.1.0",
           "EST5EDT,M0.1.0,M11.1.0",
           "EST5EDT,M3.6.0,M11.1.0",
           "EST5EDT,M3.0.0,M11.1.0",
           "EST5EDT,M3.2.7,M11.1.0",
           "EST5EDT,M3.2,M11.1.0",
           "EST5EDT,J0,J365",
           "EST5EDT,J366,J1",
           "EST5EDT,366,1",
           "EST5EDT,M3.2.0/168,M11.1.0",
           "EST5EDT,M3.2.0/2:60,M11.1.0",
           "EST5EDT,M3.2.0,M11.1.0 ",
           "EST5EDT,M3.2.0,M11.1.0,J1",
           "EST25",
           "EST5:60",
           "EST5:",
           "<EST5",
           "<>5",
           "<E_T>5",
           "EST5 ",
       }) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(localdate::parse_zone_rule(rule).has_value());
  }
}

// --- Zone files built by hand --------------------------------------------------

struct FileType {
  // Seconds east of UTC, the opposite sign to the rule strings: +1 hour is 3600 here and -1 there.
  std::int32_t offset;
  bool isdst;
};

// From times[i] on, types[type_of[i]] is in force; before the first time it is type 0. The two
// lists need equal length, because put_block writes one count for both and an extra entry would
// shift all that follows.
struct FileBlock {
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> type_of;
  std::vector<FileType> types;
};

void put(std::vector<unsigned char>& out, std::uint64_t v, int width) {
  // Highest byte first, as zone files store numbers: 1000 in four bytes is 00 00 03 e8. Negative
  // values arrive in two's complement, and a width of 4 keeps their low half.
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_block(std::vector<unsigned char>& out, char version, const FileBlock& b, int width) {
  // `version` is the byte itself: the number 0 for the first version, but the character '2' or '3'
  // for later ones.
  out.insert(out.end(), {'T', 'Z', 'i', 'f', static_cast<unsigned char>(version)});
  out.insert(out.end(), 15, 0);
  const std::uint32_t n_types = static_cast<std::uint32_t>(b.types.size());
  // The order is fixed by the format: two indicator counts, leap seconds, transitions, types, and
  // bytes of abbreviation text. With the 20 bytes before them they make a header of 44 bytes,
  // which the offsets in RejectsInconsistentZoneFiles build on.
  for (std::uint32_t count :
       {n_types, n_types, 0u, static_cast<std::uint32_t>(b.times.size()), n_types, 4u}) {
    put(out, count, 4);
  }
  for (std::int64_t t : b.times) put(out, static_cast<std::uint64_t>(t), width);
  out.insert(out.end(), b.type_of.begin(), b.type_of.end());
  for (const FileType& t : b.types) {
    // Each type takes six bytes: four of offset, the DST flag, and an index into the abbreviation
    // text. The index is 0, so all types share "ABC".
    put(out, static_cast<std::uint32_t>(t.offset), 4);
    out.push_back(t.isdst ? 1 : 0);
    out.push_back(0);
  }
  out.insert(out.end(), {'A', 'B', 'C', 0});
  // One byte per type for each of the two indicator lists counted in the header.
  out.insert(out.end(), 2 * b.types.size(), 0);
}

// The least a 32-bit block may hold in front of 64-bit data.
const FileBlock kMinimalV1{{}, {}, {{0, false}}};

// Version 0: the 32-bit block alone. Otherwise `v1` first, then `v2` with
// 64-bit times and the footer.
std::vector<unsigned char> tzif(char version, const FileBlock& v1, const FileBlock& v2 = {},
                                const std::string& footer = "") {
  std::vector<unsigned char> out;
  put_block(out, version, v1, 4);
  if (version == 0) return out;
  put_block(out, version, v2, 8);
  // The footer stands between two newlines, and an empty one still leaves both, which is how a
  // file says that it has no rule.
  out.push_back('\n');
  out.insert(out.end(), footer.begin(), footer.end());
  out.push_back('\n');
  return out;
}

TEST(LocalDate, HandBuiltZoneFiles) {
  // The offsets are chosen so that a wrong source shows: at 2000 one_change gives 01:33:20, while
  // v1_decoy would give 07:33:20. The transition in `early` lies below the 32-bit range, so it is
  // found only if all eight bytes are read.
  const FileBlock one_change{{1000}, {1}, {{0, false}, {3600, true}}};
  const FileBlock v1_decoy{{1000}, {1}, {{0, false}, {7 * 3600, false}}};
  const FileBlock early{{-3000000000LL}, {1}, {{-1800, false}, {2 * 3600, false}}};
  const FileBlock fixed{{}, {}, {{5 * 3600, false}}};
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    std::time_t t;
    const char* want;
  };
  // The footer takes over after the last transition, not at it: at 1000 the file's type gives
  // 01:16:40, where the rule would give 05:16:40. With no transition at all the rule also
  // overrides type 0, so -86400 reads 21:00 on December 30 and not 05:00 on the 31st.
  const Case cases[] = {
      {"v1 before the transition: type 0", tzif(0, one_change), 999, "1970-01-01 00:16:39"},
      {"v1 at the transition", tzif(0, one_change), 1000, "1970-01-01 01:16:40"},
      {"v1 long after", tzif(0, one_change), 4102444800, "2100-01-01 01:00:00"},
      {"v2 ignores the v1 block", tzif('2', v1_decoy, one_change), 2000, "1970-01-01 01:33:20"},
      {"v2 without footer keeps the last type", tzif('2', kMinimalV1, one_change), 4102444800,
       "2100-01-01 01:00:00"},
      {"v2 footer after the last transition", tzif('2', kMinimalV1, one_change, "<+05>-5"),
       4102444800, "2100-01-01 05:00:00"},
      {"v2 footer not before the last transition", tzif('2', kMinimalV1, one_change, "<+05>-5"),
       1000, "1970-01-01 01:16:40"},
      {"64-bit transition before 1902", tzif('2', kMinimalV1, early), -3000000001,
       "1874-12-07 18:09:59"},
      {"64-bit transition passed", tzif('2', kMinimalV1, early), -3000000000,
       "1874-12-07 20:40:00"},
      {"no transitions, footer rules all", tzif('3', kMinimalV1, fixed, "<-03>3"), -86400,
       "1969-12-30 21:00:00"},
      {"no transitions, no footer: type 0", tzif('2', kMinimalV1, fixed), 0, "1970-01-01 05:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto zone = localdate::parse_zone_file(c.file);
    // A refused file fails its own case and the loop moves on to the others.
    if (!zone) {
      ADD_FAILURE() << "not accepted";
      continue;
    }
    EXPECT_EQ(show(localdate::to_local(*zone, c.t)), c.want);
  }
}

// Zones made in code, not read from a file: a type index past the types
// reads as UTC rather than past the end.
TEST(LocalDate, ZonesMadeInCode) {
  Zone two;
  two.types = {{0, false}, {3600, true}, {-7200, false}};
  two.transitions = {{1000, 1}, {2000, 2}};
  Zone stray;
  stray.types = {{3600, false}};
  // Index 5 with a single type: the second before 1000 still uses type 0 at +1 hour, and from 1000
  // on the offset is 0.
  stray.transitions = {{1000, 5}};
  struct Case {
    const char* name;
    const Zone& zone;
    std::time_t t;
    const char* want;
  };
  const Case cases[] = {
      {"before the first: type 0", two, 999, "1970-01-01 00:16:39"},
      {"at the first", two, 1000, "1970-01-01 01:16:40"},
      {"between", two, 1999, "1970-01-01 01:33:19"},
      {"at the last", two, 2000, "1969-12-31 22:33:20"},
      {"after the last, no rule", two, 86400, "1970-01-01 22:00:00"},
      {"stray index before it", stray, 999, "1970-01-01 01:16:39"},
      {"stray index in force", stray, 1000, "1970-01-01 00:16:40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(localdate::to_local(c.zone, c.t)), c.want);
  }
}

TEST(LocalDate, RejectsInconsistentZoneFiles) {
  const FileBlock good{{1000, 2000}, {1, 0}, {{0, false}, {3600, true}}};
  // Each call edits a fresh copy of a valid file, so the edit is the one thing that can cause the
  // rejection.
  auto with = [&](const std::function<void(std::vector<unsigned char>&)>& edit) {
    auto f = tzif('2', good, good, "AAA0");
    edit(f);
    return f;
  };
  // The version is one byte whatever its value, so a version 0 file has the size of the first
  // block here: 44 + 8 + 2 + 12 + 4 + 4 = 74 bytes. That puts the second header at 74, its types
  // at 136 and its indicators at 152.
  const std::size_t v1_size = tzif(0, good).size();
  const std::size_t h2 = v1_size;               // the second header's offset
  const std::size_t types2 = h2 + 44 + 16 + 2;  // after two times and their indices
  const std::size_t flags2 = types2 + 12 + 4;   // after two types and "ABC"
  struct Case {
    const char* name;
    std::vector<unsigned char> file;
  };
  // Counts are four bytes, so an edit to the last one sets a small number: offset 23 is the first
  // indicator count, 35 the transitions and 43 the abbreviation bytes. Abbreviation index 4 is one
  // past "ABC" and its zero byte. Removing six bytes takes "AAA0" and both newlines. An offset of
  // -2^31 is refused because its negation does not fit in 32 bits.
  const Case cases[] = {
      {"bad magic", with([](auto& f) { f[0] = 'X'; })},
      {"version 1", with([](auto& f) { f[4] = '1'; })},
      {"no types", tzif('2', kMinimalV1, {{}, {}, {}})},
      {"times not ascending",
       tzif('2', kMinimalV1, {{2000, 1000}, {1, 0}, {{0, false}, {3600, true}}})},
      {"equal times", tzif('2', kMinimalV1, {{1000, 1000}, {1, 0}, {{0, false}, {3600, true}}})},
      {"type index out of range", tzif('2', kMinimalV1, {{1000}, {2}, {{0, false}, {3600, true}}})},
      {"offset -2^31", tzif('2', kMinimalV1, {{1000}, {1}, {{0, false}, {INT32_MIN, false}}})},
      {"isdst not boolean", with([&](auto& f) { f[types2 + 4] = 2; })},
      {"abbreviation index past the text", with([&](auto& f) { f[types2 + 5] = 4; })},
      {"no abbreviation text", with([&](auto& f) { f[h2 + 43] = 0; })},
      {"indicator count not the type count", with([&](auto& f) { f[h2 + 23] = 1; })},
      {"indicator not boolean", with([&](auto& f) { f[flags2] = 2; })},
      {"more transitions than data", with([&](auto& f) { f[h2 + 35] = 40; })},
      {"bad footer rule", tzif('2', good, good, "AAA0BBB")},
      {"footer without its closing newline", with([](auto& f) { f.pop_back(); })},
      {"no footer", with([&](auto& f) { f.erase(f.end() - 6, f.end()); })},
      {"v1 block longer than the file", with([](auto& f) { f[35] = 200; })},
  };
  // The unedited file has to be accepted, or the rejections below would prove nothing about their
  // edits.
  ASSERT_TRUE(localdate::parse_zone_file(with([](auto&) {})).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(localdate::parse_zone_file(c.file).has_value());
  }
}

// Every cut of a real file is rejected (the footer's newline ends it), and
// every single-byte change either is rejected or gives a sane calendar.
TEST(LocalDate, DamagedRealFilesAreSafe) {
  // The right/ files carry leap-second records, which the hand-built blocks leave at a count of
  // zero.
  for (const char* name : {"Europe/Berlin", "America/Santiago", "right/Europe/Berlin"}) {
    SCOPED_TRACE(name);
    const auto bytes = file_bytes(kZoneinfo + name);
    ASSERT_FALSE(bytes.empty());
    ASSERT_TRUE(localdate::parse_zone_file(bytes).has_value());
    // Runs from the empty file to one byte short of the whole.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      ASSERT_FALSE(localdate::parse_zone_file(std::span(bytes).first(n)).has_value())
          << "cut at " << n;
    }
    auto damaged = bytes;
    for (std::size_t i = 0; i < damaged.size(); ++i) {
      // Low, sign-bit and high values push counts, indices and times to their extremes. Where the
      // byte already has the value the file is unchanged and still has to pass.
      for (unsigned char v : {0x00, 0x80, 0xff}) {
        const unsigned char keep = damaged[i];
        damaged[i] = v;
        // Rejection is a good outcome; a file that is accepted has to give fields in range even at
        // the ends of time_t, where adding an offset could overflow. The year is not checked,
        // since those ends lie further off than an int tm_year can count.
        if (const auto zone = localdate::parse_zone_file(damaged)) {
          for (std::time_t t :
               {std::numeric_limits<std::time_t>::min(), -4000000000L, 0L, 1700000000L, 4102444800L,
                std::numeric_limits<std::time_t>::max()}) {
            const std::tm tm = localdate::to_local(*zone, t);
            ASSERT_TRUE(tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
                        tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 &&
                        tm.tm_sec >= 0 && tm.tm_sec < 60)
                << "byte " << i << " = " << int{v} << " gives " << show(tm);
          }
        }
        // Restored so that exactly one position is altered at a time.
        damaged[i] = keep;
      }
    }
  }
}

// --- The process-wide zone ------------------------------------------------------

struct ChildDates {
  // Copied between processes as raw bytes, so the parent may read the numbers but must not follow
  // a zone name pointer inside.
  std::tm first;
  std::tm after_tz_change;
};

ChildDates dates_in_child(const char* tz, std::time_t t) {
  const auto bytes = in_child(sizeof(ChildDates), [&](unsigned char* out) {
    setenv("TZ", tz, 1);
    // This first call settles the zone, so it has to come between the two setenv calls. A fork per
    // call is needed because a process cannot settle its zone twice.
    ChildDates d{localdate::local_time(t), {}};
    setenv("TZ", "UTC", 1);  // too late: the zone is settled
    d.after_tz_change = localdate::local_time(t);
    std::memcpy(out, &d, sizeof d);
  });
  ChildDates d{};
  // After a failed child both dates stay zero, which matches no expected time.
  if (bytes.size() == sizeof d) std::memcpy(&d, bytes.data(), sizeof d);
  return d;
}

// Now, one of +14 h and -11 h is on another date than UTC; local_time must
// show that date, and keep its zone when TZ changes later.
TEST(LocalDate, ProcessZoneDiffersFromUtcNow) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  (void)gmtime_r(&now, &utc);
  struct Candidate {
    const char* tz;
    long offset;
  };
  // At +14 hours the date is ahead of UTC from 10:00 UTC on, and at -11 hours it is behind until
  // 11:00, so at any moment at least one of the two differs.
  for (const Candidate& c :
       {Candidate{"Pacific/Kiritimati", 14 * 3600L}, Candidate{"Pacific/Pago_Pago", -11 * 3600L}}) {
    std::tm expected{};
    // Neither zone has DST, so reading the shifted instant as UTC gives its local time without
    // using the code under test.
    const std::time_t shifted = now + c.offset;
    (void)gmtime_r(&shifted, &expected);
    // Comparing the day of the month is enough, as neighbouring dates never share it.
    if (expected.tm_mday == utc.tm_mday) continue;
    SCOPED_TRACE(c.tz);
    const ChildDates d = dates_in_child(c.tz, now);
    EXPECT_NE(d.first.tm_mday, utc.tm_mday);
    EXPECT_EQ(show(d.first), show(expected));
    EXPECT_EQ(show(d.after_tz_change), show(expected));
    // One zone on another date settles the question, so the second is tried only when the first
    // was skipped.
    return;
  }
  FAIL() << "neither zone is on another date than UTC now";
}

}  // namespace
