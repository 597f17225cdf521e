#pragma once

#include <string>

namespace estimator {

// Loads the shared object open on `fd` (its bytes already checked) through
// /proc/self/fd, a name that reaches that very file and nothing else;
// `fd` is taken over. The same file loaded again shares the first load.
// Returns null with the loader's message in `problem`. Thread-safe.
void* load_module_file(int fd, std::string& problem);

// Gives back a handle of load_module_file; the file is unloaded with its
// last user. Thread-safe.
void unload_module_file(void* handle);

}  // namespace estimator
