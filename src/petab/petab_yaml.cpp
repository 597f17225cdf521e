/*
 * Reads a PEtab problem's YAML file into the paths of its tables and its SBML model, checking the
 * structure but not opening the listed files. `read_petab_yaml` loads the text and
 * `parse_petab_yaml_text` parses it, with `read_yaml_files` walking the mapping from the version
 * down to the file lists. The first fault ends the walk and is reported with its line and key.
 * Paths are collected in a local result, handed over only on success.
 */
#include <yaml-cpp/yaml.h>

#include "petab/petab_problem.h"

namespace estimator {

namespace {

// A fault at a YAML node: its 1-based line, the key that holds it.
PetabError yaml_fault(const std::filesystem::path& path, const YAML::Node& node, const std::string& key,
                      const std::string& problem) {
  // yaml-cpp counts lines from 0, so 4 becomes row 5. A negative line means no known position and
  // gives row 0, which `PetabError::message` leaves out.
  const YAML::Mark mark = node.Mark();
  return {path.string(), mark.line >= 0 ? mark.line + 1 : 0, key, problem};
}

// The file list under `key` of `problem_node`, resolved against `folder`;
// false when it is missing, empty, or not a list of file names.
bool file_list(const std::filesystem::path& path, const YAML::Node& problem_node, const std::string& key,
               std::vector<std::filesystem::path>& files, PetabError& error) {
  const YAML::Node list = problem_node[key];
  // The test for a missing key comes first, because asking an invalid node for its type throws.
  // With no node to point at, the fault takes the line of the enclosing mapping.
  if (!list || !list.IsSequence() || list.size() == 0) {
    error = yaml_fault(path, list ? list : problem_node, key, "needs a list of one or more files");
    return false;
  }
  for (const YAML::Node& entry : list) {
    if (!entry.IsScalar() || entry.Scalar().empty()) {
      error = yaml_fault(path, entry, key, "an entry that is not a file name");
      return false;
    }
    // "dir/p.yaml" with entry "c.tsv" gives "dir/c.tsv"; an absolute entry replaces the folder.
    files.push_back(path.parent_path() / entry.Scalar());
  }
  return true;
}

bool read_yaml_files(const std::filesystem::path& path, const YAML::Node& root, PetabFiles& files,
                     PetabError& error) {
  // An empty document also ends here, as it is null and not a mapping.
  if (!root.IsMap()) {
    error = {path.string(), 0, "", "not a PEtab problem: the YAML is not a mapping"};
    return false;
  }
  // 1. Format version 1 only: later versions change the tables' meaning.
  const YAML::Node version = root["format_version"];
  // Compared as text: "1", "1.0" and "1.0.0" pass, "2" and "10" do not.
  if (!version || !version.IsScalar() || (version.Scalar() != "1" && version.Scalar().rfind("1.", 0) != 0)) {
    error = yaml_fault(path, version ? version : root, "format_version",
                       "needs format version 1, not '" + (version && version.IsScalar() ? version.Scalar() : "") + "'");
    return false;
  }
  const YAML::Node parameter_file = root["parameter_file"];
  if (!parameter_file || !parameter_file.IsScalar() || parameter_file.Scalar().empty()) {
    error = yaml_fault(path, parameter_file ? parameter_file : root, "parameter_file", "needs one file name");
    return false;
  }
  files.parameter_file = path.parent_path() / parameter_file.Scalar();
  // 2. One problem, one model, one or more of each table.
  const YAML::Node problems = root["problems"];
  // The size is checked before problems[0] is looked at.
  if (!problems || !problems.IsSequence() || problems.size() != 1 || !problems[0].IsMap()) {
    error = yaml_fault(path, problems ? problems : root, "problems", "needs a list of exactly one problem");
    return false;
  }
  const YAML::Node problem = problems[0];
  std::vector<std::filesystem::path> sbml;
  if (!file_list(path, problem, "sbml_files", sbml, error)) return false;
  if (sbml.size() != 1) {
    error = yaml_fault(path, problem["sbml_files"], "sbml_files", "needs exactly one SBML file");
    return false;
  }
  files.sbml_file = sbml.front();
  // The && stops at the first list that fails, so `error` keeps that list's fault.
  return file_list(path, problem, "condition_files", files.condition_files, error) &&
         file_list(path, problem, "measurement_files", files.measurement_files, error) &&
         file_list(path, problem, "observable_files", files.observable_files, error);
}

}  // namespace

bool parse_petab_yaml_text(const std::string& text, const std::filesystem::path& path, PetabFiles& files,
                           PetabError& error) {
  PetabFiles result;
  result.yaml = path;
  // The walk is inside the try as well, since yaml-cpp can throw on node access and not just while
  // parsing.
  try {
    if (!read_yaml_files(path, YAML::Load(text), result, error)) return false;
  } catch (const YAML::Exception& fault) {
    error = {path.string(), fault.mark.line >= 0 ? fault.mark.line + 1 : 0, "", "not YAML: " + fault.msg};
    return false;
  }
  // Reached only without a fault, so the caller's `files` is otherwise left as it was.
  files = std::move(result);
  return true;
}

// Parsing is skipped when reading fails, and the reader's error stands.
bool read_petab_yaml(const std::filesystem::path& path, PetabFiles& files, PetabError& error) {
  std::string text;
  return read_petab_file(path, text, error) && parse_petab_yaml_text(text, path, files, error);
}

}  // namespace estimator
