#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kest/Callback.h"
#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"

// A record's fields written once, as a list, and everything that walks them built from it.
//
// A record lists its fields in one X-macro, a row a field in declaration order:
//     FIELD(Type, name, Name, keyed-set check[, script visibility])
// Type is the stored type: std::optional<std::string>, kest::NumberRef or a shared callable.
// In the class, PELL_RECORD_ACCESSORS declares each field's overridable get and set;
// PELL_RECORD_MEMBER its storage; PELL_RECORD_FIELDS its row of the table
// (fields()) from which the keyed set, the mirror, the JSON constructor and the script-visible
// properties are made.
namespace pell::keyed {

// Which of the host's checks a keyed set applies: kestSubscriptCheckValue (absence is a value of
// the field's type: absent and null clear) or kestSubscriptCheckValueIfPresent (absent clears,
// null is refused). None for a class that has no keyed set.
enum class Check { AbsenceAllowed, IfPresent, None };
// Whether a field is a script-visible property of its name.
enum class Script { Property, Hidden };

// What a field's get returns: strings by reference, shared references by value.
template <class T>
using Read = std::conditional_t<std::is_same_v<T, std::optional<std::string>>, const T&, T>;

template <class Record, class T, Check C, Script S = Script::Property>
struct Field {
    using Type = T;
    static constexpr Check check = C;
    static constexpr Script script = S;

    std::string_view name;
    T Record::*member;
    Read<T> (Record::*get)() const;
    void (Record::*set)(T);
};

// Reaches a record's private table; records befriend it.
struct FieldsOf {
    template <class Record>
    static constexpr auto of() { return Record::fields(); }
};

template <class Record, class Visit>
constexpr void forEachField(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, FieldsOf::of<Record>());
}

template <class T> struct IsNativeCallback : std::false_type {};
template <class... Args> struct IsNativeCallback<std::shared_ptr<kest::NativeCallback<Args...>>> : std::true_type {};

// ---- Values in and out

inline kest::Value valueOf(const std::optional<std::string>& s) { return s ? kest::Value(*s) : kest::Value(); }
inline kest::Value valueOf(const kest::NumberRef& n) { return kest::Value(n); }
template <class T>
kest::Value valueOf(const std::shared_ptr<T>& object) { return kest::Value(object); }

// A JSON entry as a field value: a value of the field's type (a plain number wrapped), else absent.
template <class T>
T fromJson(const kest::KestJSONObject& json, std::string_view key) {
    const kest::Value value = json.get(key);
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (auto* s = value.string()) return *s;
        return std::nullopt;
    } else if constexpr (std::is_same_v<T, kest::NumberRef>) {
        return value.number();
    } else {
        return value.template as<typename T::element_type>();
    }
}

// The argument of a native callback taken from the value a Block was called with.
template <class Arg>
Arg argumentFrom(const kest::Value& value) {
    if constexpr (std::is_same_v<Arg, kest::Value>) return value;
    else if constexpr (std::is_same_v<Arg, kest::NumberRef>) return value.number();
    else return value.template as<typename Arg::element_type>();
}

// ---- The walks over a record's table

// Each field from the JSON entry under its name; entries of other names are ignored.
template <class Record>
void readJson(Record& record, const kest::KestJSONObject& json) {
    forEachField<Record>([&](const auto& field) {
        record.*field.member = fromJson<typename std::decay_t<decltype(field)>::Type>(json, field.name);
    });
}

// Stores a checked value through the field's set accessor; a rejected value changes nothing.
template <class T, class Setter>
void storeIfAccepted(const pell::Result<std::optional<T>>& checked, Setter&& set) {
    if (!checked) return;
    if constexpr (std::is_same_v<T, std::string>) set(*checked);
    else set(checked->value_or(nullptr));
}

// The keyed set: the first field whose name equals the key, exactly, takes the value if the
// field's check accepts it; a key that names no field changes nothing.
template <class Record>
void setByKey(Record& record, std::string_view key, const kest::Value& value) {
    std::apply(
        [&](const auto&... field) {
            auto tryField = [&](const auto& f) {
                using F = std::decay_t<decltype(f)>;
                static_assert(F::check != Check::None, "a keyed record's field names its keyed-set check");
                if (key != f.name) return false;
                using T = typename F::Type;
                using Checked = std::conditional_t<std::is_same_v<T, std::optional<std::string>>, std::string, T>;
                auto set = [&](auto v) { (record.*f.set)(std::move(v)); };
                if constexpr (F::check == Check::AbsenceAllowed)
                    storeIfAccepted(kest::kestSubscriptCheckValue<Checked>(value), set);
                else
                    storeIfAccepted(kest::kestSubscriptCheckValueIfPresent<Checked>(value), set);
                return true;
            };
            static_cast<void>((tryField(field) || ...));
        },
        FieldsOf::of<Record>());
}

// The fields in declaration order with their current values, read through their get accessors.
template <class Record>
std::vector<kest::KestMirrorChild> mirror(const Record& record) {
    std::vector<kest::KestMirrorChild> children;
    forEachField<Record>([&](const auto& field) { children.push_back({field.name, valueOf((record.*field.get)())}); });
    return children;
}

// The field names of a record in declaration order.
template <class Record>
constexpr auto fieldNames() {
    return std::apply([](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
                      FieldsOf::of<Record>());
}

// ---- Script-visible properties

template <class Record>
struct ScriptProperty {
    std::string name;
    std::function<kest::Value(const Record&)> get;
    std::function<pell::Result<void>(Record&, const kest::Value&)> set;
};

// A Block that calls the native callback, or null for an absent callback.
template <class... Args>
kest::Value asBlock(const std::shared_ptr<kest::NativeCallback<Args...>>& callback) {
    if (!callback) return kest::Value(kest::Null{});
    return kest::Value(std::make_shared<kest::Block>([callback](kest::CallArguments args) {
        [[maybe_unused]] const kest::Value argument = args.empty() ? kest::Value() : args.front();
        (*callback)(argumentFrom<Args>(argument)...);
    }));
}

// A native callback that calls the Block with its arguments in their platform object form.
template <class Callback>
pell::Result<std::shared_ptr<Callback>> fromBlock(const kest::Value& value, const std::string& name) {
    if (value.isNothing()) return std::shared_ptr<Callback>();
    auto block = value.as<kest::Block>();
    if (!block) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, name + " takes a block or null, not " + value.describe());
    return Callback::make([block](auto... args) { block->invoke({kest::Value(args)...}); });
}

// The property of one field: null reads and writes absent; a value of another type is refused
// and changes nothing.
template <class Record, class FieldRow>
ScriptProperty<Record> propertyOf(const FieldRow& field) {
    using T = typename FieldRow::Type;
    const std::string name(field.name);
    const auto get = field.get;
    const auto set = field.set;
    if constexpr (IsNativeCallback<T>::value) {
        // A callback reads as a Block that calls it; a Block written stores a callback calling it.
        return {name, [get](const Record& r) { return asBlock((r.*get)()); },
                [set, name](Record& r, const kest::Value& v) -> pell::Result<void> {
                    auto callback = fromBlock<typename T::element_type>(v, name);
                    if (!callback) return callback.error();
                    (r.*set)(*callback);
                    return {};
                }};
    } else {
        return {name, [get](const Record& r) -> kest::Value {
                    const auto& value = (r.*get)();
                    if (!value) return kest::Value(kest::Null{});
                    if constexpr (std::is_same_v<T, std::optional<std::string>>) return kest::Value(*value);
                    else return kest::Value(value);
                },
                [set, name](Record& r, const kest::Value& v) -> pell::Result<void> {
                    if (v.isNothing()) {
                        (r.*set)(T{});
                    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                        if (auto* s = v.string()) (r.*set)(*s);
                        else return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, name + " takes a string or null, not " + v.describe());
                    } else if constexpr (std::is_same_v<T, kest::NumberRef>) {
                        if (auto n = v.number()) (r.*set)(n);
                        else return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, name + " takes a number or null, not " + v.describe());
                    } else {
                        if (auto h = v.as<typename T::element_type>()) (r.*set)(std::move(h));
                        else return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, name + " takes a callback handle or null, not " + v.describe());
                    }
                    return {};
                }};
    }
}

// The script-visible properties of a record: every field not marked Hidden.
template <class Record>
std::vector<ScriptProperty<Record>> scriptProperties() {
    std::vector<ScriptProperty<Record>> properties;
    forEachField<Record>([&](const auto& field) {
        if constexpr (std::decay_t<decltype(field)>::script == Script::Property)
            properties.push_back(propertyOf<Record>(field));
    });
    return properties;
}

// The platform object form of a keyed-get result: a native callback of one of the record's
// fields, Hidden ones included, as a Block; any other value unchanged.
template <class Record>
kest::Value toScript(const kest::Value& value) {
    kest::Value result = value;
    bool converted = false;
    forEachField<Record>([&](const auto& field) {
        using T = typename std::decay_t<decltype(field)>::Type;
        if constexpr (IsNativeCallback<T>::value) {
            if (converted) return;
            if (auto callback = value.as<typename T::element_type>()) {
                result = asBlock(callback);
                converted = true;
            }
        }
    });
    return result;
}

// Adds script-visible properties to the class of Record.
template <class Record>
void addProperties(kest::ClassDescription& d, std::vector<ScriptProperty<Record>> properties) {
    for (auto& p : properties)
        d.properties[p.name] = kest::PropertyDescription{
            [get = p.get](const kest::NSObject& o) { return get(static_cast<const Record&>(o)); },
            [set = p.set](kest::NSObject& o, const kest::Value& v) { return set(static_cast<Record&>(o), v); }};
}

}  // namespace pell::keyed

// Declares a field's overridable get and set accessors, in that order.
#define PELL_RECORD_ACCESSORS(Type, name, Name, ...)                   \
    virtual ::pell::keyed::Read<Type> name() const { return name##_; } \
    virtual void set##Name(Type value) { name##_ = std::move(value); }

// Declares a field's storage; every field starts absent.
#define PELL_RECORD_MEMBER(Type, name, ...) Type name##_;

// One row of a record's table (fields()); Self names the record.
#define PELL_RECORD_FIELD(Type, name, Name, ...) \
    ::pell::keyed::Field<Self, Type, __VA_ARGS__>{#name, &Self::name##_, &Self::name, &Self::set##Name},

// The table of a record: static constexpr auto fields(), reached through keyed::FieldsOf.
#define PELL_RECORD_FIELDS(Record, LIST)                                                            \
    friend struct ::pell::keyed::FieldsOf;                                                          \
    static constexpr auto fields() {                                                                \
        using Self = Record;                                                                        \
        return std::tuple{LIST(PELL_RECORD_FIELD)};                                                 \
    }
