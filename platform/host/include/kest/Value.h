#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kest/NSNumber.h"

namespace kest {

// The root of every object the host passes around by reference: records, errors, containers,
// byte arrays, callbacks. Lifetime is shared; the last holder releases it.
class NSObject : public std::enable_shared_from_this<NSObject> {
public:
    NSObject() = default;
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;
    virtual ~NSObject() = default;
};

using ObjectRef = std::shared_ptr<NSObject>;

// The script null. It is a value, distinct from absence: a dictionary entry can hold null.
struct Null {
    bool operator==(const Null&) const = default;
};

// A value of any type, or nothing. Absent and null are two different states.
class Value {
public:
    Value() = default;  // absent
    Value(Null) : v_(Null{}) {}
    Value(bool b) : v_(b) {}
    Value(NumberRef n) { if (n) v_ = std::move(n); }
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    template <class T, class = std::enable_if_t<std::is_base_of_v<NSObject, T>>>
    Value(std::shared_ptr<T> object) { if (object) v_ = ObjectRef(std::move(object)); }
    // Plain numbers are wrapped into number objects, as the host does for script numbers.
    Value(int i) : v_(NSNumber::numberWithLongLong(i)) {}
    Value(long long i) : v_(NSNumber::numberWithLongLong(i)) {}
    Value(long i) : v_(NSNumber::numberWithLongLong(i)) {}
    Value(unsigned u) : v_(NSNumber::numberWithLongLong(u)) {}
    Value(double d) : v_(NSNumber::numberWithDouble(d)) {}

    bool isAbsent() const { return v_.index() == 0; }
    bool isNull() const { return v_.index() == 1; }
    // Absent or null: what a nullable field reads as nothing.
    bool isNothing() const { return v_.index() <= 1; }

    const bool* boolean() const { return std::get_if<bool>(&v_); }
    NumberRef number() const { auto* n = std::get_if<NumberRef>(&v_); return n ? *n : nullptr; }
    const std::string* string() const { return std::get_if<std::string>(&v_); }
    ObjectRef object() const { auto* o = std::get_if<ObjectRef>(&v_); return o ? *o : nullptr; }
    // The object as T, or null when the value holds no object of that class.
    template <class T>
    std::shared_ptr<T> as() const { return std::dynamic_pointer_cast<T>(object()); }

    // Identity for objects and number objects, equality for the plain kinds.
    bool same(const Value& other) const { return v_ == other.v_; }

    // A readable form for logs: strings as they are, numbers in their standard text form.
    std::string describe() const;

private:
    std::variant<std::monostate, Null, bool, NumberRef, std::string, ObjectRef> v_;
};

// Objects that have a readable text of their own for logs (errors, containers).
class Describable {
public:
    virtual ~Describable() = default;
    virtual std::string description() const = 0;
};

}  // namespace kest
