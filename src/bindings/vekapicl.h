// Cluster API client: reads the servers' clocks from their API daemons.
#pragma once

#include <cstddef>
#include <cstdint>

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

// How a server's clock is sampled (see apiclw_srvtimeinfo_get).
constexpr int APICL_MAX_READINGS = 8;
constexpr int APICL_SMALL_ROUND_TRIP_US = 1000;
constexpr int APICL_FURTHER_READINGS_MS = 500;
constexpr int APICL_MAX_CONNECTIONS = 8;

// Starts the client for a module (non-empty); the time-out is the default
// 10 seconds until apicl_settout changes it.
int apicl_init(const char *module);
// Total time-out of a clock reading, in seconds, from 1 to 86400.
int apicl_settout(int seconds);
// Asks every configured server (/root/server@NAME/api, host:port) at once,
// through the configuration the caller has loaded with vekxml. hostname is
// the asking host (required; it only picks the instant the records stand
// for, below); flag must be 0 (all servers). *size must hold N * 528 bytes
// for N configured servers; it is set to the bytes filled on success and to
// the bytes needed when too small. 0 only when every server answered with
// its name, a valid time string and a MAC that checks under the cluster key
// (etc/vek.key) for the nonce sent to it, within the time-out; each record
// then holds the configured name and the server's clock at one instant, the
// moment its last answer arrived (each answer moved on by half the round
// trip of its request and by the wait for the slower servers). On any
// failure the array is left as it was. When servers fail, the others are
// still waited for (at most until the time-out), so that the details below
// tell each server's outcome; the result is the code of the first failure
// that happened.
//
// Each server is read several times over one connection, as NTP clients
// sample a server: up to APICL_MAX_READINGS answers, ending early once one
// came back within APICL_SMALL_ROUND_TRIP_US, and no further request is sent
// once APICL_FURTHER_READINGS_MS have passed since the connection was
// started; a further answer is waited for only as long as it could still
// come back faster than the fastest one so far. The record is made from the
// answer with the smallest round trip. A connection lost before its first
// answer (a daemon whose every slot is taken closes a newcomer) is made
// again, up to APICL_MAX_CONNECTIONS in all, after pauses of 20 ms doubling
// up to 640 ms, within the time-out; lost after an answer, the answers taken
// stand.
//
// An answer shows whole milliseconds of a clock that went on running: it is
// taken as the middle of its millisecond. The instant of the records is
// moved by less than a millisecond so that the record of the server named
// hostname (when one is) is exact, and only the others are rounded.
int apiclw_srvtimeinfo_get(const char *hostname, int flag, srvtimeinfo *array, int *size);
// Ends the client started for the same module.
int apicl_term(const char *module);

// ---- details of the last reading ----------------------------------------------
//
// These only add information for people: they change no result of the calls
// above. They keep the outcome of the last apiclw_srvtimeinfo_get of the
// process until the next one, also after apicl_term.

// One answer of a server in a reading.
struct apicl_reading {
    char clock[24];         // the time string as the server answered
    int32_t round_trip_us;  // from the request's last byte handed over to the answer's line end read
};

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
    // Every answer accepted from the server, in the order they came, and the
    // one clock and the record were made from (the smallest round trip; -1
    // when none was accepted).
    int readings;
    int chosen;
    apicl_reading reading[APICL_MAX_READINGS];
    // Connections lost before their first answer, and made again.
    int lost;
    // With a reading: how far clock may be from the server's own clock at
    // the instant it stands for, in microseconds: half the chosen round trip
    // (the server read its clock somewhere within it), half a millisecond
    // for an answer that shows whole milliseconds, and half a millisecond
    // more for rounding the moved clock to a millisecond, but for the
    // asking host's own, which needs none. The uncertainty of a correction
    // is that of its server's clock and that of the asking host's together.
    int32_t uncertainty_us;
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
