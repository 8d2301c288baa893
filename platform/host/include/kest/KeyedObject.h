#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kest/Callback.h"
#include "kest/RuntimeError.h"
#include "kest/Value.h"

namespace kest {

// Iterates the elements of a sequence: for keyed objects, the names of their fields.
class ZqZelIterator {
public:
    explicit ZqZelIterator(std::vector<std::string> elements) : elements_(std::move(elements)) {}
    std::optional<std::string> next() {
        if (position_ == elements_.size()) return std::nullopt;
        return elements_[position_++];
    }

private:
    std::vector<std::string> elements_;
    std::size_t position_ = 0;
};

// One stored field as the host's reflection sees it.
struct KestMirrorChild {
    std::string_view label;
    Value value;
};

// An object whose fields script code reads and writes by name, and which the host iterates.
class ZqKestSequence {
public:
    virtual ~ZqKestSequence() = default;

    // Keyed get and set by string key; values of any type, may be absent.
    virtual Value kestGet(std::string_view key) const = 0;
    virtual void kestSet(std::string_view key, const Value& value) = 0;
    // Keyed read-modify-write: a keyed get, the caller's change, then a keyed set of the result.
    virtual void kestModify(std::string_view key, const std::function<void(Value&)>& change) {
        Value value = kestGet(key);
        change(value);
        kestSet(key, value);
    }

    // The fields in declaration order with their current values: what the host's defaults read.
    virtual std::vector<KestMirrorChild> kestMirror() const = 0;

    // The host's default iteration: the field names in declaration order.
    ZqZelIterator makeIterator() const;
};

class IKestObject : public ZqKestSequence {};
class KestObject : public IKestObject {};

// The receiver's field of that name (exact match), or absent.
Value kestSubscriptGetValue(std::string_view name, const ZqKestSequence& receiver);

namespace detail {
template <class T> struct ValueCast;
template <> struct ValueCast<std::string> {
    static std::optional<std::string> from(const Value& v) { if (auto* s = v.string()) return *s; return std::nullopt; }
    static constexpr const char* name = "string";
};
template <> struct ValueCast<NumberRef> {
    static std::optional<NumberRef> from(const Value& v) { if (auto n = v.number()) return n; return std::nullopt; }
    static constexpr const char* name = "number";
};
template <class T> struct ValueCast<std::shared_ptr<T>> {
    static std::optional<std::shared_ptr<T>> from(const Value& v) { if (auto o = v.as<T>()) return o; return std::nullopt; }
    static constexpr const char* name = "object of the field's class";
};
}  // namespace detail

// The value as a T that may be absent: nothing (absent or null) yields nothing, a T yields the T,
// anything else is a failure.
template <class T>
pell::Result<std::optional<T>> kestSubscriptCheckValue(const Value& value) {
    if (value.isNothing()) return std::optional<T>();
    if (auto typed = detail::ValueCast<T>::from(value)) return std::optional<T>(std::move(*typed));
    return runtimeError(RuntimeErrorCode::WrongArgument, std::string("expected a ") + detail::ValueCast<T>::name + ", got " + value.describe());
}

// The value as a plain T if it is present: absent yields nothing, a T yields the T, anything else
// (null included) is a failure.
template <class T>
pell::Result<std::optional<T>> kestSubscriptCheckValueIfPresent(const Value& value) {
    if (value.isAbsent()) return std::optional<T>();
    if (auto typed = detail::ValueCast<T>::from(value)) return std::optional<T>(std::move(*typed));
    return runtimeError(RuntimeErrorCode::WrongArgument, std::string("expected a ") + detail::ValueCast<T>::name + ", got " + value.describe());
}

}  // namespace kest
