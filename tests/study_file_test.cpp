// The study file: every key checked, one clear message naming file and key.
#include <gtest/gtest.h>

#include <string>

#include "study/study_definition.h"
#include "study/study_plan.h"
#include "petab_study_problem.h"
#include "test_support.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDirectory;
using test_support::write_file;

// Gives the keys used by a built-in study with generated noise and leaves out profile,
// profile_points, estimators and starts, so that tests can see their defaults or let with_line
// append them. Each key opens its own line as `key =`, the form with_line looks for, and the text
// ends in a newline, which its loop needs.
const std::string valid_study =
    "initial_state = [500, 1.5, 5, 0.02, 30, 0.02]\n"
    "exact_parameters = [0.1, 0.3198, 0.8, 0.1]\n"
    "noise_levels = [0, 5, 10, 15]\n"
    "measurement_counts = [15, 8, 4]\n"
    "replicates = 20\n"
    "base_seed = 2026\n"
    "noise = \"generated\"\n";

// The valid study with the line that starts with `key` replaced (or, for a
// new key, added).
std::string with_line(const std::string& key, const std::string& line, const std::string& base = valid_study) {
  std::string text;
  bool replaced = false;
  size_t start = 0;
  while (start < base.size()) {
    // The base must end in a newline. After an unterminated last line find returns npos, end + 1
    // wraps round to 0 and the loop would begin again at the first line.
    const size_t end = base.find('\n', start);
    const std::string current = base.substr(start, end - start);
    // rfind from position 0 matches a prefix and nothing further along. The added " =" keeps one
    // key from matching a longer one: `noise` leaves `noise_levels = ...` alone, and `replicate`
    // does not hit `replicates = 20`, so it is appended as an unknown key.
    if (current.rfind(key + " =", 0) == 0) {
      // An empty replacement drops the line altogether, which is how the missing-key cases are
      // made.
      if (!line.empty()) text += line + "\n";
      replaced = true;
    } else {
      text += current + "\n";
    }
    start = end + 1;
  }
  if (!replaced) text += line + "\n";
  return text;
}

TEST(StudyFile, TheDocumentedExampleReadsAsWritten) {
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(valid_study, "study.toml", d, error)) << error.message();
  EXPECT_EQ(d.initial_state, (state_vector{500, 1.5, 5, 0.02, 30, 0.02}));
  EXPECT_EQ(d.exact_parameters, (parameter_set{0.1, 0.3198, 0.8, 0.1}));
  EXPECT_EQ(d.noise_levels, (std::vector<double>{0, 5, 10, 15}));
  EXPECT_EQ(d.measurement_counts, (std::vector<int>{15, 8, 4}));
  EXPECT_EQ(d.replicates, 20);
  // The search seed is the base seed plus the replicate's number: 2026 + 3 = 2029.
  EXPECT_EQ(search_seed(d, 3), 2029);
  EXPECT_FALSE(d.profile);
  // 4 levels, 3 counts and 20 replicates give 240 keys; the text names no estimators, so a
  // replicate of one setting has a single key, the genetic one.
  EXPECT_EQ(ordered_keys(d).size(), 4u * 3u * 20u);
}

TEST(StudyFile, LayoutAndCommentsDoNotChangeTheStudysIdentityButAnyValueDoes) {
  StudyDefinition a, b, c;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(valid_study, "a.toml", a, error));
  // Adds a comment line, wider spacing and a trailing comment while the value stays 20, so the
  // digest has to come from the parsed values and not from the bytes of the file.
  ASSERT_TRUE(parse_study_text("# a comment\n" + with_line("replicates", "replicates   =   20 # twenty"), "b.toml", b, error));
  ASSERT_TRUE(parse_study_text(with_line("base_seed", "base_seed = 2027"), "c.toml", c, error));
  EXPECT_EQ(a.digest, b.digest);
  EXPECT_NE(a.digest, c.digest);
}

TEST(StudyFile, TheNormalisedTextRebuildsTheSameDefinition) {
  // Extreme but valid values, in an order and layout of their own: summary,
  // report and reproduce rebuild the study from the stored text alone.
  const std::string text =
      "replicates = 3\nbase_seed = 2147483000\nnoise = \"generated\"\nprofile = true\nprofile_points = 1001\n"
      "initial_state = [5e2, 1.5, 5, 0.1234567890123456789, 30, 2e-300]\n"
      "exact_parameters = [0.1, 0.3198, 0.8, 1e-7]\nnoise_levels = [12.5, 0]\nmeasurement_counts = [4, 15]\n";
  StudyDefinition original, rebuilt;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(text, "study.toml", original, error)) << error.message();
  // Rebuilds from the stored text and the noise directory, which is handed over separately. The
  // values expose a lossy number format: 0.1234567890123456789 has more digits than a double
  // keeps, and 2e-300 would vanish in fixed notation.
  ASSERT_TRUE(definition_from_normalised_text(original.normalised_text, original.noise_directory, false, rebuilt, error))
      << error.message();
  EXPECT_EQ(rebuilt.initial_state, original.initial_state);
  EXPECT_EQ(rebuilt.exact_parameters, original.exact_parameters);
  EXPECT_EQ(rebuilt.noise_levels, original.noise_levels);
  EXPECT_EQ(rebuilt.measurement_counts, original.measurement_counts);
  EXPECT_EQ(rebuilt.replicates, original.replicates);
  EXPECT_EQ(rebuilt.base_seed, original.base_seed);
  EXPECT_EQ(rebuilt.noise, original.noise);
  EXPECT_EQ(rebuilt.profile, original.profile);
  EXPECT_EQ(rebuilt.profile_points, original.profile_points);
  // Normalising a text that is already normalised must change nothing; otherwise the digest would
  // drift when a study is rebuilt from its stored text.
  EXPECT_EQ(rebuilt.normalised_text, original.normalised_text);
  EXPECT_EQ(rebuilt.digest, original.digest);
  EXPECT_EQ(ordered_keys(rebuilt).size(), ordered_keys(original).size());
}

TEST(StudyFile, OnlyAStudyNamingItsEstimatorsCarriesThemInItsIdentity) {
  StudyDefinition plain, with_starts, genetic, two;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(valid_study, "a.toml", plain, error));
  // 1. Without the key: the text every earlier database was claimed with
  //    (no estimators in it, whatever `starts` says), and genetic keys.
  ASSERT_TRUE(parse_study_text(with_line("starts", "starts = 7"), "b.toml", with_starts, error)) << error.message();
  EXPECT_EQ(plain.normalised_text.find("estimators"), std::string::npos);
  // `starts` was accepted with the value 7 but leaves no trace in the identity, as no estimators
  // are named; writing it into the normalised text would change the digests of existing databases.
  EXPECT_EQ(with_starts.digest, plain.digest);
  EXPECT_EQ(plain.estimators, std::vector<Estimator>{Estimator::genetic});
  EXPECT_EQ(content_digest(plain.normalised_text), plain.digest);
  // 2. Naming them, even the genetic one alone, is another study.
  ASSERT_TRUE(parse_study_text(with_line("estimators", "estimators = [\"genetic\"]"), "c.toml", genetic, error));
  EXPECT_NE(genetic.digest, plain.digest);
  ASSERT_TRUE(parse_study_text(with_line("estimators", "estimators = [\"multistart\", \"genetic\"]\nstarts = 5"),
                               "d.toml", two, error))
      << error.message();
  EXPECT_EQ(two.estimators, (std::vector<Estimator>{Estimator::multistart, Estimator::genetic}));
  EXPECT_EQ(two.starts, 5);
  StudyDefinition rebuilt;
  ASSERT_TRUE(definition_from_normalised_text(two.normalised_text, two.noise_directory, false, rebuilt, error))
      << error.message();
  EXPECT_EQ(rebuilt.digest, two.digest);
  EXPECT_EQ(rebuilt.estimators, two.estimators);
  EXPECT_EQ(rebuilt.starts, 5);
  // 3. The estimators are the innermost axis: a replicate's keys of one
  //    setting stand together, and every key is computed as listed.
  const auto keys = ordered_keys(two);
  ASSERT_EQ(keys.size(), 2u * ordered_keys(plain).size());
  EXPECT_EQ(keys[0], (StudyKey{0, 15, 0, Estimator::multistart}));
  EXPECT_EQ(keys[1], (StudyKey{0, 15, 0, Estimator::genetic}));
  // After both estimators the count moves from 15 to 8 while the replicate stays 0, so the counts
  // run inside the replicates.
  EXPECT_EQ(keys[2], (StudyKey{0, 8, 0, Estimator::multistart}));
  // key_at works out a key from its position; it has to agree with the full list at all 480
  // positions, or code using the one would compute other rows than code using the other.
  for (int64_t i = 0; i < key_count(two); ++i) EXPECT_EQ(key_at(two, i), keys[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(describe_key(keys[0]), "estimator multistart, noise level 0, measurement count 15, replicate 0");
  // The genetic estimator is left out of the description, so a genetic key reads the same whether
  // or not the study names its estimators.
  EXPECT_EQ(describe_key(keys[1]), "noise level 0, measurement count 15, replicate 0");
}

struct BadStudy {
  const char* what;
  std::string text;
  std::string key;
  std::string problem;  // a part of the message
};

TEST(StudyFile, EveryBadValueIsNamedWithItsKey) {
  // A study on a PEtab problem, the problem written from scratch.
  ScratchDirectory scratch("bad_petab_study");
  test_support::write_decay_study_problem(scratch.path());
  const std::string petab = "problem = \"" + (scratch.path() / "problem.yaml").string() +
                            "\"\nnoise_scales = [0.5, 1]\nreplicates = 5\nbase_seed = 1\n";
  // Some cases turn on their numbers. The seed 2147483640 is itself a valid 32-bit value, but 20
  // replicates would take the last seed to 2147483659, past 2147483647. The levels 5 and 5.0 are
  // spelled differently and count as the same number. The level 7 is refused because the noise
  // comes from files, so that case nests two with_line calls. Keys written after `[conditions]`
  // belong to that table and are reported with its name, as `conditions.some[1]`.
  const BadStudy cases[] = {
      {"problem and model both", petab + "model = \"model.toml\"\n", "model", "not both"},
      {"unknown condition in a subset", petab + "[conditions]\nsome = [\"low\", \"medium\"]\n", "conditions.some[1]",
       "'medium' is not a condition of the problem"},
      {"condition twice in a subset", petab + "[conditions]\nsome = [\"low\", \"low\"]\n", "conditions.some[1]", "twice"},
      {"time scale zero", petab + "time_scale = 0\n", "time_scale", "(0, 1]"},
      {"time scale above one", petab + "time_scale = [1, 1.5]\n", "time_scale[1]", "(0, 1]"},
      {"noise scale zero", with_line("noise_scales", "noise_scales = [1, 0]", petab), "noise_scales[1]", "more than 0"},
      {"noise scale negative", with_line("noise_scales", "noise_scales = [-1]", petab), "noise_scales[0]", "more than 0"},
      {"no noise scales", with_line("noise_scales", "", petab), "noise_scales", "missing"},
      {"noise scales without a problem", with_line("noise_scales", "noise_scales = [1]"), "noise_scales",
       "belongs to a study on a PEtab problem"},
      {"a model study's key", petab + "noise_levels = [5]\n", "noise_levels", "not a key of a study on a PEtab problem"},
      {"problem not there", with_line("problem", "problem = \"nowhere.yaml\"", petab), "problem", "nowhere.yaml"},
      {"exact value of no estimated parameter", petab + "exact_parameters = { sd = 0.2 }\n", "exact_parameters.sd",
       "not an estimated parameter"},
      {"exact value outside the bounds", petab + "exact_parameters = { k = 20 }\n", "exact_parameters.k",
       "outside the parameter's bounds"},
      {"exact values as a list", petab + "exact_parameters = [0.5, 2]\n", "exact_parameters", "table of parameterId"},
      {"unknown key", with_line("replicate", "replicate = 3"), "replicate", "unknown key"},
      {"missing key", with_line("base_seed", ""), "base_seed", "missing"},
      {"missing replicates", with_line("replicates", ""), "replicates", "missing"},
      {"wrong type", with_line("replicates", "replicates = \"20\""), "replicates", "whole number"},
      {"state not finite", with_line("initial_state", "initial_state = [500, nan, 5, 0.02, 30, 0.02]"),
       "initial_state[1]", "finite"},
      {"state too short", with_line("initial_state", "initial_state = [500, 1.5]"), "initial_state", "6 numbers"},
      {"parameter not a number", with_line("exact_parameters", "exact_parameters = [0.1, true, 0.8, 0.1]"),
       "exact_parameters[1]", "number"},
      {"parameter infinite", with_line("exact_parameters", "exact_parameters = [0.1, 0.3, inf, 0.1]"),
       "exact_parameters[2]", "finite"},
      {"negative level", with_line("noise_levels", "noise_levels = [0, -5]"), "noise_levels[1]", "0 or more"},
      {"level twice", with_line("noise_levels", "noise_levels = [5, 5.0]"), "noise_levels[1]", "twice"},
      {"count not 15, 8 or 4", with_line("measurement_counts", "measurement_counts = [15, 7]"),
       "measurement_counts[1]", "15, 8 or 4"},
      {"zero replicates", with_line("replicates", "replicates = 0"), "replicates", "from 1"},
      {"seed overflow", with_line("base_seed", "base_seed = 2147483640"), "base_seed", "do not wrap"},
      {"noise source", with_line("noise", "noise = \"white\""), "noise", "\"generated\" or \"files\""},
      {"level without a file", with_line("noise_levels", "noise_levels = [7]", with_line("noise", "noise = \"files\"\nnoise_directory = \".\"")),
       "noise_levels[0]", "0, 5, 10 or 15"},
      {"profile not boolean", with_line("profile", "profile = \"yes\""), "profile", "true or false"},
      {"points out of range", with_line("profile_points", "profile_points = 2"), "profile_points", "from 3"},
      {"unknown estimator", with_line("estimators", "estimators = [\"genetic\", \"newton\"]"), "estimators[1]",
       "'newton' is not one of genetic, refined, multistart, weighted"},
      {"estimator twice", with_line("estimators", "estimators = [\"refined\", \"refined\"]"), "estimators[1]", "twice"},
      {"no estimators", with_line("estimators", "estimators = []"), "estimators", "non-empty"},
      {"estimator not a name", with_line("estimators", "estimators = [1]"), "estimators[0]", "estimator's name"},
      {"zero starts", with_line("starts", "starts = 0"), "starts", "from 1 to 10000"},
      {"too many starts", with_line("starts", "starts = 10001"), "starts", "from 1 to 10000"},
      {"starts not whole", with_line("starts", "starts = 2.5"), "starts", "whole number"},
      {"starts as text", with_line("starts", "starts = \"20\""), "starts", "whole number"},
  };
  for (const auto& c : cases) {
    StudyDefinition d;
    StudyFileError error;
    // ASSERT ends the test at the first text that is accepted, since there is then no error to
    // compare; wrong keys and messages are just noted, so one run can list several of them.
    ASSERT_FALSE(parse_study_text(c.text, "bad.toml", d, error)) << c.what;
    EXPECT_EQ(error.file, "bad.toml") << c.what;
    EXPECT_EQ(error.key, c.key) << c.what << ": " << error.message();
    EXPECT_NE(error.problem.find(c.problem), std::string::npos) << c.what << ": " << error.message();
  }
}

TEST(StudyFile, NoiseFilesAreFoundBesideTheStudyFileAndMustExist) {
  ScratchDirectory scratch("study_files");
  fs::create_directories(scratch.path() / "noise");
  // Level 5 alone gets a table. The good study uses levels 0 and 5 and is still read, so level 0
  // needs no file.
  write_file(scratch.path() / "noise" / "Noise_5.txt", "0.01 0.02 0.03 0.04\n");
  const std::string files = with_line("noise", "noise = \"files\"\nnoise_directory = \"noise\"");
  write_file(scratch.path() / "good.toml", with_line("noise_levels", "noise_levels = [0, 5]", files));
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(read_study_file(scratch.path() / "good.toml", d, error)) << error.message();
  // The study says just `noise`; the path comes out under the study file's own directory, not
  // under the directory the program runs in.
  EXPECT_EQ(noise_file_path(d, 5), scratch.path() / "noise" / "Noise_5.txt");

  // The same study with a changed table is another study.
  const std::string digest = d.digest;
  // The study text stays the same and one number of the table changes, so the digest has to cover
  // the content of the noise files. `d` is overwritten by the next read, hence the copied digest.
  write_file(scratch.path() / "noise" / "Noise_5.txt", "0.01 0.02 0.03 0.05\n");
  ASSERT_TRUE(read_study_file(scratch.path() / "good.toml", d, error));
  EXPECT_NE(d.digest, digest);

  write_file(scratch.path() / "ten.toml", files);  // levels 10 and 15 have no file
  EXPECT_FALSE(read_study_file(scratch.path() / "ten.toml", d, error));
  EXPECT_EQ(error.key, "noise_directory");
  EXPECT_NE(error.problem.find("Noise_10.txt"), std::string::npos) << error.message();

  write_file(scratch.path() / "nodir.toml", with_line("noise", "noise = \"files\"\nnoise_directory = \"elsewhere\""));
  EXPECT_FALSE(read_study_file(scratch.path() / "nodir.toml", d, error));
  EXPECT_NE(error.problem.find("no such directory"), std::string::npos) << error.message();

  EXPECT_FALSE(read_study_file(scratch.path() / "missing.toml", d, error));
  EXPECT_NE(error.message().find("missing.toml"), std::string::npos);
  write_file(scratch.path() / "broken.toml", "replicates = [\n");
  EXPECT_FALSE(read_study_file(scratch.path() / "broken.toml", d, error));
  EXPECT_NE(error.problem.find("line"), std::string::npos) << error.message();
}

TEST(Shards, AreKOfNOrTakenFromASlurmArray) {
  Shard shard;
  std::string problem;
  EXPECT_TRUE(parse_shard("1/3", shard, problem));
  EXPECT_EQ(shard.index, 1);
  EXPECT_EQ(shard.count, 3);
  // Refused are an index not below the count, a count of 0, a missing count, letters, a negative
  // index, a third part and the empty text. Indices start at 0, so the last shard of two is 1/2.
  for (const char* bad : {"3/2", "0/0", "2", "a/b", "-1/2", "1/2/3", ""}) {
    EXPECT_FALSE(parse_shard(bad, shard, problem)) << bad;
    EXPECT_FALSE(problem.empty());
  }
  // The array's first task may have a number other than 0, so the index is counted from the
  // minimum: 7 - 5 = 2, of 4 tasks.
  setenv("SLURM_ARRAY_TASK_ID", "7", 1);
  setenv("SLURM_ARRAY_TASK_MIN", "5", 1);
  setenv("SLURM_ARRAY_TASK_COUNT", "4", 1);
  EXPECT_TRUE(parse_shard("slurm", shard, problem)) << problem;
  EXPECT_EQ(shard.index, 2);
  EXPECT_EQ(shard.count, 4);
  unsetenv("SLURM_ARRAY_TASK_COUNT");
  EXPECT_FALSE(parse_shard("slurm", shard, problem));
  EXPECT_NE(problem.find("SLURM_ARRAY_TASK_COUNT"), std::string::npos);
  // The environment belongs to the whole process; left set, these would reach the tests that run
  // after this one.
  unsetenv("SLURM_ARRAY_TASK_ID");
  unsetenv("SLURM_ARRAY_TASK_MIN");
}

TEST(Shards, TogetherHoldEveryKeyOnce) {
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(valid_study, "study.toml", d, error));
  const auto keys = ordered_keys(d);
  std::vector<StudyKey> joined;
  // 240 keys do not divide by 7 (7 x 34 = 238), so the shards cannot all be the same size and a
  // split that drops the remainder would show.
  for (int k = 0; k < 7; ++k) {
    for (const auto& key : keys_of_shard(keys, {k, 7})) joined.push_back(key);
  }
  ASSERT_EQ(joined.size(), keys.size());
  // With the sizes equal, finding each key exactly once rules out both a lost key and a repeated
  // one; the order across shards is left open.
  for (const auto& key : keys) EXPECT_EQ(std::count(joined.begin(), joined.end(), key), 1);
}

TEST(GeneratedNoise, SeedsStayApartFromTheSearchSeeds) {
  StudyDefinition d;
  StudyFileError error;
  ASSERT_TRUE(parse_study_text(valid_study, "study.toml", d, error));
  for (int r = 0; r < d.replicates; ++r) {
    const int32_t seed = noise_seed(d, r);
    EXPECT_GE(seed, 1);
    // The search seeds are 2026 to 2045, the base seed plus 0 to 19. A noise seed in that range
    // would start the noise and a search from the same seed.
    EXPECT_FALSE(seed >= d.base_seed && seed < d.base_seed + d.replicates) << r;
    EXPECT_NE(seed, noise_seed(d, r + 1));
  }
}

}  // namespace
