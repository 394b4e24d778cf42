// The pager's system calls on Windows (pfspec_pager_os.h): the console's
// size, the pager started by CreateProcess with a pipe for its input, and a
// temporary file that holds the output until it goes to the pager's rules at
// the end: the Windows runtime has no stream of its own functions to write
// through.

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <string>

#include <windows.h>

#include "base/base_win.h"
#include "pfspec/pfspec.h"
#include "pfspec/pfspec_pager_os.h"

struct pfspec_os_pager {
    HANDLE process = nullptr;
    HANDLE input = nullptr;
};

pfspec_terminal pfspec_terminal_of(FILE *stream)
{
    pfspec_terminal t;
    HANDLE h = stream != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode))
        return t;
    t.is_terminal = true;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(h, &info)) {
        t.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        t.columns = info.dwSize.X;
    }
    return t;
}

// Windows has no pager a run could take for granted: only one that a
// variable names is started.
const char *pfspec_pager_default() { return nullptr; }

int pfspec_os_pager_start(const char *command, bool set_less, pfspec_os_pager **out, long *pid)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0))
        return base_win_errno(GetLastError());
    // Only the read end goes to the pager.
    SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = read_end;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (set_less)
        SetEnvironmentVariableA("LESS", "FRX");
    std::string line;
    try {
        line = command;
    } catch (const std::exception &) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        return ENOMEM;
    }
    PROCESS_INFORMATION pi{};
    BOOL made = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    DWORD err = made ? 0 : GetLastError();
    if (set_less)
        SetEnvironmentVariableA("LESS", nullptr);
    CloseHandle(read_end);
    if (!made) {
        CloseHandle(write_end);
        return base_win_errno(err);
    }
    CloseHandle(pi.hThread);
    auto *p = new (std::nothrow) pfspec_os_pager;
    if (p == nullptr) {
        CloseHandle(write_end);
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hProcess);
        return ENOMEM;
    }
    p->process = pi.hProcess;
    p->input = write_end;
    // Ctrl+C is the pager's while it runs: this run waits for it.
    SetConsoleCtrlHandler(nullptr, TRUE);
    *out = p;
    *pid = static_cast<long>(pi.dwProcessId);
    return 0;
}

int pfspec_os_pager_write(pfspec_os_pager *pager, const char *data, size_t n)
{
    while (n > 0) {
        DWORD chunk = n > 0x10000000u ? 0x10000000u : static_cast<DWORD>(n);
        DWORD written = 0;
        if (!WriteFile(pager->input, data, chunk, &written, nullptr)) {
            DWORD err = GetLastError();
            return err == ERROR_NO_DATA || err == ERROR_BROKEN_PIPE ? EPIPE : base_win_errno(err);
        }
        data += written;
        n -= written;
    }
    return 0;
}

int pfspec_os_pager_end(pfspec_os_pager *pager)
{
    CloseHandle(pager->input);
    WaitForSingleObject(pager->process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pager->process, &code);
    CloseHandle(pager->process);
    SetConsoleCtrlHandler(nullptr, FALSE);
    delete pager;
    return static_cast<int>(code);
}

// A file of the user's temporary folder that the system removes when it is
// closed, whatever ends the run.
FILE *pfspec_os_pager_stream_open(pfspec_pager *)
{
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    DWORD len = GetTempPathW(MAX_PATH + 1, dir);
    if (len == 0 || len > MAX_PATH || GetTempFileNameW(dir, L"vek", 0, name) == 0) {
        errno = base_win_errno(GetLastError());
        return nullptr;
    }
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = base_win_errno(GetLastError());
        DeleteFileW(name);
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    FILE *f = _fdopen(fd, "w+b");
    if (f == nullptr)
        _close(fd);
    return f;
}

int pfspec_os_pager_stream_close(pfspec_pager *pager, FILE *stream)
{
    if (stream == nullptr)
        return 0;
    int err = 0;
    if (fflush(stream) != 0 || fseek(stream, 0, SEEK_SET) != 0)
        err = errno;
    static char block[64 * 1024];
    while (err == 0) {
        size_t got = fread(block, 1, sizeof block, stream);
        if (got > 0)
            err = pfspec_pager_take(pager, block, got);
        if (got < sizeof block) {
            if (ferror(stream) && err == 0)
                err = errno;
            break;
        }
    }
    fclose(stream);
    return err;
}
