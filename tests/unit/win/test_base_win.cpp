// The Windows helpers of src/base that both Windows layers use: the one
// error map, the look at other processes, the process's zone with its one
// cache, and the handle owner. Built and run in the Windows build only,
// under Wine.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include <windows.h>

#include "base/base_win.h"

namespace {

// Every code either layer's map named keeps its value; the rest is EIO.
TEST(BaseWin, ErrorMapNamesEveryCodeOnce)
{
    struct Case {
        DWORD code;
        int err;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_INVALID_DRIVE, ENOENT},
        {ERROR_BAD_NETPATH, ENOENT},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_LOCK_VIOLATION, EACCES},
        {ERROR_UNABLE_TO_REMOVE_REPLACED, EACCES},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT, EACCES},
        {ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, EACCES},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
        {ERROR_OUTOFMEMORY, ENOMEM},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {ERROR_INVALID_NAME, EINVAL},
        {ERROR_BAD_PATHNAME, EINVAL},
        {ERROR_INVALID_PARAMETER, EINVAL},
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
        {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
        {ERROR_DIRECTORY, ENOTDIR},
        {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
        {ERROR_WRITE_PROTECT, EROFS},
        {ERROR_NO_DATA, EPIPE},
        {ERROR_BROKEN_PIPE, EPIPE},
        {ERROR_PIPE_NOT_CONNECTED, EPIPE},
        {ERROR_PIPE_BUSY, EBUSY},
        {ERROR_SUCCESS, EIO},
        {ERROR_GEN_FAILURE, EIO},
        {ERROR_INVALID_FUNCTION, EIO},
        {ERROR_WRITE_FAULT, EIO},
        {99999, EIO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(base_win_errno(c.code), c.err) << "error " << c.code;
}

// What the system really reports: a write to a pipe whose reader is gone
// is EPIPE, which the frame tells from other write errors; a missing file
// is ENOENT.
TEST(BaseWin, ErrorMapOfRealFailures)
{
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    base_win_handle writer(write_end);
    CloseHandle(read_end);
    DWORD wrote = 0;
    EXPECT_FALSE(WriteFile(writer.get(), "x", 1, &wrote, nullptr));
    EXPECT_EQ(base_win_errno(GetLastError()), EPIPE) << "error " << GetLastError();

    base_win_handle missing(CreateFileW(L"C:\\no such folder\\no such file", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(base_win_errno(GetLastError()), ENOENT);
}

// A process is alive while it runs; one created after the start a name
// records is another process that got the pid again; a pid the system
// does not know is gone.
TEST(BaseWin, ProcessLivenessByPidAndStart)
{
    const DWORD self = GetCurrentProcessId();
    const unsigned long long start = base_win_process_start(self);
    ASSERT_GT(start, 0u);
    EXPECT_TRUE(base_win_process_alive(self, 0));
    EXPECT_TRUE(base_win_process_alive(self, start));
    EXPECT_FALSE(base_win_process_alive(self, start - 1));
    EXPECT_FALSE(base_win_process_alive(0, 0));
    EXPECT_FALSE(base_win_process_alive(0x7FFFFFF0u, 0));
    EXPECT_EQ(base_win_process_start(0x7FFFFFF0u), 0u);
}

std::string no_folder() { return ""; }
std::string g_folder;
std::string test_folder() { return g_folder; }

void put_tz(const char *value) { _putenv_s("TZ", value != nullptr ? value : ""); }

// One zone for the process, read again when TZ changes or when asked, from
// the zone files of the folder its caller names.
TEST(BaseWin, ZoneReaderFollowsTzWithOneCache)
{
    const char *tzdir = getenv("TZDIR");
    if (tzdir == nullptr || *tzdir == '\0')
        GTEST_SKIP() << "TZDIR names no zone files";
    g_folder = tzdir;
    EXPECT_EQ(base_win_zone_folder("C:\\vek"), g_folder);

    put_tz("Asia/Tokyo");
    unsigned first = 0;
    base_win_zone(test_folder, false, &first);
    struct tm tm {};
    ASSERT_TRUE(base_win_localtime(0, test_folder, &tm));
    EXPECT_EQ(tm.tm_hour, 9);
    EXPECT_EQ(tm.tm_year, 70);
    unsigned again = 0;
    base_win_zone(test_folder, false, &again);
    EXPECT_EQ(again, first) << "read again without a change";

    put_tz("Europe/Berlin");
    ASSERT_TRUE(base_win_localtime(15552000, test_folder, &tm));  // 1970-06-29, summer time
    EXPECT_EQ(tm.tm_hour, 1);  // Berlin kept no summer time in 1970
    unsigned changed = 0;
    base_win_zone(test_folder, false, &changed);
    EXPECT_NE(changed, first);
    unsigned reread = 0;
    base_win_zone(test_folder, true, &reread);
    EXPECT_NE(reread, changed);

    // A zone the files do not have reads as UTC, as glibc reads it.
    put_tz("No/Such_Zone");
    ASSERT_TRUE(base_win_localtime(3600, no_folder, &tm));
    EXPECT_EQ(tm.tm_hour, 1);
    put_tz(nullptr);
    EXPECT_TRUE(base_win_localtime(0, test_folder, &tm));
}

TEST(BaseWin, ZoneFolderComesFromTzdirOrTheInstallation)
{
    const char *old = getenv("TZDIR");
    std::string kept = old != nullptr ? old : "";
    _putenv_s("TZDIR", "");
    EXPECT_EQ(base_win_zone_folder("C:\\vek"), "C:\\vek\\share\\zoneinfo");
    EXPECT_EQ(base_win_zone_folder(nullptr), "");
    _putenv_s("TZDIR", "D:\\zones");
    EXPECT_EQ(base_win_zone_folder("C:\\vek"), "D:\\zones");
    _putenv_s("TZDIR", kept.c_str());
}

// The owner closes what it holds, once, and hands it over when moved or
// released.
TEST(BaseWin, HandleOwnerClosesOnce)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    DWORD flags = 0;
    {
        base_win_handle a(event);
        base_win_handle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_TRUE(b.valid());
        EXPECT_TRUE(GetHandleInformation(event, &flags));
    }
    EXPECT_FALSE(GetHandleInformation(event, &flags)) << "not closed";

    HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        base_win_handle c(kept);
        EXPECT_EQ(c.release(), kept);
    }
    EXPECT_TRUE(GetHandleInformation(kept, &flags)) << "closed after release";
    CloseHandle(kept);
    base_win_handle none(INVALID_HANDLE_VALUE);
    EXPECT_FALSE(none.valid());
}

} // namespace
