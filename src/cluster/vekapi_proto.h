// The line protocol between the cluster API client (vekapicl) and the API
// daemon (vekapid), and the socket helpers both sides share.
//
// A client sends the request line "TIME\n". The daemon answers each request
// with one line "NAME\tYYYY/MM/DD hh:mm:ss.mmm\n": its server name, a TAB and
// its clock as a time string in its local zone. Any other request line gets
// "ERR unknown request\n" and the connection stays usable. A trailing CR is
// tolerated on every line, so that a person can talk to the daemon by hand.
//
// The client library owns this header (it is built into vekapicl); the
// stand-in daemon (src/standins/vekapid_main.cpp) and the tests include it so
// that both ends read one definition. Commands go through vekapicl.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base.h"

constexpr char VEKAPI_REQUEST_TIME[] = "TIME";
constexpr char VEKAPI_ANSWER_UNKNOWN[] = "ERR unknown request\n";
// Longest line either side accepts, terminator included: a 255-byte name,
// the TAB, the 23-character time, CR LF and some room.
constexpr size_t VEKAPI_MAX_LINE = 512;
constexpr size_t VEKAPI_NAME_MAX = 255;
constexpr size_t VEKAPI_HOST_MAX = 256;

enum : int {
    VEKAPI_OK = 0,
    VEKAPI_ERR_PARAM = 1,     // null argument or a buffer too small
    VEKAPI_ERR_SYNTAX = 2,    // not "host:port", no TAB in an answer, ...
    VEKAPI_ERR_PORT = 3,      // port not a number from 0 to 65535
    VEKAPI_ERR_RESOLVE = 4,   // the host does not resolve
    VEKAPI_ERR_NAME = 5,      // empty, too long or holds a control character
    VEKAPI_ERR_TIME = 6,      // not a valid, in-range time string
    VEKAPI_ERR_CLOCK = 7,     // the clock could not be read or formatted
};

// Splits "host:port" or "[v6address]:port" into host (NUL-terminated, at most
// host_size - 1 bytes) and port. The port must be plain decimal digits from 0
// to 65535; callers that cannot use port 0 refuse it themselves.
int vekapi_parse_hostport(const char *text, char *host, size_t host_size, int *port);

// Resolves host and port into one address for a stream socket; passive asks
// for an address to listen on. Numeric addresses need no lookup; a name goes
// through the resolver, which may block for its own time-outs.
int vekapi_resolve(const char *host, int port, bool passive, sockaddr_storage *addr,
                   socklen_t *addr_len);

// "host:port" of a socket address with a numeric host, IPv6 in brackets.
int vekapi_format_hostport(const sockaddr *addr, socklen_t addr_len, char *out, size_t size);

// A server name fit for the protocol: 1 to 255 bytes, none of them a control
// character (so no TAB, CR or LF can split the answer line).
int vekapi_check_name(const char *name);

// A time string of exactly 23 characters that names a real date and time of
// day (base_time_parse); "0000/00/00 00:00:00.000", which no running clock
// can show, is refused.
int vekapi_check_time(const char *text, size_t len);

// Formats the local wall clock at realtime_ms (milliseconds since the epoch)
// shifted by offset_ms, in the process zone, as a time string in out (at
// least 24 bytes). Fails when the shifted time has no four-digit year.
int vekapi_format_clock(char *out, size_t size, int64_t realtime_ms, int64_t offset_ms);

// Formats the answer line "NAME\tTIME\n" into out; returns its length, or
// -1 when it does not fit or the name is not fit for the protocol.
int vekapi_format_answer(char *out, size_t size, const char *name, const char *time);

// Parses one answer line of len bytes (its LF already removed, a CR before
// it tolerated) into name (256 bytes) and time (24 bytes). VEKAPI_ERR_SYNTAX
// when there is no TAB, VEKAPI_ERR_NAME or VEKAPI_ERR_TIME when a part is not
// valid; nothing is stored unless the whole line is valid.
int vekapi_parse_answer(const char *line, size_t len, char *name, size_t name_size, char *time,
                        size_t time_size);

