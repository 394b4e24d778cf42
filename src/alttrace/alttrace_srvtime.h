// Corrections measured from the servers' clocks ("-c now").
#pragma once

#include <cstdint>
#include <vector>

struct server_names;
struct srvtimeinfo;
struct time_correction_values;

// Reads the clocks of the count configured servers through the cluster API,
// waiting at most api_timeout seconds (0 or less keeps the library's
// default). A heap array of count records for free(), or null after a
// level-1 line naming the failed call and, when the reading failed, a line
// for each server not read (or for the cluster key's problem).
srvtimeinfo *get_latest_srvtimes(int32_t count, int32_t api_timeout);
// Writes each record's clock and name to the trace log; nothing for null.
void log_srvtimes(const srvtimeinfo *srvtimes, int32_t count);
// Writes every answer the last clock reading took to the trace log: each
// server's clocks as answered with their round trips, the one chosen and
// how uncertain its clock is, and the connections lost before an answer.
// get_latest_srvtimes calls it once the servers were asked, whatever came
// of it.
void log_srvreadings();

// How uncertain, in whole milliseconds rounded up, each server's correction
// measured by the last clock reading is, in the order of names: this host's
// server the uncertainty of its own clock (its correction is 0 by
// definition), any other that of its clock and this host's together, and -1
// for a server whose clock was not read. False, with out empty, when this
// host's own clock was not read.
bool measured_uncertainties(const server_names *names, std::vector<int32_t> *out);
// The fastest round trip of a server's clock answers in the last reading,
// in microseconds; -1 when none was accepted.
int32_t measured_round_trip_us(const char *name);
// One correction per server of names, relative to the record of the local
// host: its clock minus the server's. A single server gets 0 without
// records. Null for no servers, no records, a host name found in no record or
// in several, a server without a record, an unusable clock, or a difference
// beyond 32 bits of milliseconds (about 24 days).
time_correction_values *get_latest_time_correction_values(const server_names *names,
                                                          const srvtimeinfo *srvtimes);

// With --convert-zones: turns the corrections that
// get_latest_time_correction_values made from the same records into clock
// errors only. Every server's clock is read as a wall-clock time of its zone
// (values->tz_names, the command's zone for null) and compared, as an
// instant, with the local record's clock read in the local server's zone. A
// clock that reads a time its zone shows twice is taken at the occurrence
// nearer the local server's clock (for that clock itself: this host's). The
// command's zone is in force afterwards.
// 0; or 1 after a level-1 line, with values as they were, for a missing
// argument, a host name found in no record, a zone that cannot be set, a
// clock that cannot be read, or a difference beyond 32 bits of milliseconds.
// With measured (one flag per server), only the servers flagged get their
// clock error, to which base, the typed value of this host's server, is
// added; the others keep their values. Null: every server, base 0.
int convert_latest_time_correction_values(time_correction_values *values, const server_names *names,
                                          const srvtimeinfo *srvtimes, const uint8_t *measured = nullptr,
                                          int32_t base = 0);

// The index in names of this host's server (its name is the host name, byte
// for byte; a single server is always this host's), or -1 when none is.
int32_t alttrace_local_server(const server_names *names);

// After a clock reading that failed (get_latest_srvtimes gave null): reason
// lines with the corrections measured for the servers whose clocks were read
// and a -c value ready to type, with X where a value could not be measured.
// measured: one flag per server, the servers of "now" in a -c list; null for
// -c now (every server). typed: the values of the -c list (null with -c now);
// a measured value is added to the typed value of this host's server.
// zones and convert_to: with --convert-zones, each server's zone (null or ""
// for the command's) and the command's zone, and the values are clock errors
// between instants; null for plain corrections. Nothing is told when this
// host's own clock was not read.
void explain_answered_clocks(const server_names *names, const uint8_t *measured, const int32_t *typed,
                             const char *const *zones, const char *convert_to);
