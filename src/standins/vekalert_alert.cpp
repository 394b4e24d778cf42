// The checks of an alert before it reaches the alert log. The limits are
// those of the alert record that readers of the log fill (vekalertlog.h), so
// that every alert added can be read back whole.

#include "standins/vekalert_alert.h"

#include <cstdint>

#include "standins/vekalert_time.h"
#include "vekalertlog.h"

namespace {

bool vekalert_has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

}  // namespace

bool vekalert_alert_server_ok(const std::string &name)
{
    const alert_record r{};
    return !name.empty() && name.size() <= sizeof r.server_name - 1 && !vekalert_has_control(name);
}

bool vekalert_alert_check(const vekalert_alert &a, std::string *why)
{
    const alert_record r{};
    if (!vekalert_alert_server_ok(a.server)) {
        *why = "invalid server name (1 to 64 bytes, no control characters)";
        return false;
    }
    if (a.module.empty() || a.module.size() > sizeof r.module_name - 1 || vekalert_has_control(a.module)) {
        *why = "invalid module name (1 to 31 bytes, no control characters)";
        return false;
    }
    bool digits = !a.event_id.empty() && a.event_id.size() <= sizeof r.event_id - 1;
    for (char c : a.event_id)
        digits = digits && c >= '0' && c <= '9';
    if (!digits) {
        *why = "invalid event id (1 to 7 decimal digits)";
        return false;
    }
    if (a.type != "1" && a.type != "2" && a.type != "3") {
        *why = "invalid type (1 error, 2 warning, 3 information)";
        return false;
    }
    int64_t ms = 0;
    if (!vekalert_time_parse(a.time, &ms)) {
        *why = "invalid time (\"YYYY/MM/DD hh:mm:ss.mmm\")";
        return false;
    }
    if (a.message.size() > sizeof r.message - 1 || a.message.find('\0') != std::string::npos) {
        *why = "invalid message (at most 511 bytes, no NUL)";
        return false;
    }
    return true;
}
