// Cluster API client: reads the servers' clocks from their API daemons.
#pragma once

#include <cstddef>

struct srvtimeinfo {
    char srvname[256];
    char srvtime[272];
};
static_assert(sizeof(srvtimeinfo) == 528);
static_assert(offsetof(srvtimeinfo, srvname) == 0);
static_assert(offsetof(srvtimeinfo, srvtime) == 256);

// Results of the client. Every failure has a code of its own, so that the
// caller's log line (in hexadecimal) names what went wrong.
enum : int {
    APICL_OK = 0,
    APICL_ERR_PARAM = 0x01,     // null argument, empty module, flag other than 0, bad time-out
    APICL_ERR_STATE = 0x02,     // not started with apicl_init, or started twice
    APICL_ERR_CONFIG = 0x03,    // servers or their "api" keys cannot be read, or no server
    APICL_ERR_SIZE = 0x04,      // the array cannot hold one record per server; *size holds the need
    APICL_ERR_NOMEM = 0x05,
    APICL_ERR_ADDRESS = 0x06,   // an "api" value is not host:port or does not resolve
    APICL_ERR_SOCKET = 0x07,    // a socket could not be created or polled
    APICL_ERR_CONNECT = 0x08,   // a server refused or could not be reached
    APICL_ERR_TIMEOUT = 0x09,   // not every server answered within the time-out
    APICL_ERR_CLOSED = 0x0a,    // a server closed the connection before its answer
    APICL_ERR_ANSWER = 0x0b,    // an answer was malformed, or named another server
    APICL_ERR_KEY = 0x0c,       // the cluster key etc/vek.key is missing or not fit for use
    APICL_ERR_AUTH = 0x0d,      // an answer's MAC did not check for the request it answered
};

constexpr int APICL_DEFAULT_TIMEOUT = 10;
constexpr int APICL_MAX_TIMEOUT = 86400;

// Starts the client for a module (non-empty); the time-out is the default
// 10 seconds until apicl_settout changes it.
int apicl_init(const char *module);
// Total time-out of a clock reading, in seconds, from 1 to 86400.
int apicl_settout(int seconds);
// Asks every configured server (/root/server@NAME/api, host:port) at once,
// through the configuration the caller has loaded with vekxml. hostname is
// the asking host (required, the answer does not depend on it); flag must be
// 0 (all servers). *size must hold N * 528 bytes for N configured servers; it
// is set to the bytes filled on success and to the bytes needed when too
// small. 0 only when every server answered with its name, a valid time
// string and a MAC that checks under the cluster key (etc/vek.key) for the
// nonce sent to it, within the time-out; each record then holds the
// configured name and
// the server's clock at the moment the last answer arrived (its answer moved
// on by half the round trip of its request and by the wait for the slower
// servers). On any failure the array is left as it was. When servers fail,
// the others are still waited for (at most until the time-out), so that the
// details below tell each server's outcome; the result is the code of the
// first failure that happened.
int apiclw_srvtimeinfo_get(const char *hostname, int flag, srvtimeinfo *array, int *size);
// Ends the client started for the same module.
int apicl_term(const char *module);

// ---- details of the last reading ----------------------------------------------
//
// These only add information for people: they change no result of the calls
// above. They keep the outcome of the last apiclw_srvtimeinfo_get of the
// process until the next one, also after apicl_term.

// The outcome of one configured server in the last reading.
struct apicl_server_detail {
    char name[256];     // the configured server name
    char address[272];  // its "api" value, host:port
    int result;         // APICL_OK when its answer was accepted, else the code of its own failure
    char reason[256];   // for people: "connection refused", "no answer within 3 s", "answer failed authentication", ...
    // With APICL_OK: the server's clock as a time string, moved on as the
    // records of a complete reading are, to the moment the last accepted
    // answer arrived, so that the clocks of the servers that answered can be
    // told apart also when another did not; "" otherwise.
    char clock[24];
};

// Copies the outcome of each server of the last apiclw_srvtimeinfo_get (in
// configuration order) into out, at most capacity of them (out may be null
// when capacity is 0); returns the number of servers, 0 when no reading was
// made (the call failed before asking any server).
int apicl_get_server_details(apicl_server_detail *out, int capacity);

// Why the last reading failed as a whole, when the failure was no single
// server's (no usable key, no configuration, a bad argument); "" otherwise.
// The text names the file or key concerned and, where it can, what to do.
const char *apicl_last_failure_reason();
