// The request/answer protocol of the cluster API, its key and MAC, and the
// address helpers that the client library and the daemon share.

#include "cluster/vekapi_proto.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sodium.h>

#include "base/base.h"
#include "base/base_time.h"
#include "cluster/vekapi_net.h"
#include "vekutil.h"
#ifdef _WIN32
#include "cluster/win/vekwin.h"
#endif

// Converts nonces, names and times to protocol lines and back, and ties each answer to its request
// through a MAC. Both ends build the MAC's input with mac_input, so an answer verifies only if
// nonce, name, time and key all match. Parsing an answer checks form alone; the caller must then
// pass the parsed fields and the nonce it sent to vekapi_answer_verify. libsodium has to be
// started before a nonce is drawn, which vekapi_key_load_installed does ahead of reading the key.
// The address helpers stand apart from this path and turn host:port text into socket addresses and
// back.
static_assert(crypto_auth_BYTES == VEKAPI_MAC_BYTES);
// crypto_auth is told neither the MAC's nor the key's size, so arrays sized by the protocol's
// constants must match the library's, or it would run past their ends.
static_assert(crypto_auth_KEYBYTES == VEKAPI_KEY_BYTES);

namespace {

// Compared by range, so neither the locale nor a negative char changes the result.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes exactly 2 * size hex digits of text into out; false, with out
// untouched, unless every character is a hex digit.
bool hex_decode(const char *text, size_t text_len, unsigned char *out, size_t size)
{
    if (text_len != 2 * size)
        return false;
    // Checked before decoding because sodium_hex2bin writes as it goes: a bad digit near the end
    // would leave out half filled.
    for (size_t i = 0; i < text_len; ++i)
        if (!is_hex(text[i]))
            return false;
    size_t bin_len = 0;
    return sodium_hex2bin(out, size, text, text_len, nullptr, &bin_len, nullptr) == 0 && bin_len == size;
}

constexpr char MAC_DOMAIN[] = "VEKAPI-TIME-1";  // with its NUL
// 14 + 16 + 2 + 255 + 2 + 23 = 312 bytes. mac_input is given no buffer size, so its callers must
// pass a buffer of at least this length.
constexpr size_t MAC_INPUT_MAX = sizeof MAC_DOMAIN + VEKAPI_NONCE_BYTES + 2 + VEKAPI_NAME_MAX + 2 + BASE_TIME_STR_LEN;

// The bytes the MAC covers (see the header); their length, or 0 when a field
// is not fit for the protocol.
size_t mac_input(unsigned char *out, const unsigned char nonce[VEKAPI_NONCE_BYTES], const char *name,
                 const char *time)
{
    // These checks also bound the copies below: at most 255 bytes of name and exactly 23 of time.
    // The time is checked for length only, not for being a real date.
    if (vekapi_check_name(name) != VEKAPI_OK || time == nullptr || strlen(time) != BASE_TIME_STR_LEN)
        return 0;
    size_t name_len = strlen(name);
    size_t at = 0;
    memcpy(out + at, MAC_DOMAIN, sizeof MAC_DOMAIN);
    at += sizeof MAC_DOMAIN;
    memcpy(out + at, nonce, VEKAPI_NONCE_BYTES);
    at += VEKAPI_NONCE_BYTES;
    // High byte first: a 5-byte name gives 0, 5. The length fixes where the name ends, so bytes
    // cannot shift between name and time and still give the same input.
    out[at++] = static_cast<unsigned char>(name_len >> 8);
    out[at++] = static_cast<unsigned char>(name_len & 0xff);
    memcpy(out + at, name, name_len);
    at += name_len;
    out[at++] = 0;
    out[at++] = static_cast<unsigned char>(BASE_TIME_STR_LEN);
    memcpy(out + at, time, BASE_TIME_STR_LEN);
    return at + BASE_TIME_STR_LEN;
}

} // namespace

// Hands code back so that a check can report and return in one statement. A sentence too long for
// reason is cut, still NUL-terminated.
int vekapi_key_failure(int code, char *reason, size_t reason_size, const char *fmt, ...)
{
    if (reason != nullptr && reason_size > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(reason, reason_size, fmt, ap);
        va_end(ap);
    }
    return code;
}

// sodium_memzero is not optimized away, as a plain memset of an object about to die may be.
vekapi_key::~vekapi_key() { sodium_memzero(bytes, sizeof bytes); }

// sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so repeated
// calls succeed.
bool vekapi_crypto_init() { return sodium_init() >= 0; }

int vekapi_key_path(char *out, size_t size)
{
    if (out == nullptr || size == 0)
        return VEKAPI_KEY_NO_PATH;
    char install[PATH_MAX] = {};
    if (!VekutilGetInstallPath(install, sizeof install))
        return VEKAPI_KEY_NO_PATH;
    int n = snprintf(out, size, "%s/%s", install, VEKAPI_KEY_FILE);
    // snprintf returns the length it wanted to write; n equal to size already means that the NUL
    // had no room and the path was cut.
    return n > 0 && static_cast<size_t>(n) < size ? VEKAPI_KEY_OK : VEKAPI_KEY_NO_PATH;
}

int vekapi_key_load_installed(vekapi_key *key, char *reason, size_t reason_size)
{
    if (!vekapi_crypto_init())
        return vekapi_key_failure(VEKAPI_KEY_CRYPTO, reason, reason_size,
                           "the cryptographic library could not be started (no source of randomness)");
    char path[VEKAPI_REASON_MAX];
    if (vekapi_key_path(path, sizeof path) != VEKAPI_KEY_OK)
        return vekapi_key_failure(VEKAPI_KEY_NO_PATH, reason, reason_size,
                           "no installation directory holds the cluster key %s", VEKAPI_KEY_FILE);
    return vekapi_key_load(path, key, reason, reason_size);
}

void vekapi_new_nonce(unsigned char nonce[VEKAPI_NONCE_BYTES]) { randombytes_buf(nonce, VEKAPI_NONCE_BYTES); }

int vekapi_format_request(char *out, size_t size, const unsigned char nonce[VEKAPI_NONCE_BYTES])
{
    if (out == nullptr || nonce == nullptr)
        return -1;
    char hex[VEKAPI_NONCE_HEX + 1];
    sodium_bin2hex(hex, sizeof hex, nonce, VEKAPI_NONCE_BYTES);
    int n = snprintf(out, size, "%s %s\n", VEKAPI_REQUEST_TIME, hex);
    // A full request is 5 + 32 + 1 = 38 characters, so out needs 39 bytes. The returned length
    // leaves out the NUL.
    return n > 0 && static_cast<size_t>(n) < size ? n : -1;
}

int vekapi_parse_request(const char *line, size_t len, unsigned char nonce[VEKAPI_NONCE_BYTES])
{
    if (line == nullptr || nonce == nullptr)
        return VEKAPI_ERR_PARAM;
    if (len > 0 && line[len - 1] == '\r')
        --len;
    const size_t word = sizeof VEKAPI_REQUEST_TIME - 1;
    if (len < word || memcmp(line, VEKAPI_REQUEST_TIME, word) != 0)
        return VEKAPI_ERR_SYNTAX;
    // Must come before line[word] is read, since a bare "TIME" ends there and that byte is not
    // part of the line.
    if (len == word)
        return VEKAPI_ERR_NONCE;
    // "TIMEX" passes the prefix test and fails here for want of the space. len is above word, so
    // the digit count cannot wrap: a 37-byte line leaves 32 digits.
    if (line[word] != ' ' || !hex_decode(line + word + 1, len - word - 1, nonce, VEKAPI_NONCE_BYTES))
        return VEKAPI_ERR_SYNTAX;
    return VEKAPI_OK;
}

int vekapi_answer_mac(unsigned char mac[VEKAPI_MAC_BYTES], const unsigned char nonce[VEKAPI_NONCE_BYTES],
                      const char *name, const char *time, const vekapi_key &key)
{
    if (mac == nullptr || nonce == nullptr)
        return VEKAPI_ERR_PARAM;
    unsigned char input[MAC_INPUT_MAX];
    size_t len = mac_input(input, nonce, name, time);
    // mac_input gives 0 for either bad field, so the name is checked again to tell which one it
    // was. A null name also ends as VEKAPI_ERR_NAME.
    if (len == 0)
        return vekapi_check_name(name) != VEKAPI_OK ? VEKAPI_ERR_NAME : VEKAPI_ERR_TIME;
    crypto_auth(mac, input, len, key.bytes);
    return VEKAPI_OK;
}

bool vekapi_answer_verify(const unsigned char mac[VEKAPI_MAC_BYTES], const unsigned char nonce[VEKAPI_NONCE_BYTES],
                          const char *name, const char *time, const vekapi_key &key)
{
    if (mac == nullptr || nonce == nullptr)
        return false;
    unsigned char input[MAC_INPUT_MAX];
    size_t len = mac_input(input, nonce, name, time);
    // Fields that cannot be encoded never verify; the length test keeps crypto_auth_verify from
    // running on an unfilled input.
    return len != 0 && crypto_auth_verify(mac, input, len, key.bytes) == 0;
}

// Finds the colon before the port, checks both sides, and writes host and port only once
// everything has passed. "[::1]:80" gives "::1" and 80; "::1:80" is refused.
int vekapi_parse_hostport(const char *text, char *host, size_t host_size, int *port)
{
    if (text == nullptr || host == nullptr || host_size == 0 || port == nullptr)
        return VEKAPI_ERR_PARAM;

    const char *host_begin = text;
    const char *host_end = nullptr;
    const char *port_text = nullptr;
    if (*text == '[') {
        host_begin = text + 1;
        host_end = strchr(host_begin, ']');
        // With nothing after the bracket, host_end[1] is the terminating NUL, so the read stays
        // inside the text.
        if (host_end == nullptr || host_end[1] != ':')
            return VEKAPI_ERR_SYNTAX;
        port_text = host_end + 2;
    } else {
        host_end = strrchr(text, ':');
        if (host_end == nullptr)
            return VEKAPI_ERR_SYNTAX;
        // A bare IPv6 address would make the port ambiguous; it needs brackets.
        if (memchr(text, ':', static_cast<size_t>(host_end - text)) != nullptr)
            return VEKAPI_ERR_SYNTAX;
        port_text = host_end + 1;
    }
    size_t host_len = static_cast<size_t>(host_end - host_begin);
    if (host_len == 0)
        return VEKAPI_ERR_SYNTAX;
    // One byte is kept for the NUL: a 256-byte buffer takes a host of up to 255 characters.
    if (host_len >= host_size)
        return VEKAPI_ERR_PARAM;

    // Plain digits only: no sign, no blanks, at most five of them.
    size_t digits = strlen(port_text);
    if (digits == 0 || digits > 5)
        return VEKAPI_ERR_PORT;
    for (size_t i = 0; i < digits; ++i)
        if (!is_digit(port_text[i]))
            return VEKAPI_ERR_PORT;
    // Five digits give at most 99999, which atoi holds without overflow. Leading zeros pass, so
    // "00080" is port 80.
    int value = atoi(port_text);
    if (value > 65535)
        return VEKAPI_ERR_PORT;

    memcpy(host, host_begin, host_len);
    host[host_len] = '\0';
    *port = value;
    return VEKAPI_OK;
}

int vekapi_resolve(const char *host, int port, bool passive, sockaddr_storage *addr, socklen_t *addr_len)
{
    if (host == nullptr || addr == nullptr || addr_len == nullptr || port < 0 || port > 65535)
        return VEKAPI_ERR_PARAM;
    // On Windows getaddrinfo fails until Winsock has been started.
    if (!vekapi_net_start())
        return VEKAPI_ERR_RESOLVE;
    char service[8];
    snprintf(service, sizeof service, "%d", port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo *list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || list == nullptr)
        return VEKAPI_ERR_RESOLVE;
    int ret = VEKAPI_ERR_RESOLVE;
    // Only the first address of the resolver's list is used; later ones are not tried. Clearing
    // addr first leaves no stale bytes behind a shorter IPv4 address.
    if (list->ai_addrlen <= sizeof *addr) {
        memset(addr, 0, sizeof *addr);
        memcpy(addr, list->ai_addr, list->ai_addrlen);
        *addr_len = list->ai_addrlen;
        ret = VEKAPI_OK;
    }
    // The list owns the address, so it is freed only after the copy, and on the path where the
    // address did not fit as well.
    freeaddrinfo(list);
    return ret;
}

int vekapi_format_hostport(const sockaddr *addr, socklen_t addr_len, char *out, size_t size)
{
    if (addr == nullptr || out == nullptr || size == 0)
        return VEKAPI_ERR_PARAM;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // The numeric flags keep this from making a name lookup, which could block.
    if (getnameinfo(addr, addr_len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return VEKAPI_ERR_RESOLVE;
    // IPv6 gets brackets so that vekapi_parse_hostport can read the text back.
    int n = addr->sa_family == AF_INET6 ? snprintf(out, size, "[%s]:%s", host, service)
                                        : snprintf(out, size, "%s:%s", host, service);
    return n >= 0 && static_cast<size_t>(n) < size ? VEKAPI_OK : VEKAPI_ERR_PARAM;
}

int vekapi_check_name(const char *name)
{
    if (name == nullptr)
        return VEKAPI_ERR_PARAM;
    // Looks at no more than 256 bytes, enough to tell a 255-byte name from a longer or
    // unterminated one.
    size_t len = strnlen(name, VEKAPI_NAME_MAX + 1);
    if (len == 0 || len > VEKAPI_NAME_MAX)
        return VEKAPI_ERR_NAME;
    for (size_t i = 0; i < len; ++i) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail the control
        // character test; as unsigned it is 195 and passes.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f)
            return VEKAPI_ERR_NAME;
    }
    return VEKAPI_OK;
}

int vekapi_check_time(const char *text, size_t len)
{
    if (text == nullptr)
        return VEKAPI_ERR_PARAM;
    // A NUL inside would end the copy below early, and base_time_parse would judge a shorter
    // string than the one received.
    if (len != BASE_TIME_STR_LEN || memchr(text, '\0', len) != nullptr)
        return VEKAPI_ERR_TIME;
    // The text may lie in the middle of a line with no NUL after it, so it is copied and
    // terminated before parsing.
    char buf[BASE_TIME_STR_SIZE];
    memcpy(buf, text, len);
    buf[len] = '\0';
    int64_t ms = 0;
    return base_time_parse(buf, &ms) ? VEKAPI_OK : VEKAPI_ERR_TIME;
}

int vekapi_format_clock(char *out, size_t size, int64_t realtime_ms, int64_t offset_ms)
{
    if (out == nullptr || size < BASE_TIME_STR_SIZE)
        return VEKAPI_ERR_PARAM;
    int64_t total = 0;
    if (__builtin_add_overflow(realtime_ms, offset_ms, &total))
        return VEKAPI_ERR_CLOCK;
    // Floor division, so that a time before the epoch keeps its milliseconds
    // between 0 and 999.
    int64_t sec = total / 1000;
    int64_t msec = total % 1000;
    // C++ division rounds toward zero: -1 ms gives 0 s and -1 ms, which becomes -1 s and 999 ms.
    if (msec < 0) {
        msec += 1000;
        sec -= 1;
    }
    tm local{};
#ifdef _WIN32
    // The C runtime knows no zone names; the cluster layer reads TZ through
    // the zone files.
    if (!vekwin_localtime(sec, &local))
        return VEKAPI_ERR_CLOCK;
#else
    time_t t = static_cast<time_t>(sec);
    if (localtime_r(&t, &local) == nullptr)
        return VEKAPI_ERR_CLOCK;
#endif
    int year = local.tm_year + 1900;
    // Beyond four digits the %04d field would widen and break the fixed 23-character form.
    if (year < 1 || year > 9999)
        return VEKAPI_ERR_CLOCK;
    int n = snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", year, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(msec));
    return n == BASE_TIME_STR_LEN ? VEKAPI_OK : VEKAPI_ERR_CLOCK;
}

int vekapi_format_answer(char *out, size_t size, const char *name, const char *time,
                         const unsigned char nonce[VEKAPI_NONCE_BYTES], const vekapi_key &key)
{
    if (out == nullptr || size == 0 || time == nullptr || vekapi_check_name(name) != VEKAPI_OK)
        return -1;
    unsigned char mac[VEKAPI_MAC_BYTES];
    if (vekapi_answer_mac(mac, nonce, name, time, key) != VEKAPI_OK)
        return -1;
    char hex[VEKAPI_MAC_HEX + 1];
    sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
    int n = snprintf(out, size, "%s\t%s\t%s\n", name, time, hex);
    // The longest answer is 255 + 1 + 23 + 1 + 64 + 1 = 345 characters plus the NUL. On failure
    // out may hold a cut line, so only the return value tells whether to send it.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

// Cuts the MAC off at the last TAB, then splits the rest at its first TAB. A surplus TAB therefore
// lands in the time field and fails its check.
int vekapi_parse_answer(const char *line, size_t len, char *name, size_t name_size, char *time,
                        size_t time_size, unsigned char mac[VEKAPI_MAC_BYTES])
{
    if (line == nullptr || name == nullptr || time == nullptr || mac == nullptr ||
        name_size < VEKAPI_NAME_MAX + 1 || time_size < BASE_TIME_STR_SIZE)
        return VEKAPI_ERR_PARAM;
    if (len > 0 && line[len - 1] == '\r')
        --len;
    // The MAC is the last field: 64 hex digits after the last TAB.
    const char *last_tab = nullptr;
    // i stays one above the index it tests, so the unsigned counter can stop at 0 without
    // wrapping.
    for (size_t i = len; i > 0; --i)
        if (line[i - 1] == '\t') {
            last_tab = line + i - 1;
            break;
        }
    if (last_tab == nullptr)
        return VEKAPI_ERR_SYNTAX;
    unsigned char mac_bin[VEKAPI_MAC_BYTES];
    if (!hex_decode(last_tab + 1, len - static_cast<size_t>(last_tab + 1 - line), mac_bin, sizeof mac_bin))
        return VEKAPI_ERR_SYNTAX;
    // From here len covers name and time only. For a 2-byte name the line is 91 bytes, the last
    // TAB is at 26, and the time length comes to 26 - 2 - 1 = 23.
    len = static_cast<size_t>(last_tab - line);
    const char *tab = static_cast<const char *>(memchr(line, '\t', len));
    if (tab == nullptr)
        return VEKAPI_ERR_SYNTAX;
    size_t name_len = static_cast<size_t>(tab - line);
    // The length bounds the copy into name_buf. A NUL is refused here because vekapi_check_name
    // would stop at it and pass the part before.
    if (name_len == 0 || name_len > VEKAPI_NAME_MAX || memchr(line, '\0', name_len) != nullptr)
        return VEKAPI_ERR_NAME;
    char name_buf[VEKAPI_NAME_MAX + 1];
    memcpy(name_buf, line, name_len);
    name_buf[name_len] = '\0';
    if (vekapi_check_name(name_buf) != VEKAPI_OK)
        return VEKAPI_ERR_NAME;
    const char *time_text = tab + 1;
    size_t time_len = len - name_len - 1;
    if (vekapi_check_time(time_text, time_len) != VEKAPI_OK)
        return VEKAPI_ERR_TIME;

    // Stored only after all the checks, so a refused line leaves the caller's buffers as they
    // were.
    memcpy(name, name_buf, name_len + 1);
    memcpy(time, time_text, time_len);
    time[time_len] = '\0';
    memcpy(mac, mac_bin, sizeof mac_bin);
    return VEKAPI_OK;
}
