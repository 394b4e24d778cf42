// The alerts of a run, kept compactly: the texts of every alert back to back
// in an arena, and one small fixed entry per alert that finds them.
//
// A run of a million alerts used to hold a 680-byte record per alert, most of
// it the zeros after short texts; the store holds the bytes the alerts have,
// so a run's memory grows with its alerts' texts. The 680-byte record stays
// the form in which the alert log library hands alerts over: the store copies
// each page of records and the library reuses its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vekalertlog.h"

// The places of the texts of an alert, terminator excluded: the room each has
// in alert_record, which both sources keep.
constexpr size_t ALTIO_EVENT_ID_PLACE = sizeof(alert_record::event_id) - 1;
constexpr size_t ALTIO_TYPE_PLACE = sizeof(alert_record::type) - 1;
constexpr size_t ALTIO_SERVER_PLACE = sizeof(alert_record::server_name) - 1;
constexpr size_t ALTIO_MODULE_PLACE = sizeof(alert_record::module_name) - 1;
constexpr size_t ALTIO_RAW_TIME_PLACE = sizeof(alert_record::raw_time) - 1;
constexpr size_t ALTIO_MESSAGE_PLACE = sizeof(alert_record::message) - 1;
// Room for a corrected time: a time string and its terminator.
constexpr size_t ALTIO_CORRECTED_SIZE = 24;

// No time known: the value of altio_alert::ms before the correction when
// the source gave no instant, and of an alert the correction left out.
constexpr int64_t ALTIO_NO_TIME = INT64_MIN;

// Bits of altio_alert::flags.
enum : uint8_t {
    // Set by a source, read by the time correction: ms holds the instant of
    // the raw time itself (a RawTime imported with its UTC offset), or the
    // instant of the corrected time an earlier run wrote beside it (a Time
    // with its offset), which tells which of two readings of the raw time
    // that run took.
    ALTIO_HINT_RAW = 1u << 0,
    ALTIO_HINT_TIME = 1u << 1,
    // Set by the time correction: the raw time lies in its zone's repeated
    // hour (the hour the clocks are put back), and it was read as the second
    // of the two instants it names; or nothing told which of the two it is,
    // and it was read as the first.
    ALTIO_RAW_TWICE = 1u << 2,
    ALTIO_RAW_SECOND = 1u << 3,
    ALTIO_RAW_UNDECIDED = 1u << 4,
    // The raw time lies in the hour its zone skips (the clocks go forward).
    ALTIO_RAW_NEVER = 1u << 5,
    // The corrected time, as written, is a wall-clock time that the zone it
    // is written in shows twice.
    ALTIO_TEXT_TWICE = 1u << 6,
};

// One alert of the store. Its texts lie back to back from text, each ended
// by a NUL: event id, type code, server name, module name, raw time,
// message. The corrected time that the time correction gives the alert is
// kept beside them, so that the sorted list needs no copy of its own, with
// the number the list is ordered by: with the zones converted the instant
// the corrected time names (milliseconds since 1970 UTC), otherwise the
// corrected time's fields counted as if they were UTC, which orders exactly
// as the text does. Before the correction ms is ALTIO_NO_TIME, or the
// instant a source read (flags ALTIO_HINT_*).
struct altio_alert {
    char *text;
    int64_t ms;
    uint16_t message_size;
    uint8_t at_type;
    uint8_t at_server;
    uint8_t at_module;
    uint8_t at_time;
    uint8_t at_message;
    uint8_t flags;
    char corrected_time[ALTIO_CORRECTED_SIZE];

    const char *event_id() const { return text; }
    const char *type() const { return text + at_type; }
    const char *server_name() const { return text + at_server; }
    const char *module_name() const { return text + at_module; }
    const char *raw_time() const { return text + at_time; }
    // Writable: the writers turn carriage returns into spaces in place.
    char *message() const { return text + at_message; }

    // The lengths of the texts, terminators excluded, so that the writers
    // need not measure a million fields again.
    size_t event_id_size() const { return at_type - 1u; }
    size_t server_name_size() const { return static_cast<size_t>(at_module - at_server) - 1; }
    size_t module_name_size() const { return static_cast<size_t>(at_time - at_module) - 1; }
    size_t raw_time_size() const { return static_cast<size_t>(at_message - at_time) - 1; }
};
// A million alerts take a million entries: the entry stays within 48 bytes.
static_assert(sizeof(altio_alert) <= 48);

// A text handed to the store: its bytes, holding no NUL; not terminated.
struct altio_store_text {
    const char *data;
    size_t size;
};

// What the order of a store's alerts tells of the order their servers raised
// them in: the alert log hands its alerts over newest first, by the number
// that rises with each alert raised; a file's order is found from its times.
enum class altio_order : uint8_t { unknown, newest_first };

// The alerts of one run, in the order their source gave them. alerts() is
// one array of count() entries, valid until the next add or clear; never
// null, so that an empty run is still a run of alerts.
class altio_store {
public:
    altio_store() = default;
    ~altio_store() { clear(); }
    altio_store(const altio_store &) = delete;
    altio_store &operator=(const altio_store &) = delete;

    // Room in the index for count alerts in all, so that a source that knows
    // its count never grows the index. False when memory is exhausted.
    bool reserve(size_t count);
    // Appends an alert; each text is cut to its place. hint and hint_flags
    // (ALTIO_HINT_*) are an instant the source read with the alert, or
    // ALTIO_NO_TIME and 0. False when memory is exhausted (the store is
    // unchanged then).
    bool add(altio_store_text event_id, altio_store_text type, altio_store_text server_name,
             altio_store_text module_name, altio_store_text raw_time, altio_store_text message,
             int64_t hint = ALTIO_NO_TIME, uint8_t hint_flags = 0);
    // Appends the alert of a record, each text up to its terminator or the
    // end of its place.
    bool add(const alert_record &record);
    // Forgets every alert and frees their memory.
    void clear();
    // Appends the alerts of other from its position from on, as they are,
    // and takes over the memory of other's texts, so that nothing is copied
    // but the entries; other is left empty. The texts of the alerts before
    // from stay in that memory until this store is cleared. False when
    // memory is exhausted (both stores are unchanged then).
    bool adopt(altio_store &other, int32_t from);

    altio_alert *alerts() { return count_ == 0 ? &none_ : index_; }
    const altio_alert *alerts() const { return count_ == 0 ? &none_ : index_; }
    int32_t count() const { return static_cast<int32_t>(count_); }
    // The bytes the store holds for its alerts: the index and the arena.
    size_t bytes() const;

    // The alert as a zeroed record, as the alert log library would give it;
    // number is its position.
    void to_record(int32_t i, alert_record *record) const;

    // Set by the source: newest_first only when the alert log's numbers were
    // seen to fall from each alert to the next.
    altio_order order = altio_order::unknown;

private:
    char *room_for(size_t size);
    bool grow_index(size_t room);

    altio_alert *index_ = nullptr;
    size_t count_ = 0;
    size_t room_ = 0;
    altio_alert none_{};
    std::vector<char *> blocks_;
    char *free_ = nullptr;
    size_t left_ = 0;
    size_t arena_ = 0;
};

// Frees a store from altio_raw_alerts_get or the import; null is accepted.
void altio_store_free(altio_store *store);
