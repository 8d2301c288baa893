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
#include "records/RecordFields.h"

// The script-visible class that every keyed record of the module shares, built from its table of
// fields (RecordFields.h).
namespace pell::keyed {

// The key argument of the keyed-subscript messages: a null or missing key is the empty string.
inline std::string keyArgument(const kest::Arguments& arguments, std::size_t index) {
    if (index < arguments.size())
        if (auto* s = arguments[index].string()) return *s;
    return {};
}

inline kest::Value argument(const kest::Arguments& arguments, std::size_t index) {
    return index < arguments.size() ? arguments[index] : kest::Value();
}

// The script-visible class of a keyed record: its properties, init, init: (one KestJSONObject),
// objectForKeyedSubscript: and setObject:forKeyedSubscript:. A keyed get yields its platform
// object form (toScript), absent as null.
template <class Record>
kest::ClassDescription describeKeyedRecord(std::string name) {
    auto d = kest::describeClass<Record>(std::move(name));
    addProperties(d, scriptProperties<Record>());
    d.classMethods["init"] = [](const kest::Arguments&) -> pell::Result<kest::Value> {
        return kest::Value(std::make_shared<Record>());
    };
    d.classMethods["init:"] = [className = d.name](const kest::Arguments& args) -> pell::Result<kest::Value> {
        auto json = argument(args, 0).template as<kest::KestJSONObject>();
        if (!json) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, className + " init: takes a KestJSONObject");
        return kest::Value(std::make_shared<Record>(*json));
    };
    d.instanceMethods["objectForKeyedSubscript:"] = [](kest::NSObject& o, const kest::Arguments& args)
        -> pell::Result<kest::Value> {
        const kest::Value v = toScript<Record>(static_cast<Record&>(o).kestGet(keyArgument(args, 0)));
        return v.isNothing() ? kest::Value(kest::Null{}) : v;
    };
    d.instanceMethods["setObject:forKeyedSubscript:"] = [](kest::NSObject& o, const kest::Arguments& args)
        -> pell::Result<kest::Value> {
        kest::Value v = argument(args, 0);
        static_cast<Record&>(o).kestSet(keyArgument(args, 1), v.isNull() ? kest::Value() : v);
        return kest::Value();
    };
    return d;
}

}  // namespace pell::keyed
