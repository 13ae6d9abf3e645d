// Counting journal records by their event and one field, for both end-to-end fixtures.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "node/listing.h"

// The records with the event whose number field key is value.
inline int count_journal_events(const std::vector<journal_record>& records,
                                const std::string& event, const std::string& key, int64_t value) {
    int n = 0;
    for (const journal_record& r : records) {
        n += r.event == event && r.number(key, INT64_MIN) == value ? 1 : 0;
    }
    return n;
}

// The records with the event whose text field key is value.
inline int count_journal_events(const std::vector<journal_record>& records,
                                const std::string& event, const std::string& key,
                                const std::string& value) {
    int n = 0;
    for (const journal_record& r : records) {
        const std::string* text = r.text(key);
        n += r.event == event && text != nullptr && *text == value ? 1 : 0;
    }
    return n;
}
