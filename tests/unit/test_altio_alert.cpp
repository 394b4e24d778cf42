// Alert records, the server list and retrieval from real SQLite alert logs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "altio/altio_alert.h"
#include "alert_list.h"
#include "altshared/alttrace_log.h"
#include "testenv.h"

namespace {

// The defaults make a complete row, so a test sets just the fields it is about.
struct Row {
    std::string event_id = "1001";
    std::string type = "3";
    std::string server = "srv1";
    std::string module = "rm";
    std::string time = "2024/05/01 10:00:00.000";
    std::string message = "message";
};

// Writes rows into the alert log at path (created with the alert service's
// schema), numbered 1, 2, ... in order.
void write_db(const std::string &path, const std::vector<Row> &rows)
{
    sqlite3 *db = nullptr;
    // The ASSERT_ macros return from the function that holds them, which is why this helper
    // returns void.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ALERT_LOG_SCHEMA, nullptr, nullptr, nullptr), SQLITE_OK);
    // One transaction holds all the inserts. Without it SQLite would commit every row on its own,
    // which is slow for the thousands of rows some tests write.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO alert (event_id, type, server_name, module_name, time, message)"
                                 " VALUES (?, ?, ?, ?, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (const auto &r : rows) {
        const std::string *f[] = {&r.event_id, &r.type, &r.server, &r.module, &r.time, &r.message};
        // SQLite numbers parameters from 1, hence i + 1. SQLITE_STATIC makes it keep the pointer
        // instead of copying the text, which holds here because the row outlives the step that
        // reads it.
        for (int i = 0; i < 6; ++i)
            sqlite3_bind_text(st, i + 1, f[i]->data(), static_cast<int>(f[i]->size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        // A statement that has been stepped must be reset before new values can be bound for the
        // next row.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Message i + 1 goes with row i, so the text equals the number write_db gives the row in a new
// log. Tests read the order and the extent of a page from the text alone: the newest of 2500 rows
// is "alert 2500".
std::vector<Row> numbered_rows(int n)
{
    std::vector<Row> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        rows[static_cast<size_t>(i)].message = "alert " + std::to_string(i + 1);
    return rows;
}

// Used on the bytes behind a text's terminator and on records that should be untouched, where a
// string comparison would stop at the first zero and see nothing.
bool all_zero(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

// A temporary installation whose trace log records every level, and the
// alert log library writing to it.
class AlertLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log must be open before its handle is given to the alert log library.
        ASSERT_EQ(alttrace_log_open(VEKLOG_TRACE, 0), 0);
        ASSERT_EQ(alert_log_lib_init(alttrace_log_handle), 0);
    }
    void TearDown() override
    {
        // The library lets go of the log handle before the log is closed, the reverse of SetUp, so
        // it is not left with a handle to a closed log.
        alert_log_lib_init(nullptr);
        alttrace_log_close();
    }
    std::string db_path() const { return inst_.path("alert/alertlog.db"); }
    std::string log() const { return inst_.log("alttrace"); }

    // As a member it is built before SetUp and destroyed after TearDown, so the installation's
    // directory is there for as long as the log is open.
    vektest::ActiveInstall inst_;
};

// ---- server names -------------------------------------------------------

TEST_F(AlertLogTest, ServerNamesFreeAnnouncesEachStep)
{
    // A list without names has a null array, so freeing it announces the target alone: one line,
    // with none for names.
    server_names *empty = server_names_create();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->count, 0);
    EXPECT_EQ(empty->names, nullptr);
    server_names_free(empty);
    EXPECT_EQ(vektest::lines_with(log(), "starting...").size(), 1u);
    EXPECT_EQ(vektest::count_of(log(), "DETAIL server_names_free"), 1u);
    EXPECT_EQ(vektest::count_of(log(), "free(target) starting..."), 1u);

    server_names *list = server_names_create();
    ASSERT_NE(list, nullptr);
    // The array and the names come from the malloc family because server_names_free releases them
    // with the list. The third slot stays null and lies past count, so no line is expected for it.
    list->names = static_cast<char **>(calloc(3, sizeof(char *)));  // one spare slot
    list->names[0] = strdup("srv1");
    list->names[1] = strdup("srv2");
    list->count = 2;
    server_names_free(list);
    server_names_free(nullptr);
    std::vector<std::string> lines = vektest::lines_with(log(), "starting...");
    // One line is left from the empty list above, at index 0. The full list adds four: two names,
    // the array and the target. Freeing null adds none.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[1].find("free(names[0]) starting..."), std::string::npos);
    EXPECT_NE(lines[2].find("free(names[1]) starting..."), std::string::npos);
    EXPECT_NE(lines[3].find("free(names) starting..."), std::string::npos);
    EXPECT_NE(lines[4].find("free(target) starting..."), std::string::npos);
}

// A table of lookups against one array. When two names differ only in case the lower index wins,
// and anything that is not a whole match, such as "srv" or "srv10", gives -1.
TEST(ServerNames, GetIndexIgnoresAsciiCaseAndTakesTheFirst)
{
    char a[] = "srv1", b[] = "SRV2", c[] = "srv2", d[] = "N\xc3\x84ME";
    // The fifth slot is null so that the case with count 5 makes the search walk over an empty
    // slot.
    char *names[] = {a, b, c, d, nullptr};
    struct Case {
        int32_t count;
        const char *name;
        int expected;
    } cases[] = {
        {4, "srv1", 0},        {4, "SRV1", 0},         {4, "srv2", 1},  // first of two
        {4, "Srv2", 1},        {4, "srv3", -1},        {4, "srv", -1},
        {4, "srv10", -1},      {4, "", -1},            {1, "srv2", -1},  // past count
        {0, "srv1", -1},       {-1, "srv1", -1},       {4, nullptr, -1},
        {4, "n\xc3\x84me", 3}, {4, "N\xc3\xa4ME", -1},  // only ASCII letters fold
        {5, "x", -1},                                   // an empty slot never matches
    };
    for (const auto &cs : cases)
        EXPECT_EQ(server_names_get_index(names, cs.count, cs.name), cs.expected)
            << (cs.name ? cs.name : "(null)") << " count " << cs.count;
    EXPECT_EQ(server_names_get_index(nullptr, 3, "srv1"), -1);
}

// ---- the alert log library ----------------------------------------------

TEST_F(AlertLogTest, MissingDatabaseIsAnEmptyLog)
{
    alert_record rec[2] = {};
    // Both start with values other than zero, so the zeros checked below prove that the call wrote
    // them.
    int delivered = 2, page = 7;
    EXPECT_EQ(get_alert_by_count(2, &delivered, &page, rec), 0);
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(page, 0);
    EXPECT_FALSE(inst_.exists("alert/alertlog.db"));  // never created by a read
    // The result is that of an empty log; the detail names the missing file.
    EXPECT_EQ(std::string(alert_log_last_failure()), inst_.path("alert/alertlog.db") + ": No such file or directory");

    // Without even the alert directory.
    std::string dir = inst_.path("alert");
    // rmdir removes only an empty directory, so this also shows that the read above left no file
    // behind in it.
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    delivered = 2;
    EXPECT_EQ(get_alert_by_count(2, &delivered, &page, rec), 0);
    EXPECT_EQ(delivered, 0);
    EXPECT_NE(std::string(alert_log_last_failure()).find("alert/alertlog.db: No such file or directory"),
              std::string::npos);

    // A log that exists and is empty leaves no detail.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // With no rows this creates the schema alone: a valid database that holds no alerts, as
    // opposed to a missing one.
    write_db(db_path(), {});
    EXPECT_EQ(get_alert_by_count(2, &delivered, &page, rec), 0);
    EXPECT_STREQ(alert_log_last_failure(), "");
}

// A refused call gives the parameter error and leaves both outputs as they were, whichever
// argument is at fault. The count and page are preset to 5 to show that.
TEST_F(AlertLogTest, RefusesBadParameters)
{
    alert_record rec[1] = {};
    int delivered = 5, page = 5;
    EXPECT_EQ(get_alert_by_count(0, &delivered, &page, rec), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_by_count(-3, &delivered, &page, rec), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_by_count(1, nullptr, &page, rec), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_by_count(1, &delivered, nullptr, rec), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_by_count(1, &delivered, &page, nullptr), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(delivered, 5);
    EXPECT_EQ(page, 5);

    // The detail of an earlier failure is not passed off as this one's.
    inst_.write_file("alert/alertlog.db", std::string(8192, 'G'));
    // Eight kilobytes of one letter lack the SQLite file header, so the read fails inside SQLite
    // and leaves a detail. The refused call after it must clear that detail.
    EXPECT_LT(get_alert_by_count(1, &delivered, &page, rec), 0);
    EXPECT_STRNE(alert_log_last_failure(), "");
    EXPECT_EQ(get_alert_by_count(0, &delivered, &page, rec), ALERT_LOG_ERR_PARAM);
    EXPECT_STREQ(alert_log_last_failure(), "");
}

TEST_F(AlertLogTest, FieldsAreCutToTheirPlaceAndTerminated)
{
    Row r;
    // Every field is longer than its place in the record, which keeps one byte for the terminator.
    // The 9 characters here are cut to 7, the server's 100 to 64, the module's 50 to 31 and the
    // message's 600 to 511.
    r.event_id = "123456789";
    r.type = "3extra-type-text";
    r.server = std::string(100, 's');
    r.module = std::string(50, 'm');
    r.time = "2024/05/01 10:00:00.000 trailing";
    r.message = std::string(600, 'x');
    Row shortrow;
    shortrow.message = "short";
    write_db(db_path(), {r, shortrow});

    // Three places for two rows: the spare record, zeroed by the vector, shows whether the read
    // writes past what it delivers.
    std::vector<alert_record> rec(3);
    int delivered = 3, page = 9;
    ASSERT_EQ(get_alert_by_count(3, &delivered, &page, rec.data()), 2);
    ASSERT_EQ(delivered, 2);
    EXPECT_EQ(page, 0);

    EXPECT_EQ(rec[0].number, 2);  // newest first
    EXPECT_STREQ(rec[0].message, "short");
    // "short" takes five bytes and its terminator a sixth, so the rest of the field starts at
    // offset 6.
    EXPECT_TRUE(all_zero(rec[0].message + 6, sizeof rec[0].message - 6));

    const alert_record &a = rec[1];
    EXPECT_EQ(a.number, 1);
    EXPECT_EQ(std::string(a.event_id), "1234567");
    EXPECT_EQ(std::string(a.type), "3extra-");
    EXPECT_EQ(std::string(a.server_name), std::string(64, 's'));
    EXPECT_EQ(std::string(a.module_name), std::string(31, 'm'));
    EXPECT_EQ(std::string(a.raw_time), "2024/05/01 10:00:00.000");
    EXPECT_EQ(std::string(a.message), std::string(511, 'x'));
    EXPECT_TRUE(all_zero(a.reserved, sizeof a.reserved));
    EXPECT_TRUE(all_zero(a.padding, sizeof a.padding));
    EXPECT_TRUE(all_zero(&rec[2], sizeof rec[2]));  // nothing past the delivered count
}

// What get_alert_pages handed over: every piece's size and its records.
struct Pieces {
    std::vector<int> sizes;
    std::vector<alert_record> records;
    int refuse_after = -1;  // pieces taken before take refuses one; -1: never

    // The callback get_alert_pages calls for each piece; it is static so that it fits a plain
    // function pointer, and the object travels as the context. Returning 0 asks for more, anything
    // else stops the read.
    static int take(void *context, const alert_record *records, int count)
    {
        auto *p = static_cast<Pieces *>(context);
        // Checked before anything is stored, so the refused piece appears in neither list: with
        // refuse_after 2, two pieces are kept and the third call returns 1.
        if (p->refuse_after >= 0 && static_cast<int>(p->sizes.size()) == p->refuse_after)
            return 1;
        p->sizes.push_back(count);
        p->records.insert(p->records.end(), records, records + count);
        return 0;
    }
};

TEST_F(AlertLogTest, PagedReadGivesTheRowsOfTheWholePageInPieces)
{
    std::vector<Row> rows = numbered_rows(1000);
    // Row 400 is alert 401. The page of 700 runs from alert 1000 down to 301, so this one lands at
    // index 599, inside the last piece when pieces hold 256.
    rows[400].message = std::string(600, 'x');  // cut in the pieces too
    rows[400].server = std::string(80, 's');
    write_db(db_path(), rows);
    std::vector<alert_record> whole(700);
    int delivered = 700, page = 3;
    // The result is the number of alerts in the whole log, 1000, while delivered gives those in
    // the page, 700.
    ASSERT_EQ(get_alert_by_count(700, &delivered, &page, whole.data()), 1000);

    // The last piece carries the remainder: 700 - 2 * 256 = 188. When the chunk divides the page
    // evenly, as 350 does, no empty piece follows.
    struct Case {
        int page_size, chunk;
        std::vector<int> sizes;
    } cases[] = {
        {700, 256, {256, 256, 188}},
        {700, 700, {700}},
        {700, 5000, {700}},  // no piece larger than the page
        {700, 350, {350, 350}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.chunk);
        Pieces got;
        // The outputs start at values that differ from the expected 700 and 0, so a call that
        // forgot to set them would fail the checks.
        int n = -1, pg = 3;
        ASSERT_EQ(get_alert_pages(cs.page_size, cs.chunk, &n, &pg, Pieces::take, &got), 1000);
        EXPECT_EQ(n, 700);
        EXPECT_EQ(pg, 0);
        EXPECT_EQ(got.sizes, cs.sizes);
        ASSERT_EQ(got.records.size(), 700u);
        // The same records, byte for byte, zeros after the texts included.
        EXPECT_EQ(memcmp(got.records.data(), whole.data(), 700 * sizeof(alert_record)), 0);
    }

    // A log smaller than the page, and an empty one.
    Pieces all;
    int n = -1, pg = -1;
    // The page asks for 5000 but the log ends at 1000, so both the total and the delivered count
    // are 1000. Newest first puts "alert 1" at the end.
    EXPECT_EQ(get_alert_pages(5000, 300, &n, &pg, Pieces::take, &all), 1000);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(all.records.size(), 1000u);
    EXPECT_STREQ(all.records.back().message, "alert 1");
    write_db(inst_.path("alert/empty.db"), {});
    // The rename puts the empty log in place of the one with 1000 rows.
    ASSERT_EQ(rename(inst_.path("alert/empty.db").c_str(), db_path().c_str()), 0);
    Pieces none;
    EXPECT_EQ(get_alert_pages(10, 3, &n, &pg, Pieces::take, &none), 0);
    EXPECT_EQ(n, 0);
    // For an empty log take is not called at all, not even with a count of zero.
    EXPECT_TRUE(none.sizes.empty());
}

// First the argument checks, then a reader that stops midway. The same Pieces serves both, so the
// sizes compared at the end would also show a refused call that had handed over records.
TEST_F(AlertLogTest, PagedReadRefusalsAndATakeThatStops)
{
    write_db(db_path(), numbered_rows(50));
    Pieces p;
    int n = 9, pg = 9;
    EXPECT_EQ(get_alert_pages(0, 10, &n, &pg, Pieces::take, &p), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_pages(10, 0, &n, &pg, Pieces::take, &p), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_pages(10, 5, nullptr, &pg, Pieces::take, &p), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_pages(10, 5, &n, nullptr, Pieces::take, &p), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(get_alert_pages(10, 5, &n, &pg, nullptr, &p), ALERT_LOG_ERR_PARAM);
    EXPECT_EQ(n, 9);
    EXPECT_EQ(pg, 9);

    // Of five possible pieces of 10 the reader takes two and refuses the third, which is where the
    // 20 alerts in the failure detail come from.
    p.refuse_after = 2;
    EXPECT_EQ(get_alert_pages(50, 10, &n, &pg, Pieces::take, &p), ALERT_LOG_ERR_TAKEN);
    EXPECT_EQ(p.sizes, (std::vector<int>{10, 10}));
    EXPECT_EQ(n, 9);  // left alone, as for every failed read
    EXPECT_STREQ(alert_log_last_failure(), (db_path() + ": the reader stopped the read after 20 alerts").c_str());
}

TEST_F(AlertLogTest, LockedDatabaseIsANegativeResult)
{
    write_db(db_path(), numbered_rows(3));
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &writer), SQLITE_OK);
    // The exclusive transaction, held by a second connection, keeps the library's connection from
    // reading until the rollback below.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    alert_record rec[3] = {};
    int delivered = 3, page = 0;
    // SQLite's own code is returned negated, so it cannot be mistaken for a number of alerts. The
    // delivered count keeps its value, as after other failed reads.
    EXPECT_EQ(get_alert_by_count(3, &delivered, &page, rec), -SQLITE_BUSY);
    EXPECT_EQ(delivered, 3);
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    // The same call succeeds once the lock is gone, so the failure came from the lock and left
    // nothing behind that blocks a later read.
    EXPECT_EQ(get_alert_by_count(3, &delivered, &page, rec), 3);
    EXPECT_EQ(delivered, 3);
}

// ---- retrieval with retries ---------------------------------------------

TEST_F(AlertLogTest, PageOfTheNewestAlertsWithTheCountLine)
{
    write_db(db_path(), numbered_rows(2500));
    int32_t count = -1;
    vektest::StorePtr store(altio_raw_alerts_get(1000, &count, 3, 10));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(count, 1000);
    ASSERT_EQ(store->count(), 1000);
    // Index 0 holds alert 2500 and index 999 holds alert 1501, so the page is the newest part of
    // the log without gaps.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(std::string(store->alerts()[i].message()), "alert " + std::to_string(2500 - i));
    store.reset();
    std::vector<std::string> lines = vektest::lines_with(log(), "altnum_eachpage");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO altio_raw_alerts_get "), std::string::npos);
    // The page count is rounded up: 2500 alerts at 1000 a page make 3 pages.
    EXPECT_NE(lines[0].find(") altnum_eachpage: 1000(actual:1000), curpage: 0(actual: 0), altnum: 2500, pagenum: 3"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(vektest::count_of(log(), "retrying"), 0u);

    // A page larger than the log holds the whole log.
    count = -1;
    // With 3000 a page the 2500 alerts fit on one page, hence pagenum 1 in the line checked below.
    store.reset(altio_raw_alerts_get(3000, &count, 0, 0));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(count, 2500);
    ASSERT_EQ(store->count(), 2500);
    EXPECT_STREQ(store->alerts()[2499].message(), "alert 1");
    store.reset();
    EXPECT_NE(log().find("altnum_eachpage: 3000(actual:2500), curpage: 0(actual: 0), altnum: 2500, pagenum: 1"),
              std::string::npos);
}

// No alerts is a success: the caller gets a store with a count of 0 and a usable array pointer.
// Null is kept for failure. The log line then shows 0 pages.
TEST_F(AlertLogTest, EmptyLogGivesAnEmptyStore)
{
    write_db(db_path(), {});
    int32_t count = -1;
    vektest::StorePtr store(altio_raw_alerts_get(10, &count, 0, 0));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(store->count(), 0);
    EXPECT_NE(store->alerts(), nullptr);
    store.reset();
    EXPECT_NE(log().find("altnum_eachpage: 10(actual:0), curpage: 0(actual: 0), altnum: 0, pagenum: 0"),
              std::string::npos);
    // The count pointer is optional.
    store.reset(altio_raw_alerts_get(10, nullptr, 0, 0));
    EXPECT_NE(store, nullptr);
}

TEST_F(AlertLogTest, CorruptDatabaseIsRetriedThenGivenUp)
{
    inst_.write_file("alert/alertlog.db", std::string(8192, 'G'));
    // Retries count the attempts after the first, so the total in the warnings is retries + 1 and
    // the numbering starts at 0: two retries give "(0/3)", "(1/3)" and "(2/3)".
    struct Case {
        int32_t retries;
        std::vector<std::string> warnings;
    } cases[] = {
        {0, {"(0/1)"}},
        {2, {"(0/3)", "(1/3)", "(2/3)"}},
    };
    constexpr int32_t interval = 100;
    for (const auto &cs : cases) {
        // The log keeps growing from case to case, so each case looks only at what was added after
        // this size.
        size_t before = log().size();
        // An unlikely value that must survive: a read that is given up does not touch the caller's
        // count.
        int32_t count = 777;
        auto t0 = std::chrono::steady_clock::now();
        vektest::StorePtr store(altio_raw_alerts_get(5, &count, cs.retries, interval));
        auto elapsed = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(count, 777);
        std::string added = log().substr(before);
        std::vector<std::string> warns = vektest::lines_with(added, "retrying...");
        ASSERT_EQ(warns.size(), cs.warnings.size()) << added;
        for (size_t i = 0; i < warns.size(); ++i) {
            EXPECT_NE(warns[i].find(" WARN altio_raw_alerts_get "), std::string::npos) << warns[i];
            // 26 is SQLITE_NOTADB, the code for a file that is not a database, negated like the
            // other SQLite errors.
            EXPECT_NE(warns[i].find("get_alert_by_count() failed(-26) retrying..." + cs.warnings[i]),
                      std::string::npos)
                << warns[i];
        }
        std::vector<std::string> over = vektest::lines_with(added, "retry over");
        ASSERT_EQ(over.size(), 1u);
        EXPECT_NE(over[0].find(" ERROR altio_raw_alerts_get "), std::string::npos);
        EXPECT_NE(over[0].find("get_alert_by_count() failed(-26) retry over"), std::string::npos);
        // A pause follows every failed attempt, the last one included.
        EXPECT_GE(elapsed, std::chrono::milliseconds(interval * (cs.retries + 1)));
    }
}

TEST_F(AlertLogTest, FailingTwiceThenSucceedingReturnsTheThirdAttempt)
{
    // The good log is written completely beforehand, so that mending takes a single rename. An
    // attempt then finds either the corrupt file or the whole good one, never one half written.
    std::string good = inst_.path("alert/good.db");
    write_db(good, numbered_rows(4));
    inst_.write_file("alert/alertlog.db", std::string(8192, 'G'));

    // The alert log gets mended during the pause after the second failure.
    std::atomic<bool> mended{false};
    std::thread mender([&] {
        // The warning for the second failure is the signal to mend. The time limit lets the thread
        // end, with mended still false, if that warning is never written.
        if (vektest::wait_until([&] { return log().find("retrying...(1/3)") != std::string::npos; }, 20000))
            mended = rename(good.c_str(), db_path().c_str()) == 0;
    });
    int32_t count = -1;
    // Two retries allow three attempts. The pause of 1500 ms gives the other thread time to notice
    // the warning and rename the file before the third.
    vektest::StorePtr store(altio_raw_alerts_get(10, &count, 2, 1500));
    // Joined before any ASSERT_, since an early return that destroyed a running thread object
    // would end the whole test program.
    mender.join();
    ASSERT_TRUE(mended);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(count, 4);
    ASSERT_EQ(store->count(), 4);
    EXPECT_STREQ(store->alerts()[0].message(), "alert 4");
    EXPECT_STREQ(store->alerts()[3].message(), "alert 1");
    std::string text = log();
    // Two failures, two warnings: the third attempt succeeds, so there is no "(2/3)" and no final
    // error.
    EXPECT_EQ(vektest::count_of(text, "retrying..."), 2u);
    EXPECT_EQ(vektest::count_of(text, "retrying...(0/3)"), 1u);
    EXPECT_EQ(vektest::count_of(text, "retrying...(1/3)"), 1u);
    EXPECT_EQ(vektest::count_of(text, "retry over"), 0u);
    EXPECT_NE(text.find("altnum_eachpage: 10(actual:4), curpage: 0(actual: 0), altnum: 4, pagenum: 1"),
              std::string::npos);
}

// The limits of the alert record must hold in the store as well, where each text also has a stored
// or computed length. A full row and an empty one cover both ends.
TEST_F(AlertLogTest, StoreKeepsTheFieldLimitsOfTheRecord)
{
    Row r;
    r.event_id = "123456789";
    r.type = "3extra-type-text";
    r.server = std::string(100, 's');
    r.module = std::string(50, 'm');
    r.time = "2024/05/01 10:00:00.000 trailing";
    r.message = std::string(600, 'x');
    // Written second, so it is the newest alert and comes first in the store.
    Row empty;
    empty.event_id = empty.type = empty.server = empty.module = empty.time = empty.message = "";
    write_db(db_path(), {r, empty});
    int32_t count = -1;
    vektest::StorePtr store(altio_raw_alerts_get(10, &count, 0, 0));
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(count, 2);
    const altio_alert &e = store->alerts()[0];
    for (const char *f : std::initializer_list<const char *>{e.event_id(), e.type(), e.server_name(), e.module_name(),
                                                             e.raw_time(), e.message()})
        EXPECT_STREQ(f, "");
    // The lengths the writers take instead of measuring each text.
    for (size_t size : {e.event_id_size(), e.server_name_size(), e.module_name_size(), e.raw_time_size(),
                        static_cast<size_t>(e.message_size)})
        EXPECT_EQ(size, 0u);
    const altio_alert &a = store->alerts()[1];
    EXPECT_EQ(std::string(a.event_id()), "1234567");
    EXPECT_EQ(std::string(a.type()), "3extra-");
    EXPECT_EQ(std::string(a.server_name()), std::string(64, 's'));
    EXPECT_EQ(std::string(a.module_name()), std::string(31, 'm'));
    EXPECT_EQ(std::string(a.raw_time()), "2024/05/01 10:00:00.000");
    EXPECT_EQ(std::string(a.message()), std::string(511, 'x'));
    // The length is that of the text after cutting, 511, not the 600 characters in the database,
    // and like the sizes below it leaves out the terminator.
    EXPECT_EQ(a.message_size, 511);
    EXPECT_EQ(a.event_id_size(), 7u);
    EXPECT_EQ(a.server_name_size(), 64u);
    EXPECT_EQ(a.module_name_size(), 31u);
    EXPECT_EQ(a.raw_time_size(), 23u);
}

// An attempt that fails after the first pieces of its page were stored must
// not leave them to be counted with the next attempt's.
TEST_F(AlertLogTest, RetryAfterAPartialReadStartsFromAnEmptyStore)
{
    std::string good = inst_.path("alert/good.db");
    write_db(good, numbered_rows(3000));
    // A copy whose leaf page of the oldest alerts is damaged: read newest
    // first, the damage is met after several pieces.
    std::string bytes = inst_.read_file("alert/good.db");
    // The file must reach well past the page damaged below, or the damage would not leave enough
    // newer alerts to be read before it.
    ASSERT_GT(bytes.size(), 4u * 4096);
    std::string damaged = bytes;
    // Overwrites bytes 8192 to 12287, the third page at 4096 bytes a page. The pages before it
    // stay whole, so the database can still be opened and read up to the damage.
    for (size_t i = 2 * 4096; i < 3 * 4096; ++i)
        damaged[i] = static_cast<char>(0xA5);
    inst_.write_file("alert/alertlog.db", damaged);
    // A trial read straight through the library, to prove that the damaged file does what the test
    // relies on: it fails, but only after handing over records.
    Pieces partial;
    int n = 0, pg = 0;
    ASSERT_LT(get_alert_pages(5000, 512, &n, &pg, Pieces::take, &partial), 0);
    // Were the damage met in the first piece, nothing would have been stored before the retry and
    // the checks below would pass without testing anything.
    ASSERT_GE(partial.records.size(), 512u) << "the damage must come after the first piece";

    std::atomic<bool> mended{false};
    std::thread mender([&] {
        // With one retry there are two attempts, so the first failure is logged as "(0/2)" and the
        // log must be mended in the pause after it.
        if (vektest::wait_until([&] { return log().find("retrying...(0/2)") != std::string::npos; }, 20000))
            mended = rename(good.c_str(), db_path().c_str()) == 0;
    });
    int32_t count = -1;
    vektest::StorePtr store(altio_raw_alerts_get(5000, &count, 1, 1500));
    mender.join();
    ASSERT_TRUE(mended);
    ASSERT_NE(store, nullptr);
    // Exactly the alerts of the good log. Had the first attempt's records stayed, 512 of them or
    // more would be added and the count would be at least 3512.
    EXPECT_EQ(count, 3000);
    ASSERT_EQ(store->count(), 3000);
    EXPECT_STREQ(store->alerts()[0].message(), "alert 3000");
    EXPECT_STREQ(store->alerts()[2999].message(), "alert 1");
    EXPECT_EQ(vektest::count_of(log(), "retrying...(0/2)"), 1u);
}

// Arguments out of range give null and leave the count alone, before any read is tried. A bad
// maximum is logged as an error, while negative retries or a negative interval are refused without
// one.
TEST_F(AlertLogTest, RefusedArgumentsReturnNull)
{
    // The log holds alerts that could be read, so a null result can come only from the arguments.
    write_db(db_path(), numbered_rows(2));
    struct Case {
        int32_t max, retries, interval;
        const char *line;  // level-1 line expected, or null for none
    } cases[] = {
        {0, 0, 0, "invalid max_alert_count(0)"},
        {-5, 0, 0, "invalid max_alert_count(-5)"},
        {10, -1, 0, nullptr},
        {10, 0, -1, nullptr},
    };
    for (const auto &cs : cases) {
        size_t before = log().size();
        int32_t count = 42;
        vektest::StorePtr store(altio_raw_alerts_get(cs.max, &count, cs.retries, cs.interval));
        EXPECT_EQ(store, nullptr);
        EXPECT_EQ(count, 42);
        std::string added = log().substr(before);
        // A read that had been tried and had failed would have left this name in the log.
        EXPECT_EQ(vektest::count_of(added, "get_alert_by_count"), 0u) << added;
        EXPECT_EQ(vektest::count_of(added, " ERROR "), cs.line ? 1u : 0u) << added;
        if (cs.line != nullptr) {
            EXPECT_NE(added.find(cs.line), std::string::npos) << added;
        }
    }
}

TEST_F(AlertLogTest, PageOfMillionsDoesNotOverflowTheBufferSize)
{
    // 3.2 million records of 680 bytes exceed INT_MAX bytes: a 32-bit product
    // would wrap and the library would write past a short buffer.
    write_db(db_path(), numbered_rows(3));
    // 3200000 * 680 is 2176000000, above the 2147483647 a signed 32-bit integer can hold; wrapped,
    // it would be -2118967296. Three rows are enough, because the size comes from the page asked
    // for and not from the log.
    constexpr int32_t max = 3200000;
    int32_t count = -1;
    vektest::StorePtr store(altio_raw_alerts_get(max, &count, 0, 0));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(store->count(), 3);
    EXPECT_STREQ(store->alerts()[2].message(), "alert 1");
    store.reset();
    EXPECT_NE(log().find("altnum_eachpage: 3200000(actual:3), curpage: 0(actual: 0), altnum: 3, pagenum: 1"),
              std::string::npos);
}

}  // namespace
