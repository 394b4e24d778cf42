// The line protocol between the cluster API client (vekapicl) and the API
// daemon (vekapid), the cluster key that authenticates it, and the socket
// helpers both sides share.
//
// A client sends the request line "TIME <nonce>\n", the nonce being 16 fresh
// random bytes as 32 hex digits. The daemon answers each request with one
// line "NAME\tYYYY/MM/DD hh:mm:ss.mmm\tMAC\n": its server name, a TAB, its
// clock as a time string in its local zone, a TAB and 64 hex digits of
// HMAC-SHA-512-256 (libsodium's crypto_auth) under the cluster key over
//
//   "VEKAPI-TIME-1" NUL | nonce (16 bytes) | name length (2 bytes, big
//   endian) | name | time length (2 bytes, big endian) | time
//
// so that no two different (nonce, name, time) give the same bytes. A bare
// "TIME" (a client without a key) gets "ERR nonce required\n", any other
// request line "ERR unknown request\n"; the connection stays usable. A
// trailing CR is tolerated on every line, so that a person can talk to the
// daemon by hand.
//
// The key is the file etc/vek.key of the installation: exactly 32 random
// bytes, a regular file of the user who reads it, closed to group and
// others. The same file sits on every server.
//
// The client library owns this header (it is built into vekapicl); the
// stand-in daemon (src/standins/vekapid_*.cpp) and the tests include it so
// that both ends read one definition. Commands go through vekapicl.h only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/base.h"
#include "base/base_printf.h"
#include "cluster/vekapi_net.h"

constexpr char VEKAPI_REQUEST_TIME[] = "TIME";
constexpr char VEKAPI_ANSWER_UNKNOWN[] = "ERR unknown request\n";
constexpr char VEKAPI_ANSWER_NO_NONCE[] = "ERR nonce required\n";
// Longest line either side accepts, terminator included: a 255-byte name,
// the TAB, the 23-character time, the TAB, the 64-digit MAC, CR LF and some
// room.
constexpr size_t VEKAPI_MAX_LINE = 512;
constexpr size_t VEKAPI_NAME_MAX = 255;
constexpr size_t VEKAPI_HOST_MAX = 256;

constexpr size_t VEKAPI_NONCE_BYTES = 16;
constexpr size_t VEKAPI_NONCE_HEX = 2 * VEKAPI_NONCE_BYTES;
constexpr size_t VEKAPI_KEY_BYTES = 32;
constexpr size_t VEKAPI_MAC_BYTES = 32;
constexpr size_t VEKAPI_MAC_HEX = 2 * VEKAPI_MAC_BYTES;
// The key file, below the installation directory.
constexpr char VEKAPI_KEY_FILE[] = "etc/vek.key";
// Room for a key path and its reason texts.
constexpr size_t VEKAPI_REASON_MAX = 4096 + 256;

enum : int {
    VEKAPI_OK = 0,
    VEKAPI_ERR_PARAM = 1,     // null argument or a buffer too small
    VEKAPI_ERR_SYNTAX = 2,    // not "host:port", no TAB in an answer, ...
    VEKAPI_ERR_PORT = 3,      // port not a number from 0 to 65535
    VEKAPI_ERR_RESOLVE = 4,   // the host does not resolve
    VEKAPI_ERR_NAME = 5,      // empty, too long or holds a control character
    VEKAPI_ERR_TIME = 6,      // not a valid, in-range time string
    VEKAPI_ERR_CLOCK = 7,     // the clock could not be read or formatted
    VEKAPI_ERR_NONCE = 8,     // a bare "TIME" request, without the nonce
};

// Results of vekapi_key_load.
enum : int {
    VEKAPI_KEY_OK = 0,
    VEKAPI_KEY_NO_PATH = 1,      // no installation directory, or the path does not fit
    VEKAPI_KEY_MISSING = 2,      // no such file
    VEKAPI_KEY_LINK = 3,         // a symbolic link, never followed
    VEKAPI_KEY_NOT_FILE = 4,     // a directory, a device, a FIFO, ...
    VEKAPI_KEY_OPEN = 5,         // group or others have some access to it
    VEKAPI_KEY_OWNER = 6,        // another user owns it
    VEKAPI_KEY_SIZE = 7,         // not exactly 32 bytes
    VEKAPI_KEY_UNREADABLE = 8,   // cannot be opened or read (errno in the reason)
    VEKAPI_KEY_CRYPTO = 9,       // libsodium could not be started
};

// The key's owner: wiped when it goes.
struct vekapi_key {
    unsigned char bytes[VEKAPI_KEY_BYTES] = {};
    vekapi_key() = default;
    ~vekapi_key();
    vekapi_key(const vekapi_key &) = delete;
    vekapi_key &operator=(const vekapi_key &) = delete;
};

// Starts libsodium once per process; false when it cannot start (no source
// of randomness), in which case nothing may be authenticated.
bool vekapi_crypto_init();

// The key file's path: the installation directory, "/" and VEKAPI_KEY_FILE.
// VEKAPI_KEY_NO_PATH when there is no installation or it does not fit.
int vekapi_key_path(char *out, size_t size);

// Loads the key of path into key. The file must be a regular file (never
// reached through a symbolic link), owned by the effective user, without any
// access for group or others, and exactly VEKAPI_KEY_BYTES long. On failure
// the key is zero and reason (when given) holds a sentence for people that
// names the file and says how to create or fix it.
int vekapi_key_load(const char *path, vekapi_key *key, char *reason, size_t reason_size);
// Writes a reason sentence into reason when the caller wants one (reason
// not null, reason_size above 0); returns code. For the key's checks.
int vekapi_key_failure(int code, char *reason, size_t reason_size, const char *fmt, ...) BASE_PRINTF(4, 5);
// Starts libsodium and loads the installation's key, as the API client and
// daemon do before anything else: VEKAPI_KEY_CRYPTO, VEKAPI_KEY_NO_PATH or a
// result of vekapi_key_load, each with its sentence in reason.
int vekapi_key_load_installed(vekapi_key *key, char *reason, size_t reason_size);

// A fresh random nonce (vekapi_crypto_init must have succeeded).
void vekapi_new_nonce(unsigned char nonce[VEKAPI_NONCE_BYTES]);

// Formats the request line "TIME <hex nonce>\n" into out; its length, or -1
// when it does not fit.
int vekapi_format_request(char *out, size_t size, const unsigned char nonce[VEKAPI_NONCE_BYTES]);

// Parses one request line of len bytes (LF removed, a CR before it
// tolerated). VEKAPI_OK with the nonce for "TIME <32 hex digits>",
// VEKAPI_ERR_NONCE for a bare "TIME", VEKAPI_ERR_SYNTAX for anything else.
int vekapi_parse_request(const char *line, size_t len, unsigned char nonce[VEKAPI_NONCE_BYTES]);

// The MAC of an answer: crypto_auth over the encoding described at the top.
// VEKAPI_ERR_NAME or VEKAPI_ERR_TIME for fields the protocol cannot carry.
int vekapi_answer_mac(unsigned char mac[VEKAPI_MAC_BYTES], const unsigned char nonce[VEKAPI_NONCE_BYTES],
                      const char *name, const char *time, const vekapi_key &key);

// True when mac is the MAC of nonce, name and time under key
// (crypto_auth_verify, which compares in constant time).
bool vekapi_answer_verify(const unsigned char mac[VEKAPI_MAC_BYTES], const unsigned char nonce[VEKAPI_NONCE_BYTES],
                          const char *name, const char *time, const vekapi_key &key);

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

// Formats the answer line "NAME\tTIME\tMAC\n" to the request that carried
// nonce into out; returns its length, or -1 when it does not fit or a field
// is not fit for the protocol.
int vekapi_format_answer(char *out, size_t size, const char *name, const char *time,
                         const unsigned char nonce[VEKAPI_NONCE_BYTES], const vekapi_key &key);

// Parses one answer line of len bytes (its LF already removed, a CR before
// it tolerated) into name (256 bytes), time (24 bytes) and mac. It checks
// the form only; the MAC is the caller's to verify. VEKAPI_ERR_SYNTAX when
// the line is not three TAB-separated fields with 64 hex digits last,
// VEKAPI_ERR_NAME or VEKAPI_ERR_TIME when a field is not valid; nothing is
// stored unless the whole line is valid.
int vekapi_parse_answer(const char *line, size_t len, char *name, size_t name_size, char *time,
                        size_t time_size, unsigned char mac[VEKAPI_MAC_BYTES]);

