/*
 * Converts epoch seconds to local-time texts through localtime_r with strftime or snprintf, and
 * finds local day and hour boundaries, using mktime where fields are reset and plain subtraction
 * for the hour start.
 */
#include "base/timefmt.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vesk::base {

double nowEpoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string formatLocal(std::time_t t, const char* strftimeFormat) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in 128 bytes, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

std::string compactStamp(std::time_t t) { return formatLocal(t, "%Y%m%d-%H%M%S"); }
std::string dateText(std::time_t t) { return formatLocal(t, "%Y-%m-%d"); }
std::string isoLocal(std::time_t t) { return formatLocal(t, "%Y-%m-%dT%H:%M:%S"); }

std::string rfc5322(std::time_t t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is seconds east of UTC; 19800 prints as +0530, from 19800/3600 = 5 and 1800/60 = 30.
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                sign, off / 3600, (off % 3600) / 60);
  return buf;
}

std::time_t nextFullHour(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_hour += 1;
  // -1 lets mktime decide daylight saving itself; mktime also carries hour 24 over into the next
  // day.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::time_t startOfLocalDay(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::time_t startOfLocalHour(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Example: 14:23:05 gives cut 1385, so t moves back to 14:00:00.
  int cut = tm.tm_min * 60 + tm.tm_sec;
  return t - cut;
}

std::time_t nextLocalHour(double t) {
  return startOfLocalHour(static_cast<std::time_t>(std::floor(t)) + 3600);
}

}  // namespace vesk::base
