// One alert as vekalert adds it to the alert log, the checks it must pass
// first, and vekalert's exit codes. Shared by the command line, the file
// reader and the generator.
#pragma once

#include <string>

constexpr int VEKALERT_EXIT_OK = 0;
// The alert log could not be opened, written or committed.
constexpr int VEKALERT_EXIT_DB = 1;
// Invalid options or input; nothing is added.
constexpr int VEKALERT_EXIT_USAGE = 2;

// The six text fields of an alert, in the order of a line of an alert file.
struct vekalert_alert {
    std::string server;
    std::string module;
    std::string event_id;
    std::string type;
    std::string time;
    std::string message;
};

// True for a server name the alert record can hold: 1 to 64 bytes, no
// control characters.
bool vekalert_alert_server_ok(const std::string &name);

// Checks an alert against what the alert record can hold. On a refusal
// returns false with the reason, one line for the user, in *why.
bool vekalert_alert_check(const vekalert_alert &a, std::string *why);
