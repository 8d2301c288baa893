/*
 * Converts simple values to text and keeps two independent process-wide lists, one of named
 * classes and one of hook values. The static functions at the end forward to these lists, and
 * resetting one leaves the other as it was.
 */
#include "kest/ZqZelBase.h"

#include "pell/ThreadSafety.h"

namespace kest {

// Numbers and booleans convert too, so a boolean true gives "true"; any other kind gives nullopt,
// which callers can tell from an empty string.
std::optional<std::string> JxConvert::NSString(const Value& value) {
    if (auto* text = value.string()) return *text;
    if (auto number = value.number()) return number->description();
    if (auto* flag = value.boolean()) return *flag ? "true" : "false";
    return std::nullopt;
}

namespace {

// Registrations may arrive from any loading thread while a host reads them.
template <class Entry>
class Registry {
public:
    // Appends without looking for duplicates: adding the same entry twice keeps both, in order of
    // arrival.
    void add(Entry entry) {
        pell::MutexLock lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    // Copies under the lock, so callers iterate without holding it and later adds or clears don't
    // alter their list.
    std::vector<Entry> snapshot() const {
        pell::MutexLock lock(mutex_);
        return entries_;
    }
    void clear() {
        pell::MutexLock lock(mutex_);
        entries_.clear();
    }

private:
    mutable pell::Mutex mutex_;
    std::vector<Entry> entries_ PELL_GUARDED_BY(mutex_);
};

// The registries are never destroyed, like the object runtime, for threads that outlive exit.
Registry<std::pair<std::string, Class>>& components() {
    static auto* const registry = new Registry<std::pair<std::string, Class>>;
    return *registry;
}

Registry<Value>& hookClasses() {
    static auto* const registry = new Registry<Value>;
    return *registry;
}

}  // namespace

void JxSDKEngine::registerComponent(const std::string& name, const Class& componentClass) { components().add({name, componentClass}); }
std::vector<std::pair<std::string, Class>> JxSDKEngine::registeredComponents() { return components().snapshot(); }
void JxSDKEngine::resetRegistrations() { components().clear(); }

void ZqZelBridge::registerHookClass(const Value& hookClass) { hookClasses().add(hookClass); }
std::vector<Value> ZqZelBridge::registeredHookClasses() { return hookClasses().snapshot(); }
void ZqZelBridge::resetRegistrations() { hookClasses().clear(); }

}  // namespace kest
