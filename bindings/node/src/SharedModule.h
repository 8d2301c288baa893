#pragma once

#include "pell/host/Module.h"
#include "pell/host/Result.h"

// The recording module as this binding reaches it, through the host library. Process-wide: every
// JavaScript environment (the main thread and each worker) shares the one loaded module.
namespace pellnode {

// Loads the module once per process: the library named by PELL_MODULE_PATH (a file, or a
// directory holding it), else the one beside this addon. The module, else why it failed to
// load. Any thread; later calls return the first call's answer.
const pell::host::Result<pell::host::Module>& loadModule();

}  // namespace pellnode
