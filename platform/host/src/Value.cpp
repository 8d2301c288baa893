/*
 * Renders a Value as text, picking the form from the alternative its variant currently holds.
 */
#include "kest/Value.h"

#include <typeinfo>

namespace kest {

std::string Value::describe() const {
    // The case numbers are positions in the variant's list of alternatives, so reordering that
    // list means renumbering these cases and their std::get calls.
    switch (v_.index()) {
        case 0: return "(absent)";
        case 1: return "null";
        case 2: return std::get<bool>(v_) ? "true" : "false";
        case 3: return std::get<NumberRef>(v_)->description();
        case 4: return std::get<std::string>(v_);
        default: {
            const ObjectRef& object = std::get<ObjectRef>(v_);
            if (auto* describable = dynamic_cast<const Describable*>(object.get())) return describable->description();
            const NSObject& target = *object;  // typeid of a named reference: clang warns on *object
            return std::string("<") + typeid(target).name() + ">";
        }
    }
}

}  // namespace kest
