#pragma once

#include <memory>
#include <optional>

#include "kest/Collections.h"
#include "kest/Value.h"

namespace kest {

// Where in script source an object literal came from; the module never has one.
struct KestSourceMapPosition {
    std::string file;
    int line = 0;
    int column = 0;
};

// A script object handed to native code: a string-keyed dictionary of values of any type.
class KestJSONObject final : public NSObject {
public:
    // A value that is not a dictionary gives an empty object.
    explicit KestJSONObject(const Value& value, std::optional<KestSourceMapPosition> position = std::nullopt);

    // The value under key, or absent where the key is missing or its entry holds nothing.
    Value get(std::string_view key) const { return dictionary_ ? dictionary_->get(key) : Value(); }
    const std::shared_ptr<Dictionary>& dictionary() const { return dictionary_; }
    const std::optional<KestSourceMapPosition>& position() const { return position_; }

private:
    std::shared_ptr<Dictionary> dictionary_;
    std::optional<KestSourceMapPosition> position_;
};

}  // namespace kest
