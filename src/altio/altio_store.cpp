// The compact store of a run's alerts.
//
// The arena grows in blocks that are never moved, so an alert's texts stay
// where they were put while the index grows; an alert never straddles two
// blocks. Blocks start small, so that a run of a few alerts takes little, and
// double up to a size where one more block costs nothing worth counting.

#include "altio/altio_store.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>

#include "pfspec/pfspec.h"

namespace {

constexpr size_t FIRST_BLOCK = 64 * 1024;
constexpr size_t LARGEST_BLOCK = 16 * 1024 * 1024;
// The most one alert takes in the arena: every text at its place, and the
// six terminators.
constexpr size_t ALERT_MAX = ALTIO_EVENT_ID_PLACE + ALTIO_TYPE_PLACE + ALTIO_SERVER_PLACE + ALTIO_MODULE_PLACE +
                             ALTIO_RAW_TIME_PLACE + ALTIO_MESSAGE_PLACE + 6;
static_assert(ALERT_MAX <= FIRST_BLOCK);
// Every text but the message lies within the reach of the one-byte offsets.
static_assert(ALERT_MAX - ALTIO_MESSAGE_PLACE - 1 <= UINT8_MAX);
static_assert(ALTIO_MESSAGE_PLACE <= UINT16_MAX);

size_t place_of(const char *field, size_t size) { return strnlen(field, size - 1); }

}  // namespace

bool altio_store::grow_index(size_t room)
{
    if (room <= room_)
        return true;
    // Fresh zero pages from the platform's allocation for large arrays,
    // backed by huge pages where it can: their page faults would otherwise
    // outweigh filling the index.
    auto *grown = static_cast<altio_alert *>(pfspec_calloc_large(room, sizeof(altio_alert)));
    if (grown == nullptr)
        return false;
    if (count_ > 0)
        memcpy(static_cast<void *>(grown), index_, count_ * sizeof(altio_alert));
    free(index_);
    index_ = grown;
    room_ = room;
    return true;
}

bool altio_store::reserve(size_t count) { return grow_index(count); }

char *altio_store::room_for(size_t size)
{
    if (size > left_) {
        size_t block = blocks_.empty() ? FIRST_BLOCK : std::min(arena_ * 2, LARGEST_BLOCK);
        block = std::max(block, size);
        // Fresh pages of their own mapping, backed by huge pages where the
        // platform can: a million alerts fill a hundred megabytes, whose
        // page faults would otherwise cost more than the copying.
        auto *fresh = static_cast<char *>(pfspec_calloc_large(block, 1));
        if (fresh == nullptr)
            return nullptr;
        try {
            blocks_.push_back(fresh);
        } catch (const std::exception &) {
            free(fresh);
            return nullptr;
        }
        free_ = fresh;
        left_ = block;
        arena_ += block;
    }
    char *at = free_;
    free_ += size;
    left_ -= size;
    return at;
}

bool altio_store::add(altio_store_text event_id, altio_store_text type, altio_store_text server_name,
                      altio_store_text module_name, altio_store_text raw_time, altio_store_text message,
                      int64_t hint, uint8_t hint_flags)
{
    const altio_store_text texts[] = {event_id, type, server_name, module_name, raw_time, message};
    const size_t places[] = {ALTIO_EVENT_ID_PLACE, ALTIO_TYPE_PLACE,     ALTIO_SERVER_PLACE,
                             ALTIO_MODULE_PLACE,   ALTIO_RAW_TIME_PLACE, ALTIO_MESSAGE_PLACE};
    size_t sizes[6];
    size_t total = 0;
    for (size_t f = 0; f < 6; ++f) {
        sizes[f] = texts[f].data != nullptr ? std::min(texts[f].size, places[f]) : 0;
        total += sizes[f] + 1;
    }
    if (count_ == room_ && !grow_index(std::max<size_t>(room_ * 2, 1024)))
        return false;
    char *text = room_for(total);
    if (text == nullptr)
        return false;

    uint8_t at[6];
    size_t used = 0;
    for (size_t f = 0; f < 6; ++f) {
        at[f] = static_cast<uint8_t>(used);
        if (sizes[f] > 0)
            memcpy(text + used, texts[f].data, sizes[f]);
        text[used + sizes[f]] = '\0';
        used += sizes[f] + 1;
    }
    altio_alert &a = index_[count_++];
    a.text = text;
    a.message_size = static_cast<uint16_t>(sizes[5]);
    a.at_type = at[1];
    a.at_server = at[2];
    a.at_module = at[3];
    a.at_time = at[4];
    a.at_message = at[5];
    a.ms = hint_flags != 0 ? hint : ALTIO_NO_TIME;
    a.flags = hint_flags & (ALTIO_HINT_RAW | ALTIO_HINT_TIME);
    a.corrected_time[0] = '\0';
    return true;
}

bool altio_store::add(const alert_record &r)
{
    return add({r.event_id, place_of(r.event_id, sizeof r.event_id)}, {r.type, place_of(r.type, sizeof r.type)},
               {r.server_name, place_of(r.server_name, sizeof r.server_name)},
               {r.module_name, place_of(r.module_name, sizeof r.module_name)},
               {r.raw_time, place_of(r.raw_time, sizeof r.raw_time)},
               {r.message, place_of(r.message, sizeof r.message)});
}

void altio_store::clear()
{
    order = altio_order::unknown;
    free(index_);
    index_ = nullptr;
    count_ = 0;
    room_ = 0;
    for (char *block : blocks_)
        free(block);
    std::vector<char *>().swap(blocks_);
    free_ = nullptr;
    left_ = 0;
    arena_ = 0;
}

bool altio_store::adopt(altio_store &other, int32_t from)
{
    size_t first = from > 0 ? std::min(static_cast<size_t>(from), other.count_) : 0;
    size_t taken = other.count_ - first;
    if (count_ + taken > room_ && !grow_index(std::max(count_ + taken, room_ * 2)))
        return false;
    try {
        blocks_.reserve(blocks_.size() + other.blocks_.size());
    } catch (const std::exception &) {
        return false;
    }
    if (taken > 0)
        memcpy(static_cast<void *>(index_ + count_), other.index_ + first, taken * sizeof(altio_alert));
    count_ += taken;
    // The blocks go to the end, so that this store goes on filling its own
    // last block where it stopped.
    blocks_.insert(blocks_.end(), other.blocks_.begin(), other.blocks_.end());
    arena_ += other.arena_;
    other.blocks_.clear();
    other.arena_ = 0;
    other.free_ = nullptr;
    other.left_ = 0;
    other.clear();
    return true;
}

size_t altio_store::bytes() const { return room_ * sizeof(altio_alert) + arena_; }

void altio_store::to_record(int32_t i, alert_record *record) const
{
    *record = alert_record{};
    const altio_alert &a = index_[i];
    record->number = i;
    auto put = [](char *dst, size_t size, const char *src) { memcpy(dst, src, strnlen(src, size - 1)); };
    put(record->event_id, sizeof record->event_id, a.event_id());
    put(record->type, sizeof record->type, a.type());
    put(record->server_name, sizeof record->server_name, a.server_name());
    put(record->module_name, sizeof record->module_name, a.module_name());
    put(record->raw_time, sizeof record->raw_time, a.raw_time());
    put(record->message, sizeof record->message, a.message());
}

void altio_store_free(altio_store *store) { delete store; }
