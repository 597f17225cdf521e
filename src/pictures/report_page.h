#pragma once

#include <string>
#include <vector>

#include "study/study_definition.h"
#include "study/study_summary.h"

namespace estimator {

// What the report page shows besides the table.
struct ReportPageContent {
  std::string database_name;  // shown as text, escaped
  std::string digest;
  std::string program_version;
  const StudyDefinition* definition = nullptr;
  std::vector<SettingSummary> settings;  // every setting of the grid
  // Per setting, in the settings' order: the median over its usable
  // replicates of the common relative error, and of each one's median
  // relative error over its parameters (NaN without usable replicates).
  std::vector<double> common_relative_error, median_relative_error;
  std::string are_svg;                   // the files as gnuplot wrote them
  std::string estimates_svg;
};

// index.html: one self-contained page (no scripts, nothing fetched: the
// pictures are inlined SVG and a content security policy forbids loads)
// with the study's settings, the summary's tables (the predicted errors
// beside the observed ones among them) and both pictures, linking
// only to the files the report writes beside it.
std::string report_page(const ReportPageContent& content);

}  // namespace estimator
