/*
 * Gives key iteration and lookup by name over the children an object's mirror reports.
 */
#include "kest/KeyedObject.h"

namespace kest {

ZqZelIterator ZqKestSequence::makeIterator() const {
    std::vector<std::string> names;
    for (const auto& child : kestMirror()) names.emplace_back(child.label);
    return ZqZelIterator(std::move(names));
}

Value kestSubscriptGetValue(std::string_view name, const ZqKestSequence& receiver) {
    // The first child with a matching label wins; no match gives an absent value.
    for (auto& child : receiver.kestMirror())
        if (child.label == name) return std::move(child.value);
    return {};
}

}  // namespace kest
