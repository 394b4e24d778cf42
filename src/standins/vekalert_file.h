// vekalert's reader of alert files: one alert a line, six fields separated
// by TABs (server, module, event id, type, time, message). An empty time
// means now. Lines may end in LF or CR LF; empty lines and lines starting
// with '#' are skipped. Escapes in any field: \t TAB, \n LF, \r CR,
// \\ backslash; a backslash before anything else is an error.
#pragma once

#include <iosfwd>

#include "standins/vekalert_db.h"

// Adds every alert of the stream to db; name is how messages call the
// stream. Returns VEKALERT_EXIT_OK, VEKALERT_EXIT_USAGE for a line that is
// not a valid alert (the message names the line), or VEKALERT_EXIT_DB when
// the stream cannot be read or an alert cannot be written. The message of a
// failure is printed on standard error; the caller then must not commit.
int vekalert_file_add(std::istream &in, const char *name, vekalert_db *db);
