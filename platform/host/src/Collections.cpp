/*
 * Implements the text forms of the collections and a dictionary that keeps insertion order. The
 * dictionary holds its pairs in a vector and, beside it, an index from key to position. Lookups go
 * through the index, so a change to the vector must leave the two in agreement.
 */
#include "kest/Collections.h"

#include <algorithm>

namespace kest {

std::string ByteArray::description() const { return "<" + std::to_string(bytes_.size()) + " bytes>"; }

std::string Array::description() const {
    std::string text = "[";
    for (std::size_t i = 0; i < values_.size(); ++i) text += (i ? ", " : "") + values_[i].describe();
    return text + "]";
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

const Dictionary::Entry* Dictionary::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// An existing key keeps its position and only its value is replaced; a new key goes to the end.
void Dictionary::set(std::string key, Value value) {
    if (auto it = index_.find(key); it != index_.end()) {
        entries_[it->second].second = std::move(value);
        return;
    }
    // The key is copied here because the next line moves it, and the size before adding is the new
    // pair's position.
    index_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

void Dictionary::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

bool Dictionary::contains(std::string_view key) const { return find(key) != nullptr; }

// A missing key and a key stored with a default Value look the same here; contains() tells them
// apart.
Value Dictionary::get(std::string_view key) const {
    const Entry* entry = find(key);
    return entry ? entry->second : Value();
}

bool Dictionary::remove(std::string_view key) {
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return false;
    // Erasing shifts each later pair down by one, so the stored positions are wrong until
    // reindex() has run.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

std::string Dictionary::description() const {
    std::string text = "{";
    bool first = true;
    for (const auto& [k, v] : entries_) {
        text += (first ? "" : ", ") + k + ": " + v.describe();
        first = false;
    }
    return text + "}";
}

}  // namespace kest
