#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "pictures/gnuplot_runner.h"

namespace estimator {

inline constexpr int picture_width = 1200;
inline constexpr int picture_height = 800;

// A picture drawn from one gnuplot body (everything after the terminal is
// chosen) into NAME.png (pngcairo, picture_width x height pixels)
// and NAME.svg of the same size. The body reads its data by fixed names in
// the output directory; NAME is lower-case letters and underscores.
struct Picture {
  std::string name;
  std::string body;
  int height = picture_height;  // taller for panels in more than two rows
};

// The whole gnuplot script for `pictures`: each drawn to
// DRAWING_DIRECTORY/NAME.png and DRAWING_DIRECTORY/NAME.svg.
std::string picture_script(const std::vector<Picture>& pictures, const std::string& drawing_directory);

// Draws every picture in one gnuplot run inside `directory`, into a fresh
// private directory made there (gnuplot never opens a name that existed
// before), and renames the drawings to their names once all are drawn. On
// failure nothing drawn is left and no earlier picture is replaced. SIGINT
// or SIGTERM meanwhile stops gnuplot and removes the private directory
// before the signal ends the process.
GnuplotOutcome draw_pictures(const std::vector<Picture>& pictures, const std::filesystem::path& directory,
                             const std::string& path_variable);

// `text` as a gnuplot string expression that gnuplot reads back as the same
// text and never as commands: single-quoted pieces, with each quote and line
// break a double-quoted piece of its own. Control characters other than tab
// and line break become spaces.
std::string gnuplot_string(const std::string& text);

// `text` as gnuplot_string gives it, followed by gnuplot's `noenhanced`, so
// that a name from a user's file (a plan, a condition, an observable, a
// parameter) is drawn as written: `low_dose` keeps its underscore, and `^`,
// `@`, `{`, `}`, `&` and `~` stay characters, not markup. It fits wherever
// gnuplot takes a text with options after it (title, label, key entry).
std::string gnuplot_text_as_written(const std::string& text);

}  // namespace estimator
