/*
 * Keeps the process-wide table of classes that libraries register, and routes messages and
 * property access to them by name. Registering a library fills the table and unregistering removes
 * its share; a send first finds a class description, then the method or accessor in it. One mutex
 * guards the tables, and load hooks, once-only work, methods and accessors run after it is
 * released. Descriptions are shared pointers, so one in use outlives its removal from the table.
 */
#include "kest/ObjectRuntime.h"

#include <typeinfo>

namespace kest {

ObjectRuntime& ObjectRuntime::shared() {
    // Never destroyed: threads of a loaded module may still call into it while the process exits.
    static ObjectRuntime* const runtime = new ObjectRuntime;
    return *runtime;
}

// Names are all checked before the first class is added, so a clash with a registered class leaves
// the table unchanged.
pell::Result<void> ObjectRuntime::registerLibrary(LibraryDescription library) {
    std::vector<std::function<void()>> hooks;
    {
        pell::MutexLock lock(mutex_);
        for (const auto& c : library.classes)
            if (classes_.count(c.name)) return runtimeError(RuntimeErrorCode::AlreadyRegistered, "class " + c.name + " is already registered");
        for (auto& c : library.classes) {
            // unregisterLibrary() leaves loaded_ alone, so a class whose library is registered
            // again does not run its load hook a second time. The hook is copied here, before c is
            // moved away.
            if (c.load && loaded_.insert(c.name).second) hooks.push_back(c.load);
            // Copied on its own line because c, name included, is moved into the description in
            // the next statement.
            std::string name = c.name;
            classes_.emplace(std::move(name), Registered{std::make_shared<const ClassDescription>(std::move(c)),
                                                         library.name, library.resourceDirectory});
        }
    }
    // Hooks run unlocked: they look classes up and register with the host.
    for (auto& hook : hooks) hook();
    return {};
}

// A description that a running call still holds survives this method, so calls into the library
// must have ended before its code is unmapped. An unknown library name changes nothing.
void ObjectRuntime::unregisterLibrary(std::string_view libraryName) {
    std::vector<std::shared_ptr<const ClassDescription>> removed;
    {
        pell::MutexLock lock(mutex_);
        for (auto it = classes_.begin(); it != classes_.end();) {
            if (it->second.library == libraryName) {
                removed.push_back(std::move(it->second.description));
                // erase() already returns the next entry, so only the other branch steps forward.
                it = classes_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The descriptions are released here, unlocked, before the caller unmaps their code.
}

// Each key has its own flag: callers with the same key wait until the first one's work is done,
// while other keys do not wait. If the work throws, the flag stays unset and a later caller tries
// again.
void ObjectRuntime::runOncePerProcess(std::string_view key, const std::function<void()>& work) {
    std::shared_ptr<std::once_flag> flag;
    {
        pell::MutexLock lock(mutex_);
        auto& slot = onceFlags_[std::string(key)];
        if (!slot) slot = std::make_shared<std::once_flag>();
        // Copying the pointer lets the flag be used after unlocking without touching the map.
        flag = slot;
    }
    // Unlocked: the work looks classes up and registers with the host.
    std::call_once(*flag, work);
}

std::shared_ptr<const ClassDescription> ObjectRuntime::describe(std::string_view name) const {
    pell::MutexLock lock(mutex_);
    auto it = classes_.find(name);
    return it == classes_.end() ? nullptr : it->second.description;
}

// Scans the table for the object's exact type. An object whose own type is not registered finds
// nothing, even if a base class of it is registered.
std::shared_ptr<const ClassDescription> ObjectRuntime::describe(const NSObject& object) const {
    const std::type_index type = typeid(object);
    pell::MutexLock lock(mutex_);
    for (const auto& [name, registered] : classes_)
        if (registered.description->type == type) return registered.description;
    return nullptr;
}

// The result is built from the name alone and does not keep the class registered.
std::optional<Class> ObjectRuntime::findClass(std::string_view name) const {
    if (describe(name)) return Class{std::string(name)};
    return std::nullopt;
}

std::optional<Class> ObjectRuntime::classOf(const NSObject& object) const {
    if (auto d = describe(object)) return Class{d->name};
    return std::nullopt;
}

std::optional<std::filesystem::path> ObjectRuntime::resourceDirectoryOf(std::string_view className) const {
    pell::MutexLock lock(mutex_);
    auto it = classes_.find(className);
    if (it == classes_.end()) return std::nullopt;
    // The result is built while the lock is still held, as the entry may be erased once it is
    // released.
    return it->second.resourceDirectory;
}

// Sends a class message. d holds the description for the whole call, so the method entry is not
// destroyed if the class is unregistered meanwhile.
pell::Result<Value> ObjectRuntime::send(std::string_view className, std::string_view message, const Arguments& arguments) {
    auto d = describe(className);
    if (!d) return runtimeError(RuntimeErrorCode::UnknownClass, "no class named " + std::string(className));
    auto it = d->classMethods.find(message);
    if (it == d->classMethods.end())
        return runtimeError(RuntimeErrorCode::UnknownMessage, std::string(className) + " does not respond to class message " + std::string(message));
    return it->second(arguments);
}

// Sends to an object, whose class is found from its type and not from a name. The errors tell a
// missing receiver, an unregistered class and an unknown message apart.
pell::Result<Value> ObjectRuntime::send(const ObjectRef& receiver, std::string_view message, const Arguments& arguments) {
    if (!receiver) return runtimeError(RuntimeErrorCode::NoReceiver, "message " + std::string(message) + " sent to nothing");
    auto d = describe(*receiver);
    if (!d) return runtimeError(RuntimeErrorCode::UnknownClass, "the receiver of " + std::string(message) + " is of no registered class");
    auto it = d->instanceMethods.find(message);
    if (it == d->instanceMethods.end()) return runtimeError(RuntimeErrorCode::UnknownMessage, d->name + " does not respond to " + std::string(message));
    return it->second(*receiver, arguments);
}

pell::Result<Value> ObjectRuntime::getProperty(const ObjectRef& receiver, std::string_view name) {
    if (!receiver) return runtimeError(RuntimeErrorCode::NoReceiver, "property " + std::string(name) + " read from nothing");
    auto d = describe(*receiver);
    if (!d) return runtimeError(RuntimeErrorCode::UnknownClass, "the receiver of property " + std::string(name) + " is of no registered class");
    auto it = d->properties.find(name);
    // A property without a getter is reported as unknown, whereas setProperty() reports one
    // without a setter as read-only.
    if (it == d->properties.end() || !it->second.get) return runtimeError(RuntimeErrorCode::UnknownProperty, d->name + " has no property " + std::string(name));
    return it->second.get(*receiver);
}

pell::Result<void> ObjectRuntime::setProperty(const ObjectRef& receiver, std::string_view name, const Value& value) {
    if (!receiver) return runtimeError(RuntimeErrorCode::NoReceiver, "property " + std::string(name) + " written to nothing");
    auto d = describe(*receiver);
    if (!d) return runtimeError(RuntimeErrorCode::UnknownClass, "the receiver of property " + std::string(name) + " is of no registered class");
    auto it = d->properties.find(name);
    // Comes before the setter test, so a misspelt name is not reported as read-only.
    if (it == d->properties.end()) return runtimeError(RuntimeErrorCode::UnknownProperty, d->name + " has no property " + std::string(name));
    if (!it->second.set) return runtimeError(RuntimeErrorCode::ReadOnlyProperty, d->name + "." + std::string(name) + " is read-only");
    return it->second.set(*receiver, value);
}

}  // namespace kest
