#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "kest/RuntimeError.h"
#include "kest/Value.h"
#include "pell/ThreadSafety.h"

namespace kest {

using Arguments = std::vector<Value>;
using ClassMethod = std::function<pell::Result<Value>(const Arguments&)>;
using InstanceMethod = std::function<pell::Result<Value>(NSObject& receiver, const Arguments&)>;

struct PropertyDescription {
    std::function<Value(const NSObject&)> get;
    std::function<pell::Result<void>(NSObject&, const Value&)> set;  // empty for a read-only property
};

// What the object runtime knows of one class: its script-visible name, the native type of its
// instances, and the messages and properties reachable by name. Constructors are class messages
// ("init", "init:") that return an instance.
struct ClassDescription {
    std::string name;
    std::type_index type = typeid(void);
    std::map<std::string, ClassMethod, std::less<>> classMethods;
    std::map<std::string, InstanceMethod, std::less<>> instanceMethods;
    std::map<std::string, PropertyDescription, std::less<>> properties;
    // Run once per process when the class is first registered, on the registering thread.
    std::function<void()> load;
};

// A class by name, as lookup by name hands it out. It holds no code of the library that
// registered it, so it stays safe to keep after that library is unloaded.
struct Class {
    std::string name;
    bool operator==(const Class&) const = default;
};

// The classes of one loaded library and where its resources lie.
struct LibraryDescription {
    std::string name;
    std::filesystem::path resourceDirectory;
    std::vector<ClassDescription> classes;
};

// The process's object runtime: classes registered by name, messages and properties called by
// name with lists of values. Calls run on the caller's thread with no runtime lock held, so a
// method may call back into the runtime from any thread.
class ObjectRuntime {
public:
    static ObjectRuntime& shared();

    // Registers a library's classes, then runs the load hook of each class whose name has not been
    // loaded before in this process. A name already registered by a loaded library is a failure
    // and nothing of the library is registered.
    pell::Result<void> registerLibrary(LibraryDescription library);
    // Removes a library's classes: to be called before its code is unmapped.
    void unregisterLibrary(std::string_view libraryName);

    std::optional<Class> findClass(std::string_view name) const;
    // The registered class of an object's dynamic type.
    std::optional<Class> classOf(const NSObject& object) const;
    std::optional<std::filesystem::path> resourceDirectoryOf(std::string_view className) const;

    // Runs work the first time this process asks under key, and never again: the state lives
    // here, so it outlives any copy of the library that asked. A call while the first run is
    // under way, from another thread, waits for it to end.
    void runOncePerProcess(std::string_view key, const std::function<void()>& work);

    pell::Result<Value> send(std::string_view className, std::string_view message, const Arguments& arguments = {});
    pell::Result<Value> send(const ObjectRef& receiver, std::string_view message, const Arguments& arguments = {});
    pell::Result<Value> getProperty(const ObjectRef& receiver, std::string_view name);
    pell::Result<void> setProperty(const ObjectRef& receiver, std::string_view name, const Value& value);

private:
    struct Registered {
        std::shared_ptr<const ClassDescription> description;
        std::string library;
        std::filesystem::path resourceDirectory;
    };
    std::shared_ptr<const ClassDescription> describe(std::string_view name) const;
    std::shared_ptr<const ClassDescription> describe(const NSObject& object) const;

    mutable pell::Mutex mutex_;
    std::map<std::string, Registered, std::less<>> classes_ PELL_GUARDED_BY(mutex_);
    std::set<std::string, std::less<>> loaded_ PELL_GUARDED_BY(mutex_);
    std::map<std::string, std::shared_ptr<std::once_flag>, std::less<>> onceFlags_ PELL_GUARDED_BY(mutex_);
};

// Builds a class description for native type T.
template <class T>
ClassDescription describeClass(std::string name) {
    ClassDescription d;
    d.name = std::move(name);
    d.type = typeid(T);
    return d;
}

}  // namespace kest
