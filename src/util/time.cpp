/*
 * Implements Time's arithmetic and its RFC 3339 formatting and parsing on a pair of conversions
 * between civil dates and days since 1970; the C library is used only for the local-zone lookup.
 * Every constructor and Add go through FromUnix, which keeps nsec_ in [0, 1e9) by moving whole
 * seconds into sec_. Local formatting derives the zone offset by comparing the wall clock from
 * localtime with the instant.
 */
#include "util/time.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "util/format.h"

namespace util {

namespace {

// Days since 1970-01-01 from a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the previous year and the leap
  // day falls at the end of the year.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, which stays correct for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1: March 1 gives (0+2)/5+0 = 0, and January 1 gives
  // (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080; 4*146097+135080 = 719468, minus
  // 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t sec) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Floors toward the earlier day, so sec=-1 gives days=-1 and rem=86399, which is
  // 1969-12-31T23:59:59.
  if (rem < 0) rem += 86400, days -= 1;
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // (m <= 2) undoes the March-based shift of the year.
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d, static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60)};
}

std::string FormatCivil(int64_t sec) {
  Civil c = CivilFromUnix(sec);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf;
}

std::string ZoneSuffix(long offset_sec) {
  if (offset_sec == 0) return "Z";
  char buf[32];
  long a = offset_sec < 0 ? -offset_sec : offset_sec;
  // Only hours and minutes are printed; for example an offset of -19800 gives "-05:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset_sec < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return buf;
}

// Seconds since the epoch of a broken-down time read as UTC.
int64_t UnixFromTm(const std::tm& tm) {
  return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  sec += nsec / 1'000'000'000;
  nsec %= 1'000'000'000;
  // Example: FromUnix(5, -1) gives nsec=-1, which becomes 999999999 with sec=4.
  if (nsec < 0) nsec += 1'000'000'000, sec -= 1;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Splitting d into whole seconds and a remainder keeps the sums small; FromUnix carries any
  // overflow of the nanoseconds.
  return FromUnix(sec_ + d.count() / 1'000'000'000, nsec_ + d.count() % 1'000'000'000);
}

std::chrono::nanoseconds Time::Sub(Time earlier) const {
  return std::chrono::nanoseconds((sec_ - earlier.sec_) * 1'000'000'000 + (nsec_ - earlier.nsec_));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  int64_t ns = UnixNano();
  int64_t r = ns % d.count();
  // A negative remainder is wrapped so that instants before 1970 round down, not toward zero.
  if (r < 0) r += d.count();
  return FromUnixNano(ns - r);
}

std::string Time::FormatRFC3339Nano() const {
  std::string out = FormatCivil(sec_);
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string Time::FormatRFC3339Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  // The zone's offset: the local wall clock read as if it were UTC, less the time.
  const long offset = static_cast<long>(UnixFromTm(tm) - sec_);
  return FormatCivil(sec_ + offset) + ZoneSuffix(offset);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto fail = [&] { return Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", text); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > text.size()) return false;
    auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    // The field only counts when from_chars consumes every one of its characters.
    return r.ec == std::errc() && r.ptr == text.data() + pos + len;
  };
  int y, mo, d, h, mi, s;
  // 20 characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return fail();
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return fail();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return fail();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    pos++;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut off, not rounded.
      if (digits < 9) nsec = nsec * 10 + (text[pos] - '0'), digits++;
      pos++;
    }
    if (digits == 0) return fail();
    // Scales up to nanoseconds: ".5" gives 500000000.
    for (; digits < 9; digits++) nsec *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    pos++;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || !num(pos + 4, 2, om)) return fail();
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00Z.
  return FromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, nsec);
}

}  // namespace util
