/*
 * Builds errors that share one domain and code; only the text varies.
 */
#include "support/PlatformError.h"

namespace pelltest {

kest::NSErrorRef platformError(const std::string& text) { return kest::NSError::make("test.platform", 561017449, text); }

}  // namespace pelltest
