#pragma once

#include <filesystem>
#include <string>

#include "pictures/gnuplot_runner.h"

namespace estimator {

struct ReportOptions {
  std::filesystem::path database;
  std::filesystem::path out;
  std::string path_variable = current_path_variable();  // where gnuplot is looked for

  // Empty when the database and OUT are named, otherwise one line naming
  // the one that is empty.
  std::string validate() const;
};

// estimator-study report: writes to OUT are.csv, estimates.csv and
// summary.csv, the pictures are.png/.svg and estimates.png/.svg, and
// index.html, a page that holds the summary table and both pictures.
// Returns the exit status; a database that is missing, not a study
// database or without rows, an unusable OUT or a missing gnuplot is one
// line on stderr and status 1 (the CSVs are written once the study is read;
// index.html only with its pictures).
int report_command(const ReportOptions& options);

}  // namespace estimator
