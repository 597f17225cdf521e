#pragma once

// toml++ with its internal checks kept. toml++ 3 turns those checks into
// assumptions when NDEBUG is set, and some of them fail on invalid input
// (undefined behaviour, found by fuzzing). Every file that parses TOML
// includes toml++ through this header only, so that each check is a thrown
// TomlCheckFailed that the parser turns into one line, and the header's
// inline functions stay one definition across the program.
namespace estimator {
struct TomlCheckFailed {};
[[noreturn]] inline void toml_check_failed() { throw TomlCheckFailed{}; }
}  // namespace estimator
#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::estimator::toml_check_failed())
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")
