#include "pictures/picture_files.h"

#include <stdexcept>
#include <system_error>
#include <vector>

namespace estimator {

namespace {

constexpr const char* formats[] = {"png", "svg"};

// The terminals: the same size in both, a font every Debian desktop has,
// and a white background so that the pictures read the same in a dark viewer.
std::string terminal_line(const std::string& format) {
  const std::string size = std::to_string(picture_width) + "," + std::to_string(picture_height);
  if (format == "png") return "set terminal pngcairo size " + size + " enhanced font 'DejaVu Sans,12' background rgb 'white'\n";
  // The svg terminal's font sizes are pixels, pngcairo's points: scaled by
  // 1.25 they come out about the same, titles' own sizes included.
  return "set terminal svg size " + size +
         " fixed enhanced font 'DejaVu Sans,12' fontscale 1.25 background rgb 'white'\n";
}

void check_name(const std::string& name) {
  if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) {
    throw std::logic_error("picture name '" + name + "' is not lower-case letters and underscores");
  }
}

std::string partial_name(const std::string& name, const char* format) { return name + "." + format + ".partial"; }

}  // namespace

std::string gnuplot_string(const std::string& text) {
  // Single-quoted pieces, because gnuplot runs `commands` in backquotes
  // even inside double quotes. A quote or a line break in the text is a
  // piece of its own, "'" or "\n" in double quotes, joined on with gnuplot's
  // '.' operator; gnuplot's own '' inside single quotes is not reliable.
  std::vector<std::string> pieces;
  std::string plain;
  auto close_plain = [&] {
    if (!plain.empty()) pieces.push_back("'" + plain + "'");
    plain.clear();
  };
  for (const char c : text) {
    if (c == '\'' || c == '\n') {
      close_plain();
      pieces.push_back(c == '\'' ? "\"'\"" : "\"\\n\"");
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      plain += c == '\t' ? '\t' : ' ';
    } else {
      plain += c;
    }
  }
  close_plain();
  if (pieces.empty()) return "''";
  std::string joined;
  for (const std::string& piece : pieces) joined += (joined.empty() ? "" : ".") + piece;
  return joined;
}

std::string picture_script(const std::vector<Picture>& pictures) {
  std::string script = "reset session\nset encoding utf8\n";
  for (const Picture& picture : pictures) {
    check_name(picture.name);
    for (const char* format : formats) {
      script += terminal_line(format);
      script += "set output " + gnuplot_string(partial_name(picture.name, format)) + "\n";
      script += "reset\n";
      script += picture.body;
      script += "\nunset multiplot\nunset output\n";
    }
  }
  return script;
}

GnuplotOutcome draw_pictures(const std::vector<Picture>& pictures, const std::filesystem::path& directory,
                             const std::string& path_variable) {
  const std::string script = picture_script(pictures);
  auto remove_partials = [&] {
    std::error_code ignored;
    for (const Picture& picture : pictures) {
      for (const char* format : formats) std::filesystem::remove(directory / partial_name(picture.name, format), ignored);
    }
  };
  GnuplotOutcome outcome = run_gnuplot(script, directory, path_variable);
  if (outcome.status != GnuplotOutcome::Status::ok) {
    remove_partials();
    return outcome;
  }
  for (const Picture& picture : pictures) {
    for (const char* format : formats) {
      const std::filesystem::path partial = directory / partial_name(picture.name, format);
      std::error_code error;
      if (!std::filesystem::is_regular_file(partial, error) || std::filesystem::file_size(partial, error) == 0) {
        remove_partials();
        return {GnuplotOutcome::Status::failed, std::string(gnuplot_program) + " did not draw " + picture.name + "." + format};
      }
    }
  }
  for (const Picture& picture : pictures) {
    for (const char* format : formats) {
      std::error_code error;
      const std::string file = picture.name + "." + format;
      std::filesystem::rename(directory / partial_name(picture.name, format), directory / file, error);
      if (error) {
        remove_partials();
        return {GnuplotOutcome::Status::failed, (directory / file).string() + ": cannot write: " + error.message()};
      }
    }
  }
  return outcome;
}

}  // namespace estimator
