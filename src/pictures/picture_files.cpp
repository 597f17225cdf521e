#include "pictures/picture_files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace estimator {

namespace {

constexpr const char* formats[] = {"png", "svg"};

// The terminals: the same size in both, a font every Debian desktop has,
// and a white background so that the pictures read the same in a dark viewer.
std::string terminal_line(const std::string& format, int height) {
  const std::string size = std::to_string(picture_width) + "," + std::to_string(height);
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

// Where gnuplot draws: a fresh private directory (mkdtemp, 0700) inside
// the output directory, so that gnuplot never writes through a name that
// someone else could have planted; it is removed whatever happens.
class DrawingDirectory {
 public:
  explicit DrawingDirectory(const std::filesystem::path& directory) {
    std::string pattern = (directory / ".pictures.partial.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~DrawingDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  DrawingDirectory(const DrawingDirectory&) = delete;
  DrawingDirectory& operator=(const DrawingDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }  // empty when it could not be made

 private:
  std::filesystem::path path_;
};

std::string drawn_name(const std::string& drawing_directory, const std::string& name, const char* format) {
  return drawing_directory + "/" + name + "." + format;
}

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

std::string gnuplot_text_as_written(const std::string& text) { return gnuplot_string(text) + " noenhanced"; }

std::string picture_script(const std::vector<Picture>& pictures, const std::string& drawing_directory) {
  std::string script = "reset session\nset encoding utf8\n";
  for (const Picture& picture : pictures) {
    check_name(picture.name);
    for (const char* format : formats) {
      script += terminal_line(format, picture.height);
      script += "set output " + gnuplot_string(drawn_name(drawing_directory, picture.name, format)) + "\n";
      script += "reset\n";
      script += picture.body;
      script += "\nunset multiplot\nunset output\n";
    }
  }
  return script;
}

GnuplotOutcome draw_pictures(const std::vector<Picture>& pictures, const std::filesystem::path& directory,
                             const std::string& path_variable) {
  // 1. A private directory to draw in; gnuplot runs in `directory` (its
  //    data files are there) and writes into the private one by its name.
  //    An interrupt waits until gnuplot is stopped and the directory is
  //    gone (the guard outlives the directory).
  const DeferredInterrupts interrupts;
  const DrawingDirectory drawing(directory);
  if (drawing.path().empty()) {
    return {GnuplotOutcome::Status::failed, directory.string() + ": cannot write: " + std::strerror(errno)};
  }
  const std::string drawing_name = drawing.path().filename().string();
  const std::string script = picture_script(pictures, drawing_name);
  GnuplotOutcome outcome = run_gnuplot(script, directory, path_variable);
  if (outcome.status != GnuplotOutcome::Status::ok) return outcome;
  // 2. Every picture must be there before any replaces an earlier one.
  for (const Picture& picture : pictures) {
    for (const char* format : formats) {
      const std::filesystem::path drawn = drawing.path() / (picture.name + "." + format);
      std::error_code error;
      if (!std::filesystem::is_regular_file(drawn, error) || std::filesystem::file_size(drawn, error) == 0) {
        return {GnuplotOutcome::Status::failed, std::string(gnuplot_program) + " did not draw " + picture.name + "." + format};
      }
    }
  }
  // 3. Renamed into place; rename replaces a planted link, never follows it.
  for (const Picture& picture : pictures) {
    for (const char* format : formats) {
      std::error_code error;
      const std::string file = picture.name + "." + format;
      std::filesystem::rename(drawing.path() / file, directory / file, error);
      if (error) return {GnuplotOutcome::Status::failed, (directory / file).string() + ": cannot write: " + error.message()};
    }
  }
  return outcome;
}

}  // namespace estimator
