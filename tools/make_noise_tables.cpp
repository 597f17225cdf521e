// make_noise_tables: writes Noise_5.txt, Noise_10.txt and Noise_15.txt into a
// directory. Every entry is an independent normal deviate with standard
// deviation level / 100, made by the polar method from the estimator's own
// uniform generator, so the tables regenerate byte for byte from the seed.
//
//   make_noise_tables DIRECTORY [BASE_SEED [ROWS COLUMNS]]
//
// The table of level L is drawn from the stream seeded with BASE_SEED + L
// (BASE_SEED is 2026 unless given). Entries are written "%.10f", four per
// line, one line per grid index; a model file's tables have ROWS = steps + 1
// lines of COLUMNS = measured components each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/run_constants.h"
#include "random/normal_deviates.h"

using namespace estimator;

namespace {

constexpr int32_t default_base_seed = 2026;

constexpr const char* usage = "usage: make_noise_tables DIRECTORY [BASE_SEED [ROWS COLUMNS]]\n";

// Writes the table into an exclusive temporary beside `file` and renames it
// into place, so that an interrupted run leaves the old table or the new
// one, never a part of either.
bool write_table(const std::filesystem::path& file, int level, int32_t seed, long rows, long columns) {
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return false;
  std::FILE* out = ::fdopen(fd, "w");
  if (out == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return false;
  }
  NormalDeviates deviates(seed);
  const double deviation = level / 100.0;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (long i = 0; i < rows && ok; ++i) {
    for (long c = 0; c < columns && ok; ++c) {
      ok = std::fprintf(out, c + 1 < columns ? "%.10f " : "%.10f\n", deviation * deviates.next()) > 0;
    }
  }
  ok = std::fclose(out) == 0 && ok;
  ok = ok && ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (argc != 2 && argc != 3 && argc != 5) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::error_code failure;
  if (!std::filesystem::is_directory(directory, failure)) {
    std::fprintf(stderr, "make_noise_tables: %s: not a directory\n%s", directory.c_str(), usage);
    return 2;
  }
  int32_t base_seed = default_base_seed;
  if (argc >= 3) {
    char* end = nullptr;
    const long parsed = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || parsed < 0 || parsed > 2000000000L) {
      std::fprintf(stderr, "make_noise_tables: BASE_SEED must be a whole number from 0 to 2000000000\n");
      return 2;
    }
    base_seed = static_cast<int32_t>(parsed);
  }
  long rows = grid_point_count, columns = noise_column_count;
  if (argc == 5) {
    char* rows_end = nullptr;
    char* columns_end = nullptr;
    rows = std::strtol(argv[3], &rows_end, 10);
    columns = std::strtol(argv[4], &columns_end, 10);
    if (*rows_end != '\0' || *columns_end != '\0' || rows < 1 || rows > 1000001 || columns < 1 || columns > 32) {
      std::fprintf(stderr, "make_noise_tables: ROWS must lie in 1 .. 1000001 and COLUMNS in 1 .. 32\n");
      return 2;
    }
  }
  for (const int level : {5, 10, 15}) {
    const std::string name = "Noise_" + std::to_string(level) + ".txt";
    if (!write_table(directory / name, level, base_seed + level, rows, columns)) {
      std::fprintf(stderr, "make_noise_tables: %s: cannot write\n", (directory / name).c_str());
      return 1;
    }
  }
  return 0;
}
