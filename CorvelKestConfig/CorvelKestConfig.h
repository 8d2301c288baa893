#pragma once

#include <string_view>

#include "kest/Foundation.h"
#include "kest/ObjectRuntime.h"
#include "kest/Value.h"

namespace pell {

// Registers with the host what the module's "config.json" lists: each component (a name and a
// class looked up by name) with JxSDKEngine, then the "hooksClass" value with ZqZelBridge.
// Silent but for one platform log line per registered component; a missing file, invalid JSON, a
// value of the wrong kind or an incomplete entry is skipped without a message.
class CorvelKestConfig : public kest::NSObject {
public:
    // Runs the registration from the bundle of this class, once per process. Called by the object
    // runtime on the thread that loads the library; a trigger from any other thread, at the same
    // time or later, waits for the first run to finish and then does nothing.
    static void load();

    // The registration itself, with no once-only guard, from the resources of bundle.
    static void registerFrom(const kest::NSBundle& bundle);
    // The same from the contents of a configuration file.
    static void registerFromData(std::string_view data);
};

// The object runtime's description of CorvelKestConfig, for the module's library registration:
// its load hook (and class message "load") runs CorvelKestConfig::load.
kest::ClassDescription describeCorvelKestConfig();

}  // namespace pell
