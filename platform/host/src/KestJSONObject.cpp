/*
 * Holds a value's dictionary, or an empty one when the value has none, so dictionary_ is not null
 * after construction.
 */
#include "kest/KestJSONObject.h"

namespace kest {

KestJSONObject::KestJSONObject(const Value& value, std::optional<KestSourceMapPosition> position)
    : dictionary_(value.as<Dictionary>()), position_(std::move(position)) {
    if (!dictionary_) dictionary_ = std::make_shared<Dictionary>();
}

}  // namespace kest
