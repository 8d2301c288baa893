#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kest/KestJSONObject.h"
#include "kest/KeyedObject.h"
#include "kest/ObjectRuntime.h"

// What every keyed record of the module shares: field values in their value form, the checked
// store of a keyed set, and the script-visible class built from a list of properties.
namespace pell::keyed {

inline kest::Value valueOf(const std::optional<std::string>& s) { return s ? kest::Value(*s) : kest::Value(); }
inline kest::Value valueOf(const kest::NumberRef& n) { return kest::Value(n); }
template <class T>
kest::Value valueOf(const std::shared_ptr<T>& object) { return kest::Value(object); }

// Stores a checked value through the field's set accessor; a rejected value changes nothing.
template <class T, class Setter>
void storeIfAccepted(const kest::Expected<std::optional<T>>& checked, Setter&& set) {
    if (!checked) return;
    if constexpr (std::is_same_v<T, std::string>) set(*checked);
    else set(checked->value_or(nullptr));
}

// A JSON entry as a field value: a value of the field's type, else absent.
inline std::optional<std::string> stringFrom(const kest::KestJSONObject& json, std::string_view key) {
    const kest::Value value = json.get(key);
    if (auto* s = value.string()) return *s;
    return std::nullopt;
}
inline kest::NumberRef numberFrom(const kest::KestJSONObject& json, std::string_view key) { return json.get(key).number(); }

template <class Record>
struct ScriptProperty {
    std::string name;
    std::function<kest::Value(const Record&)> get;
    std::function<kest::Expected<void>(Record&, const kest::Value&)> set;
};

// Script-visible string and number properties: null reads and writes absent.
template <class Record>
ScriptProperty<Record> stringProperty(std::string name, const std::optional<std::string>& (Record::*get)() const,
                                      void (Record::*set)(std::optional<std::string>)) {
    return {name, [get](const Record& r) { return (r.*get)() ? kest::Value(*(r.*get)()) : kest::Value(kest::Null{}); },
            [set, name](Record& r, const kest::Value& v) -> kest::Expected<void> {
                if (v.isNothing()) (r.*set)(std::nullopt);
                else if (auto* s = v.string()) (r.*set)(*s);
                else return kest::Failure{name + " takes a string or null, not " + v.describe()};
                return {};
            }};
}

template <class Record>
ScriptProperty<Record> numberProperty(std::string name, kest::NumberRef (Record::*get)() const,
                                      void (Record::*set)(kest::NumberRef)) {
    return {name, [get](const Record& r) { auto n = (r.*get)(); return n ? kest::Value(n) : kest::Value(kest::Null{}); },
            [set, name](Record& r, const kest::Value& v) -> kest::Expected<void> {
                if (v.isNothing()) (r.*set)(nullptr);
                else if (auto n = v.number()) (r.*set)(n);
                else return kest::Failure{name + " takes a number or null, not " + v.describe()};
                return {};
            }};
}

// The key argument of the keyed-subscript messages: a null or missing key is the empty string.
inline std::string keyArgument(const kest::Arguments& arguments, std::size_t index) {
    if (index < arguments.size())
        if (auto* s = arguments[index].string()) return *s;
    return {};
}

inline kest::Value argument(const kest::Arguments& arguments, std::size_t index) {
    return index < arguments.size() ? arguments[index] : kest::Value();
}

// Adds script-visible properties to the class of Record.
template <class Record>
void addProperties(kest::ClassDescription& d, std::vector<ScriptProperty<Record>> properties) {
    for (auto& p : properties)
        d.properties[p.name] = kest::PropertyDescription{
            [get = p.get](const kest::NSObject& o) { return get(static_cast<const Record&>(o)); },
            [set = p.set](kest::NSObject& o, const kest::Value& v) { return set(static_cast<Record&>(o), v); }};
}

// The script-visible class of a keyed record: its properties, init, init: (one KestJSONObject),
// objectForKeyedSubscript: and setObject:forKeyedSubscript:. toScript turns a keyed-get result
// into its platform object form, absent into null.
template <class Record>
kest::ClassDescription describeKeyedRecord(std::string name, std::vector<ScriptProperty<Record>> properties,
                                           std::function<kest::Value(const kest::Value&)> toScript = nullptr) {
    auto d = kest::describeClass<Record>(std::move(name));
    addProperties(d, std::move(properties));
    d.classMethods["init"] = [](const kest::Arguments&) -> kest::Expected<kest::Value> {
        return kest::Value(std::make_shared<Record>());
    };
    d.classMethods["init:"] = [className = d.name](const kest::Arguments& args) -> kest::Expected<kest::Value> {
        auto json = argument(args, 0).template as<kest::KestJSONObject>();
        if (!json) return kest::Failure{className + " init: takes a KestJSONObject"};
        return kest::Value(std::make_shared<Record>(*json));
    };
    d.instanceMethods["objectForKeyedSubscript:"] = [toScript](kest::NSObject& o, const kest::Arguments& args)
        -> kest::Expected<kest::Value> {
        kest::Value v = static_cast<Record&>(o).kestGet(keyArgument(args, 0));
        if (toScript) v = toScript(v);
        return v.isNothing() ? kest::Value(kest::Null{}) : v;
    };
    d.instanceMethods["setObject:forKeyedSubscript:"] = [](kest::NSObject& o, const kest::Arguments& args)
        -> kest::Expected<kest::Value> {
        kest::Value v = argument(args, 0);
        static_cast<Record&>(o).kestSet(keyArgument(args, 1), v.isNull() ? kest::Value() : v);
        return kest::Value();
    };
    return d;
}

}  // namespace pell::keyed
