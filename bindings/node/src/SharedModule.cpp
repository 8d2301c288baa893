#include "SharedModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace pellnode {

namespace {

std::filesystem::path addonDirectory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&addonDirectory), &info) == 0 || !info.dli_fname) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

bool verbose() {
    const char* v = std::getenv("PELL_LOG");
    return v && *v && std::string(v) != "0";
}

pell::host::Result<pell::host::Module> open() {
    // Module and platform log lines go to stderr only when PELL_LOG asks for them: a Node
    // program's stderr is its user's.
    if (verbose()) {
        pell::host::Module::setLogSink([](std::string_view line) {
            std::fprintf(stderr, "pell-recording: %.*s\n", static_cast<int>(line.size()), line.data());
        });
    } else {
        pell::host::Module::setLogSink({});
    }
    const char* configured = std::getenv("PELL_MODULE_PATH");
    return pell::host::Module::load(configured && *configured ? std::filesystem::path() : addonDirectory());
}

}  // namespace

const pell::host::Result<pell::host::Module>& loadModule() {
    static const auto* module = new pell::host::Result<pell::host::Module>(open());  // never destroyed
    return *module;
}

}  // namespace pellnode
