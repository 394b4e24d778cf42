// vekalert's generator: N alerts raised by a list of servers, with varied
// messages and types drawn from a fixed table, for demos, tests and
// benchmarks. The same options and seed give the same alerts, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standins/vekalert_db.h"

struct vekalert_gen_options {
    int64_t count = 0;
    std::vector<std::string> servers;
    // Time of the first alert; null: now less (count - 1) steps.
    const char *start = nullptr;
    // Milliseconds between alerts.
    int64_t step = 1000;
    // The i-th server of the list (from 0) stamps its alerts i * skew ms late.
    int64_t skew = 0;
    int64_t seed = 1;
};

// Splits a comma-separated list of server names into *out. False when a name
// is empty, longer than 64 bytes or holds a control character.
bool vekalert_gen_split_servers(const char *list, std::vector<std::string> *out);

// Adds the alerts of the options to db. Returns VEKALERT_EXIT_OK,
// VEKALERT_EXIT_USAGE for an invalid start time or times that leave the years
// 1 to 9999, or VEKALERT_EXIT_DB when an alert cannot be written. The message
// of a failure is printed on standard error; the caller then must not commit.
int vekalert_gen_add(const vekalert_gen_options &g, vekalert_db *db);
