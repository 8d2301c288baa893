/*
 * Keeps the error subject and the code-to-message catalogue as shared, replaceable values, and
 * builds the error records from them. The accessors copy values in or out under a mutex, so
 * callers hold no reference into shared state. A record takes its subject and message while it is
 * constructed. The class description lets the host's runtime create such records from a code and
 * read them.
 */
#include "errors/AudioErrors.h"

#include "pell/ThreadSafety.h"

namespace pell {

namespace {

// The rows of the module's error list, as code and message entries in the list's order.
AudioErrorCatalogue buildCatalogue() {
// Keeps two of a row's five columns: the PermissionDenied row becomes {9010002, its message}.
#define PELL_CATALOGUE_ENTRY(name, code, message, gloss, use) {code, message},
    return AudioErrorCatalogue::fromEntries({PELL_MODULE_ERROR_CODES(PELL_CATALOGUE_ENTRY)});
#undef PELL_CATALOGUE_ENTRY
}

// Each variable is built by its first use and then read and replaced under its own mutex.
struct Subject {
    Mutex mutex;
    std::string value PELL_GUARDED_BY(mutex) = "pell-recording";
};
// A function-local static is initialised once, even under concurrent first calls, and does not
// depend on the initialisation order of other source files.
Subject& subject() {
    static Subject s;
    return s;
}

struct Catalogue {
    Mutex mutex;
    AudioErrorCatalogue value PELL_GUARDED_BY(mutex) = buildCatalogue();
};
Catalogue& catalogue() {
    static Catalogue c;
    return c;
}

}  // namespace

std::string ZelErrorSubject() {
    auto& s = subject();
    MutexLock lock(s.mutex);
    return s.value;
}

void setZelErrorSubject(std::string value) {
    auto& s = subject();
    MutexLock lock(s.mutex);
    s.value = std::move(value);
}

AudioErrorCatalogue AudioErrors() {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    return c.value;
}

void setAudioErrors(AudioErrorCatalogue value) {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    c.value = std::move(value);
}

// The callback runs with the catalogue's mutex held, so it must work on the reference it is given:
// AudioErrors, setAudioErrors and building a record all take that same mutex.
void modifyAudioErrors(const std::function<void(AudioErrorCatalogue&)>& change) {
    auto& c = catalogue();
    MutexLock lock(c.mutex);
    change(c.value);
}

// The two mutexes are never held together, as ZelErrorSubject releases its own before returning. A
// null code skips the lookup and, like an unlisted one, gives an empty message.
StartAudioRecordFailImpl::StartAudioRecordFailImpl(kest::NumberRef errCode) {
    setErrSubject(ZelErrorSubject());
    setErrCode(errCode);
    std::optional<std::string> message;
    if (errCode) {
        auto& c = catalogue();
        MutexLock lock(c.mutex);
        message = c.value.get(*errCode);
    }
    setErrMsg(message.value_or(""));
}

}  // namespace pell

namespace pell {

kest::ClassDescription describeStartAudioRecordFailImpl() {
    using E = StartAudioRecordFailImpl;
    auto d = kest::describeClass<E>("KestSDKModulesPellRecordingStartAudioRecordFailImpl");
    d.classMethods["init:"] = [](const kest::Arguments& args) -> pell::Result<kest::Value> {
        auto code = args.empty() ? nullptr : args[0].number();
        if (!code) return kest::runtimeError(kest::RuntimeErrorCode::WrongArgument, "init: takes an error code number");
        return kest::Value(std::make_shared<E>(std::move(code)));
    };
    // The getters cast without a check, so they rely on receiving an instance of this class.
    d.properties["errSubject"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errSubject()); }, {}};
    d.properties["errCode"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errCode()); }, {}};
    d.properties["errMsg"] = {[](const kest::NSObject& o) { return kest::Value(static_cast<const E&>(o).errMsg()); }, {}};
    return d;
}

}  // namespace pell
