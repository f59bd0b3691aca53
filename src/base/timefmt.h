#pragma once

// Time texts in local time (file names, dates, RFC 5322) and hour arithmetic.
// Pure functions over localtime_r, safe from any thread.

#include <ctime>
#include <string>

namespace vesk::base {

double nowEpoch();
// The start of the local hour that holds t, and the next full local hour after t
// (t + 1 hour, cut to its hour).
std::time_t startOfLocalHour(std::time_t t);
std::time_t nextLocalHour(double t);  // seconds since the epoch with fraction

// Local-time texts of a whole second.
std::string compactStamp(std::time_t t);  // YYYYMMDD-hhmmss
std::string dateText(std::time_t t);      // YYYY-MM-DD
std::string isoLocal(std::time_t t);      // YYYY-MM-DDThh:mm:ss
std::string rfc5322(std::time_t t);       // Mon, 02 Jan 2006 15:04:05 +0800
std::string formatLocal(std::time_t t, const char* strftimeFormat);

std::time_t nextFullHour(std::time_t t);     // the next local hh:00:00 strictly after t
std::time_t startOfLocalDay(std::time_t t);  // local 00:00:00 of t's day

}  // namespace vesk::base
