// The pager's rules (pfspec.h): the output is held until it is longer than
// the terminal, then handed to the pager, or at the end to standard output.
// The system's part is behind pfspec_pager_os.h.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pfspec/pfspec.h"
#include "pfspec/pfspec_pager_os.h"

struct pfspec_pager {
    pfspec_pager_spec spec;
    std::string command;
    FILE *stream = nullptr;
    bool finished = false;

    enum class mode { holding, paging, direct } how = mode::holding;
    std::string held;
    pfspec_os_pager *os = nullptr;
    pfspec_pager_result result;
    int error = 0;  // the first failed write

    // The rows the output takes so far: those of its ended lines, and the
    // cells of the line it is on.
    long long rows = 0;
    long long column = 0;
    int escape = 0;           // 1 after ESC, 2 inside a control sequence (ESC [)
    int pending = 0;          // continuation bytes of a UTF-8 character still to come
    uint32_t code_point = 0;  // of that character, so far
};

namespace {

// The most that is held before the pager starts whatever the rows say: far
// more than the tallest terminal shows, where only lines of zero-width
// characters could get without filling its rows.
constexpr size_t HOLD_MAX = 16u << 20;

// Terminal cells of a character: none for the combining marks and the
// zero-width spaces, two for the East Asian wide and full-width ranges and
// the pictographs that terminals draw as wide, one for the rest. Rough at
// the edges, as a terminal's own table is: a short output that comes out a
// row longer only starts a pager that quits at once (LESS=F).
int cells_of(uint32_t c)
{
    static constexpr struct {
        uint32_t first, last;
        int cells;
    } RANGES[] = {
        {0x0300, 0x036F, 0}, {0x0483, 0x0489, 0}, {0x0591, 0x05BD, 0}, {0x0610, 0x061A, 0}, {0x064B, 0x065F, 0},
        {0x1AB0, 0x1AFF, 0}, {0x1DC0, 0x1DFF, 0}, {0x200B, 0x200F, 0}, {0x20D0, 0x20FF, 0}, {0xFE00, 0xFE0F, 0},
        {0xFE20, 0xFE2F, 0}, {0x1100, 0x115F, 2}, {0x2E80, 0x303E, 2}, {0x3041, 0x33FF, 2}, {0x3400, 0x4DBF, 2},
        {0x4E00, 0x9FFF, 2}, {0xA000, 0xA4CF, 2}, {0xAC00, 0xD7A3, 2}, {0xF900, 0xFAFF, 2}, {0xFE30, 0xFE4F, 2},
        {0xFF00, 0xFF60, 2}, {0xFFE0, 0xFFE6, 2}, {0x1F300, 0x1F64F, 2}, {0x1F900, 0x1F9FF, 2},
        {0x20000, 0x3FFFD, 2},
    };
    for (const auto &r : RANGES)
        if (c >= r.first && c <= r.last)
            return r.cells;
    return 1;
}

// The rows a line of cells takes on the terminal: one at least, more when it
// wraps.
long long rows_of(long long cells, long long columns) { return cells == 0 ? 1 : (cells + columns - 1) / columns; }

// Counts the rows of the next bytes; true once the output takes more than
// the terminal has less one.
bool count(pfspec_pager &p, const char *data, size_t n)
{
    const long long columns = p.spec.columns > 0 ? p.spec.columns : 80;
    const long long most = p.spec.rows - 1;
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(data[i]);
        if (p.escape == 1) {
            p.escape = b == '[' ? 2 : 0;
            continue;
        }
        if (p.escape == 2) {
            if (b >= 0x40 && b <= 0x7E)
                p.escape = 0;
            continue;
        }
        if (p.spec.utf8 && p.pending > 0 && (b & 0xC0) == 0x80) {
            p.code_point = (p.code_point << 6) | (b & 0x3Fu);
            if (--p.pending == 0)
                p.column += cells_of(p.code_point);
            continue;
        }
        if (p.pending > 0) {
            // A character cut short shows as one cell, its replacement.
            p.pending = 0;
            p.column += 1;
        }
        if (b == '\n') {
            p.rows += rows_of(p.column, columns);
            p.column = 0;
            if (p.rows > most)
                return true;
        } else if (b == '\r') {
            p.column = 0;
        } else if (b == '\t') {
            p.column = (p.column / 8 + 1) * 8;
        } else if (b == 0x1B) {
            p.escape = 1;
        } else if (b < 0x20 || b == 0x7F) {
            // No cell: the writers show control characters escaped.
        } else if (p.spec.utf8 && b >= 0xC0 && b < 0xF8) {
            p.pending = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            p.code_point = b & (b >= 0xF0 ? 0x07u : b >= 0xE0 ? 0x0Fu : 0x1Fu);
        } else {
            p.column += 1;
        }
    }
    return p.rows + (p.column > 0 ? rows_of(p.column, columns) : 0) > most;
}

// Writes to standard output whole; 0 or the errno.
int write_out(const char *data, size_t n)
{
    if (n > 0 && fwrite(data, 1, n, stdout) != n)
        return pfspec_write_errno();
    if (fflush(stdout) != 0)
        return pfspec_write_errno();
    return 0;
}

// Starts the pager once the output is longer than the terminal, and hands it
// what was held; when it cannot be started, the held bytes go to standard
// output, and so does the rest.
int start(pfspec_pager &p)
{
    long pid = 0;
    const char *less = getenv("LESS");
    int err = pfspec_os_pager_start(p.command.c_str(), less == nullptr, &p.os, &pid);
    std::string held;
    held.swap(p.held);
    if (err != 0) {
        p.result.start_error = err;
        p.how = pfspec_pager::mode::direct;
        return write_out(held.data(), held.size());
    }
    p.how = pfspec_pager::mode::paging;
    p.result.started = true;
    p.result.pid = pid;
    if (p.spec.started != nullptr)
        p.spec.started(p.spec.ctx, pid);
    return pfspec_os_pager_write(p.os, held.data(), held.size());
}

}  // namespace

int pfspec_pager_take(pfspec_pager *pager, const char *data, size_t n)
{
    pfspec_pager &p = *pager;
    int err = 0;
    switch (p.how) {
    case pfspec_pager::mode::paging: err = pfspec_os_pager_write(p.os, data, n); break;
    case pfspec_pager::mode::direct: err = write_out(data, n); break;
    case pfspec_pager::mode::holding: {
        bool longer = count(p, data, n);
        try {
            p.held.append(data, n);
        } catch (const std::exception &) {
            err = ENOMEM;
            break;
        }
        if (longer || p.held.size() > HOLD_MAX)
            err = start(p);
        break;
    }
    }
    if (err != 0 && p.error == 0)
        p.error = err;
    return err;
}

pfspec_pager *pfspec_pager_open(const pfspec_pager_spec &spec)
{
    if (spec.command == nullptr || spec.rows <= 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *p = new (std::nothrow) pfspec_pager;
    if (p == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    try {
        p->command = spec.command;
    } catch (const std::exception &) {
        delete p;
        errno = ENOMEM;
        return nullptr;
    }
    p->spec = spec;
    p->spec.command = p->command.c_str();
    p->stream = pfspec_os_pager_stream_open(p);
    if (p->stream == nullptr) {
        int err = errno;
        delete p;
        errno = err;
        return nullptr;
    }
    return p;
}

FILE *pfspec_pager_stream(pfspec_pager *pager) { return pager != nullptr ? pager->stream : nullptr; }

int pfspec_pager_finish(pfspec_pager *pager, pfspec_pager_result *result)
{
    if (pager == nullptr)
        return EINVAL;
    pfspec_pager &p = *pager;
    if (!p.finished) {
        p.finished = true;
        int err = pfspec_os_pager_stream_close(pager, p.stream);
        p.stream = nullptr;
        if (err != 0 && p.error == 0)
            p.error = err;
        if (p.how == pfspec_pager::mode::holding) {
            // Never longer than the terminal: as it would have been written
            // without a pager.
            std::string held;
            held.swap(p.held);
            err = write_out(held.data(), held.size());
            if (err != 0 && p.error == 0)
                p.error = err;
        }
        if (p.os != nullptr) {
            p.result.exit_status = pfspec_os_pager_end(p.os);
            p.os = nullptr;
        }
    }
    if (result != nullptr)
        *result = p.result;
    return p.error;
}

void pfspec_pager_free(pfspec_pager *pager)
{
    if (pager == nullptr)
        return;
    pfspec_pager_finish(pager, nullptr);
    delete pager;
}
