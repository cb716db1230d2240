/*
 * Time helpers on milliseconds since the epoch. nowMs reads the system clock plus a shift that
 * tests can move, isoUtc and isoLocal format such values, and parseIso turns text back into them.
 * floorDiv and daysFromCivil do the calendar arithmetic by hand: they floor negative values and
 * turn a date into a day number without consulting any time zone.
 */
#include "common/time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace bm {

namespace {
// Atomic, so tests may shift it while other threads read the clock. It starts at zero, leaving
// real time untouched.
std::atomic<std::int64_t> clockShift{0};
}  // namespace

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + clockShift.load();
}

void shiftClockForTests(std::int64_t deltaMs) { clockShift += deltaMs; }

namespace {
// Rounds toward negative infinity: floorDiv(-1, 1000) is -1, where plain division gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from civil date (proleptic Gregorian), after H. Hinnant's algorithm.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends a year. For 1970-01-01: era 4, yoe 369, doy
  // 306 and doe 135080 add up to exactly 719468, giving day 0.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
}  // namespace

std::string isoUtc(std::int64_t ms) {
  // Flooring keeps millis in 0..999 before the epoch: ms = -1 gives secs -1 and millis 999, i.e.
  // 1969-12-31T23:59:59.999Z.
  std::int64_t secs = floorDiv(ms, 1000);
  int millis = static_cast<int>(ms - secs * 1000);
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string isoNow() { return isoUtc(nowMs()); }

std::string isoLocal(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(floorDiv(ms, 1000));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The offset from the broken-down local time itself (Windows has no tm_gmtoff).
  const std::int64_t localSecs = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                               static_cast<unsigned>(tm.tm_mday)) * 86400 +
                                 tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // Local wall time read as if it were UTC, minus the real instant, is the zone's offset: 09:15
  // local at 08:15 UTC gives 3600 s, so 60 minutes, written +01:00.
  long offset = static_cast<long>((localSecs - static_cast<std::int64_t>(t)) / 60);
  if (offset == 0) return std::string(buf, static_cast<size_t>(n)) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // The offset is written right after the n characters already formatted.
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%c%02ld:%02ld", sign, offset / 60, offset % 60);
  return buf;
}

std::optional<std::int64_t> parseIso(std::string_view s) {
  // Reads exactly n digits at pos into out. It fails when the text is too short or a byte is not a
  // digit.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo = 1, d = 1, h = 0, mi = 0, sec = 0, millis = 0;
  if (!digits(0, 4, y)) return std::nullopt;
  size_t pos = 4;
  if (pos < s.size() && s[pos] == '-') {
    if (!digits(pos + 1, 2, mo)) return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '-') {
      if (!digits(pos + 1, 2, d)) return std::nullopt;
      pos += 3;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  // Text with a date only counts as UTC, as the header describes for Date.parse.
  bool dateOnly = pos == s.size();
  bool utc = dateOnly;
  std::int64_t offsetMin = 0;
  if (!dateOnly) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    if (!digits(pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        // Fraction digits weigh 100, 10, 1, then 0: ".5" gives 500 and ".1234" gives 123.
        int scale = 100;
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          millis += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (h > 24 || mi > 59 || sec > 59) return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        utc = true;
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        int sign = s[pos] == '-' ? -1 : 1;
        if (!digits(pos + 1, 2, oh)) return std::nullopt;
        size_t mpos = pos + 3;
        // The offset's colon is optional, so +01:00 and +0100 both parse.
        if (mpos < s.size() && s[mpos] == ':') ++mpos;
        if (!digits(mpos, 2, om)) return std::nullopt;
        offsetMin = sign * (oh * 60 + om);
        utc = true;
        pos = mpos + 2;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted: 10:00+01:00 is 09:00 UTC.
  std::int64_t ms = ((days * 24 + h) * 60 + mi) * 60000 + sec * 1000 + millis - offsetMin * 60000;
  if (!utc) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // A time without a zone is read as local time through mktime. tm_isdst = -1 lets mktime decide
    // whether summer time applies.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    return static_cast<std::int64_t>(t) * 1000 + millis;
  }
  return ms;
}

}  // namespace bm
