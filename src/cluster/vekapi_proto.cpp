// The request/answer protocol of the cluster API and the address helpers that
// the client library and the daemon share.

#include "cluster/vekapi_proto.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>

#include "base/base_time.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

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
    if (host_len >= host_size)
        return VEKAPI_ERR_PARAM;

    // Plain digits only: no sign, no blanks, at most five of them.
    size_t digits = strlen(port_text);
    if (digits == 0 || digits > 5)
        return VEKAPI_ERR_PORT;
    for (size_t i = 0; i < digits; ++i)
        if (!is_digit(port_text[i]))
            return VEKAPI_ERR_PORT;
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
    if (list->ai_addrlen <= sizeof *addr) {
        memset(addr, 0, sizeof *addr);
        memcpy(addr, list->ai_addr, list->ai_addrlen);
        *addr_len = list->ai_addrlen;
        ret = VEKAPI_OK;
    }
    freeaddrinfo(list);
    return ret;
}

int vekapi_format_hostport(const sockaddr *addr, socklen_t addr_len, char *out, size_t size)
{
    if (addr == nullptr || out == nullptr || size == 0)
        return VEKAPI_ERR_PARAM;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(addr, addr_len, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return VEKAPI_ERR_RESOLVE;
    int n = addr->sa_family == AF_INET6 ? snprintf(out, size, "[%s]:%s", host, service)
                                        : snprintf(out, size, "%s:%s", host, service);
    return n >= 0 && static_cast<size_t>(n) < size ? VEKAPI_OK : VEKAPI_ERR_PARAM;
}

int vekapi_check_name(const char *name)
{
    if (name == nullptr)
        return VEKAPI_ERR_PARAM;
    size_t len = strnlen(name, VEKAPI_NAME_MAX + 1);
    if (len == 0 || len > VEKAPI_NAME_MAX)
        return VEKAPI_ERR_NAME;
    for (size_t i = 0; i < len; ++i) {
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
    if (len != BASE_TIME_STR_LEN || memchr(text, '\0', len) != nullptr)
        return VEKAPI_ERR_TIME;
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
    if (msec < 0) {
        msec += 1000;
        sec -= 1;
    }
    time_t t = static_cast<time_t>(sec);
    tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return VEKAPI_ERR_CLOCK;
    int year = local.tm_year + 1900;
    if (year < 1 || year > 9999)
        return VEKAPI_ERR_CLOCK;
    int n = snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d.%03d", year, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(msec));
    return n == BASE_TIME_STR_LEN ? VEKAPI_OK : VEKAPI_ERR_CLOCK;
}

int vekapi_format_answer(char *out, size_t size, const char *name, const char *time)
{
    if (out == nullptr || size == 0 || time == nullptr || vekapi_check_name(name) != VEKAPI_OK)
        return -1;
    int n = snprintf(out, size, "%s\t%s\n", name, time);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int vekapi_parse_answer(const char *line, size_t len, char *name, size_t name_size, char *time,
                        size_t time_size)
{
    if (line == nullptr || name == nullptr || time == nullptr || name_size < VEKAPI_NAME_MAX + 1 ||
        time_size < BASE_TIME_STR_SIZE)
        return VEKAPI_ERR_PARAM;
    if (len > 0 && line[len - 1] == '\r')
        --len;
    const char *tab = static_cast<const char *>(memchr(line, '\t', len));
    if (tab == nullptr)
        return VEKAPI_ERR_SYNTAX;
    size_t name_len = static_cast<size_t>(tab - line);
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

    memcpy(name, name_buf, name_len + 1);
    memcpy(time, time_text, time_len);
    time[time_len] = '\0';
    return VEKAPI_OK;
}
