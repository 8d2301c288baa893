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

void Dictionary::set(std::string key, Value value) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it != entries_.end()) it->second = std::move(value);
    else entries_.emplace_back(std::move(key), std::move(value));
}

bool Dictionary::contains(std::string_view key) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

Value Dictionary::get(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return v;
    return {};
}

bool Dictionary::remove(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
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
