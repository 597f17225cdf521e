#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

// Creates the output directory if needed and checks that a file can be
// made in it. Returns an empty string on success, otherwise one line naming
// the directory and what is wrong.
std::string prepare_output_directory(const std::filesystem::path& directory);

// What `write` prints to a stream, as a string; empty with `ok` false when
// it reports a failure.
std::string printed_text(const std::function<bool(std::FILE*)>& write, bool& ok);
