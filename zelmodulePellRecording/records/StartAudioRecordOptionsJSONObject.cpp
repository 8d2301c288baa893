/*
 * Describes the script-side options class to the object runtime and holds its fields in step with
 * the native options.
 */
#include "records/StartAudioRecordOptionsJSONObject.h"

#include <algorithm>

#include "records/StartAudioRecordOptions.h"

namespace pell {

// Compares names and order only, not types; renaming a field in one list alone stops the build.
static_assert(std::ranges::equal(keyed::fieldNames<StartAudioRecordOptionsJSONObject>(),
                                 keyed::fieldNames<StartAudioRecordOptions>()),
              "the script-side options carry the native options' members, in the same order");

kest::ClassDescription describeStartAudioRecordOptionsJSONObject() {
    using J = StartAudioRecordOptionsJSONObject;
    auto d = kest::describeClass<J>("KestSDKModulesPellRecordingStartAudioRecordOptionsJSONObject");
    keyed::addProperties<J>(d, keyed::scriptProperties<J>());
    d.classMethods["init"] = [](const kest::Arguments&) -> pell::Result<kest::Value> {
        return kest::Value(std::make_shared<J>());
    };
    return d;
}

}  // namespace pell
