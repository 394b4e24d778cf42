// Time strings of the alerts vekalert adds: "YYYY/MM/DD hh:mm:ss.mmm", a
// server's wall clock. They are read, moved and written as plain calendar
// arithmetic, with no zone: a generated run steps through a daylight-saving
// change or a leap second exactly as it steps through any other hour.
#pragma once

#include <cstdint>
#include <string>

// Reads a time string of exactly 23 characters (years 1 to 9999, a real
// calendar date and time of day) into milliseconds since 1970-01-01 00:00 of
// the same wall clock. False for anything else, the marker of an unusable
// time ("0000/00/00 ...") included; *ms is then untouched.
bool vekalert_time_parse(const std::string &text, int64_t *ms);

// Writes milliseconds since 1970-01-01 as a time string into *out. False,
// with *out untouched, when the time lies outside the years 1 to 9999.
bool vekalert_time_format(int64_t ms, std::string *out);

// The local clock now, as the alert service stamps an alert.
std::string vekalert_time_now();
