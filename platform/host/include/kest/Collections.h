#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kest/Value.h"

namespace kest {

// The host array of bytes that script code receives as an array of unsigned 8-bit values.
class ByteArray final : public NSObject, public Describable {
public:
    ByteArray() = default;
    explicit ByteArray(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    // The host's array push: appends the values in order.
    template <class... Bytes>
    void push(Bytes... values) { (bytes_.push_back(static_cast<std::uint8_t>(values)), ...); }
    void reserve(std::size_t n) { bytes_.reserve(n); }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::string description() const override;

private:
    std::vector<std::uint8_t> bytes_;
};

// An ordered list of values of any type.
class Array final : public NSObject, public Describable {
public:
    Array() = default;
    Array(std::initializer_list<Value> values) : values_(values) {}
    explicit Array(std::vector<Value> values) : values_(std::move(values)) {}

    template <class... Values>
    void push(Values&&... values) { (values_.emplace_back(std::forward<Values>(values)), ...); }

    std::size_t size() const { return values_.size(); }
    const Value& operator[](std::size_t i) const { return values_[i]; }
    auto begin() const { return values_.begin(); }
    auto end() const { return values_.end(); }
    std::string description() const override;

private:
    std::vector<Value> values_;
};

// A dictionary from string to any value that keeps its insertion order. An entry may hold
// nothing (an absent value) and still be present.
class Dictionary final : public NSObject, public Describable {
public:
    using Entry = std::pair<std::string, Value>;

    Dictionary() = default;
    Dictionary(std::initializer_list<Entry> entries);

    // Sets or replaces; a replaced entry keeps its place.
    void set(std::string key, Value value);
    bool contains(std::string_view key) const;
    // The value stored under key, or absent.
    Value get(std::string_view key) const;
    bool remove(std::string_view key);

    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }
    std::string description() const override;

private:
    const Entry* find(std::string_view key) const;

    std::vector<Entry> entries_;
    void reindex();

    // Key to position in entries_, so a large JSON object builds in linear time.
    std::unordered_map<std::string, std::size_t> index_;
};

// A dictionary keyed by number objects, compared by numeric value; built from a list of
// two-element entries as the host builds a typed dictionary from script entries.
template <class V>
class NumberDictionary {
public:
    NumberDictionary() = default;

    // Each entry is a (key, value) pair of values; an entry whose key is not a number, or whose
    // value cannot be taken as V, is skipped. A repeated key keeps the last value.
    static NumberDictionary fromEntries(std::initializer_list<std::pair<Value, Value>> entries);

    void set(NumberRef key, V value) {
        for (auto& [k, v] : entries_)
            if (*k == *key) { v = std::move(value); return; }
        entries_.emplace_back(std::move(key), std::move(value));
    }
    std::optional<V> get(const NSNumber& key) const {
        for (const auto& [k, v] : entries_)
            if (*k == key) return v;
        return std::nullopt;
    }
    bool remove(const NSNumber& key) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (*it->first == key) { entries_.erase(it); return true; }
        return false;
    }
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<NumberRef, V>> entries_;
};

namespace detail {
template <class V> std::optional<V> valueAs(const Value& v);
template <> inline std::optional<std::string> valueAs<std::string>(const Value& v) {
    if (auto* s = v.string()) return *s;
    return std::nullopt;
}
template <> inline std::optional<NumberRef> valueAs<NumberRef>(const Value& v) {
    if (auto n = v.number()) return n;
    return std::nullopt;
}
}  // namespace detail

template <class V>
NumberDictionary<V> NumberDictionary<V>::fromEntries(std::initializer_list<std::pair<Value, Value>> entries) {
    NumberDictionary d;
    for (const auto& [key, value] : entries) {
        auto number = key.number();
        auto typed = detail::valueAs<V>(value);
        if (number && typed) d.set(std::move(number), std::move(*typed));
    }
    return d;
}

}  // namespace kest
