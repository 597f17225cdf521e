#pragma once

#include <filesystem>

namespace test_support {

// The files a run writes beside its inputs.
inline const char* const result_files[] = {"estimated_parameters.txt", "relative_error.txt", "DP_for_est_param.txt"};

// The golden run: the example data with 4 measurements, seed 1765000000.
// Its expected files were made with the scalar reference evaluation.
inline const std::filesystem::path golden_directory = std::filesystem::path(GOLDEN_DIR) / "count4_seed1765000000";

}  // namespace test_support
