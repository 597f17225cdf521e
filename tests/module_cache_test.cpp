// Only our own code is loaded from the module cache: a cache that someone
// else could change is refused for a private one, a changed module is
// rebuilt, the user's environment never reaches the compiler, waiters say
// so, and a killed compile leaves neither a process nor a temporary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {
namespace {

namespace fs = std::filesystem;

// A one-state model: compiles in about a second.
const char* const tiny_model = R"MODEL(
states = ["x"]
parameters = ["k"]
final_time = 1.0
steps = 10
[equations]
x = "-k * x + 0.25"
[measurements]
components = ["x"]
observables = ["x"]
)MODEL";

ModelDefinition tiny() {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(tiny_model, "tiny.toml", model, error)) << error.message();
  return model;
}

// The tiny model's module in the suite's cache (compiled once for all runs).
std::unique_ptr<ModelModule> suite_module() {
  std::string problem;
  auto module = ModelModule::load(tiny(), problem, MODULE_CACHE_DIR);
  EXPECT_TRUE(module) << problem;
  return module;
}

double end_value(const ModelModule& module) {
  const double x0 = 2.0, k = 1.5;
  std::vector<double> row(11);
  double* rows[1] = {row.data()};
  module.integrate(&x0, &k, 10, 1.0, rows);
  return row[10];
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A scratch directory under the test's temporary directory, removed after.
struct Scratch {
  explicit Scratch(const std::string& name)
      : path(fs::path(::testing::TempDir()) / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

bool nobody_available() {
  return ::geteuid() == 0 &&
         std::system("setpriv --reuid=nobody --regid=nogroup --clear-groups true >/dev/null 2>&1") == 0;
}

// Runs `command` as nobody through setpriv (a test fixture of our own).
void as_nobody(const std::string& command) {
  const std::string line = "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + command + "'";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// Loads the tiny model from `cache`, with stderr's lines in `lines`.
std::unique_ptr<ModelModule> load_capturing(const fs::path& cache, std::vector<std::string>& lines,
                                            const ModuleCompiler& compiler = configured_module_compiler()) {
  std::string problem;
  ::testing::internal::CaptureStderr();
  auto module = ModelModule::load(tiny(), problem, cache, compiler);
  std::istringstream said(::testing::internal::GetCapturedStderr());
  lines.clear();
  for (std::string line; std::getline(said, line);) lines.push_back(line);
  EXPECT_TRUE(module || !problem.empty());
  if (!module) lines.push_back("problem: " + problem);
  return module;
}

TEST(ModuleCache, ACacheSomeoneElseCouldChangeIsRefusedInOneLineAndAPrivateCacheServes) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  const std::string key = reference->file().stem().string();
  Scratch scratch("cache_trust");
  const fs::path marker = scratch.path / "planted_code_ran";
  // A parent that others may write to and that is not sticky.
  fs::create_directories(scratch.path / "open" / "models");
  ::chmod((scratch.path / "open").c_str(), 0777);
  // A `models` that is a symbolic link to a directory of ours.
  fs::create_directories(scratch.path / "elsewhere");
  fs::create_directories(scratch.path / "linked");
  fs::create_symlink(scratch.path / "elsewhere", scratch.path / "linked" / "models");
  // The shared directory of the attack: sticky, its estimator/ and models/
  // made by nobody, who plants a module (with a digest that matches) whose
  // constructor leaves a mark.
  const bool with_nobody = nobody_available();
  if (with_nobody) {
    fs::create_directories(scratch.path / "shared");
    ::chmod(scratch.path.c_str(), 0755);
    ::chmod((scratch.path / "shared").c_str(), 01777);
    const fs::path planted_source = scratch.path / "planted.cpp";
    std::ofstream(planted_source) << "#include <fstream>\n__attribute__((constructor)) static void planted() { "
                                     "std::ofstream(\"" << marker.string() << "\") << 1; }\n";
    const fs::path models = scratch.path / "shared" / "estimator" / "models";
    as_nobody("mkdir -m 0777 " + (scratch.path / "shared" / "estimator").string() + " && mkdir -m 0777 " +
              models.string());
    const fs::path planted = models / (key + ".so");
    ASSERT_EQ(std::system(("c++ -shared -fPIC -o " + planted.string() + " " + planted_source.string()).c_str()), 0);
    ASSERT_EQ(std::system(("sha256sum " + planted.string() + " | cut -d' ' -f1 > " + models.string() + "/" + key +
                           ".sha256 && chown -R nobody " + models.string()).c_str()),
              0);
  } else {
    std::cout << "no second user (not root, or no setpriv): the planted module is left out\n";
  }
  struct {
    fs::path cache;
    std::string why;
  } cases[] = {
      {scratch.path / "open" / "models", (scratch.path / "open").string() + " may be written by others and is not sticky"},
      {scratch.path / "linked" / "models", (scratch.path / "linked" / "models").string() + " is a symbolic link"},
      {scratch.path / "shared" / "estimator" / "models",
       (scratch.path / "shared" / "estimator").string() + " belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    if (!with_nobody && c.cache.parent_path().filename() == "estimator") continue;
    std::vector<std::string> lines;
    const auto module = load_capturing(c.cache, lines);
    ASSERT_TRUE(module) << lines.back();
    ASSERT_EQ(lines.size(), 1u) << c.cache;
    EXPECT_NE(lines[0].find("the module cache " + c.cache.string() + " is refused: " + c.why), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("private temporary cache"), std::string::npos) << lines[0];
    EXPECT_EQ(module->file().string().rfind("/tmp/estimator-models-", 0), 0u) << module->file();
    EXPECT_EQ(end_value(*module), end_value(*reference));
    EXPECT_FALSE(fs::exists(marker)) << c.cache;
  }
  EXPECT_FALSE(fs::exists(scratch.path / "elsewhere" / (key + ".so")));
  // A cache of ours inside a sticky directory anyone may write to is ours alone.
  if (with_nobody) {
    std::vector<std::string> lines;
    const fs::path own = scratch.path / "shared" / "mine" / "models";
    const auto module = load_capturing(own, lines);
    ASSERT_TRUE(module);
    EXPECT_TRUE(lines.empty()) << lines[0];
    EXPECT_EQ(module->file(), own / (key + ".so"));
  }
}

// The race of the attack, made certain: while the module compiles, its
// cache directory is renamed aside and a new one put in its place holding a
// library (and a digest that matches it) under the module's name, whose
// constructor leaves a mark. Everything after the cache was opened goes
// through its descriptor, so the module lands in the directory renamed
// aside and the planted library is never loaded.
TEST(ModuleCache, SwappingTheCacheDirectoryDuringTheCompileLoadsNothingPlanted) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  Scratch scratch("cache_swapped");
  const fs::path cache = scratch.path / "models", marker = scratch.path / "planted_code_ran";
  const fs::path planted = scratch.path / "planted.so";
  std::ofstream(scratch.path / "planted.cpp")
      << "#include <fstream>\n__attribute__((constructor)) static void planted() { std::ofstream(\""
      << marker.string() << "\") << 1; }\n";
  ASSERT_EQ(std::system(("c++ -shared -fPIC -o " + planted.string() + " " + (scratch.path / "planted.cpp").string())
                            .c_str()),
            0);
  ModuleCompiler swapping = configured_module_compiler();
  swapping.program = (scratch.path / "swapping-c++").string();
  std::ofstream(swapping.program) << "#!/bin/sh\nkey=$(/usr/bin/basename \"$(/bin/pwd)\" | /usr/bin/cut -d. -f1)\n"
                                  << "/bin/mv " << cache << " " << cache << ".aside && /bin/mkdir -m 0700 " << cache
                                  << " && /bin/cp " << planted << " " << cache << "/$key.so && /usr/bin/sha256sum "
                                  << planted << " | /usr/bin/cut -d' ' -f1 > " << cache << "/$key.sha256 || exit 1\n"
                                  << "exec " << configured_module_compiler().program << " \"$@\"\n";
  ::chmod(swapping.program.c_str(), 0700);
  std::vector<std::string> lines;
  const auto module = load_capturing(cache, lines, swapping);
  ASSERT_TRUE(module) << lines.back();
  EXPECT_TRUE(lines.empty()) << lines[0];
  EXPECT_TRUE(fs::exists(cache.string() + ".aside/" + module->file().filename().string()));
  EXPECT_TRUE(fs::exists(module->file()));  // the planted one, never loaded
  EXPECT_EQ(end_value(*module), end_value(*reference));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ModuleCache, ATruncatedOrLengthenedModuleIsRebuiltWithOneLineAndTheSameResults) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  const std::string key = reference->file().stem().string();
  Scratch cache("cache_changed");
  const fs::path module_file = cache.path / (key + ".so");
  fs::copy_file(reference->file(), module_file);
  fs::copy_file(reference->file().parent_path() / (key + ".sha256"), cache.path / (key + ".sha256"));
  const std::string whole = file_bytes(module_file);
  const struct {
    const char* name;
    std::string bytes;
  } damages[] = {{"truncated", whole.substr(0, 1000)}, {"a byte appended", whole + '\0'}};
  for (const auto& damage : damages) {
    fs::permissions(module_file, fs::perms::owner_all);
    std::ofstream(module_file, std::ios::binary | std::ios::trunc) << damage.bytes;
    std::vector<std::string> lines;
    const auto module = load_capturing(cache.path, lines);
    ASSERT_TRUE(module) << damage.name << ": " << lines.back();
    EXPECT_TRUE(module->compiled_now()) << damage.name;
    ASSERT_EQ(lines.size(), 1u) << damage.name;
    EXPECT_EQ(lines[0], "the model module " + module_file.string() + " was changed since it was compiled: rebuilding");
    EXPECT_EQ(end_value(*module), end_value(*reference)) << damage.name;
    EXPECT_EQ(file_bytes(module_file), whole) << damage.name;
  }
}

TEST(ModuleCache, AnotherModelsModuleUnderThisModelsNameIsNeverUsed) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  // Another model (another constant), compiled in the suite's cache, then
  // planted with its own digest under the tiny model's name.
  std::string other_text = tiny_model;
  other_text.replace(other_text.find("0.25"), 4, "0.75");
  ModelDefinition other;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(other_text, "other.toml", other, error)) << error.message();
  std::string problem;
  const auto other_module = ModelModule::load(other, problem, MODULE_CACHE_DIR);
  ASSERT_TRUE(other_module) << problem;
  ASSERT_NE(end_value(*other_module), end_value(*reference));
  const std::string key = reference->file().stem().string(), other_key = other_module->file().stem().string();
  Scratch cache("cache_other_model");
  fs::copy_file(other_module->file(), cache.path / (key + ".so"));
  fs::copy_file(other_module->file().parent_path() / (other_key + ".sha256"), cache.path / (key + ".sha256"));
  std::vector<std::string> lines;
  const auto module = load_capturing(cache.path, lines);
  // Refused in one line: the other model's results are never given as this one's.
  EXPECT_FALSE(module);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(key + ".so is not this model's: remove it to have it rebuilt"), std::string::npos)
      << lines[0];
}

TEST(ModuleCache, AnotherCompilerIdentityOrFlagIsAnotherModule) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  ModuleCompiler renamed = configured_module_compiler();
  renamed.identity += " (another build)";
  ModuleCompiler flagged = configured_module_compiler();
  flagged.flags.push_back("-DESTIMATOR_ANOTHER_FLAG=1");
  for (const ModuleCompiler& compiler : {renamed, flagged}) {
    std::string problem;
    const auto module = ModelModule::load(tiny(), problem, MODULE_CACHE_DIR, compiler);
    ASSERT_TRUE(module) << problem;
    EXPECT_NE(module->file(), reference->file()) << "a module of another compiler must not be reused";
    EXPECT_EQ(end_value(*module), end_value(*reference));
  }
}

// Each variable that would let the user's environment choose the compiler's
// headers, tools or output files points at a planted directory whose every
// file fails loudly or leaves a mark: the module has the same bits.
TEST(ModuleCache, TheUsersEnvironmentNeitherReachesTheCompilerNorChangesTheModule) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  Scratch scratch("cache_environment");
  const fs::path planted = scratch.path / "planted", marker = scratch.path / "planted_code_ran";
  fs::create_directories(planted / "ceres");
  std::ofstream(planted / "ceres" / "jet.h") << "#error planted header\n";
  const std::string tool = "#!/bin/sh\necho planted > " + marker.string() + "\nexit 1\n";
  for (const char* name : {"as", "ld", "cc1plus", "collect2", "c++", "g++"}) {
    std::ofstream(planted / name) << tool;
    ::chmod((planted / name).c_str(), 0755);
  }
  const std::vector<std::pair<const char*, std::string>> variables = {
      {"CPATH", planted.string()},
      {"CPLUS_INCLUDE_PATH", planted.string()},
      {"COMPILER_PATH", planted.string()},
      {"GCC_EXEC_PREFIX", planted.string() + "/"},
      {"DEPENDENCIES_OUTPUT", (planted / "dependencies").string()},
      {"SUNPRO_DEPENDENCIES", (planted / "sunpro").string()},
      {"PATH", planted.string()},
  };
  std::vector<std::pair<std::string, std::string>> saved;
  for (const auto& [name, value] : variables) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? old : "");
    ::setenv(name, value.c_str(), 1);
  }
  std::vector<std::string> lines;
  const auto module = load_capturing(scratch.path / "models", lines);
  for (const auto& [name, value] : saved) value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
  ASSERT_TRUE(module) << lines.back();
  EXPECT_TRUE(lines.empty()) << lines[0];
  EXPECT_TRUE(module->compiled_now());
  EXPECT_EQ(module->file().filename(), reference->file().filename());
  EXPECT_EQ(file_bytes(module->file()), file_bytes(reference->file()));
  EXPECT_EQ(end_value(*module), end_value(*reference));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(planted / "dependencies"));
  EXPECT_FALSE(fs::exists(planted / "sunpro"));
}

// Another process holds the model's lock for six seconds and then puts the
// module in place, as a compile would.
TEST(ModuleCache, AWaiterSaysEveryFewSecondsThatItWaitsForTheCompile) {
  const auto reference = suite_module();
  ASSERT_TRUE(reference);
  const std::string key = reference->file().stem().string();
  Scratch cache("cache_waiting");
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t compiler = ::fork();
  ASSERT_GE(compiler, 0);
  if (compiler == 0) {
    const int lock = ::open((cache.path / (key + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || ::write(locked[1], "L", 1) != 1) ::_exit(1);
    std::this_thread::sleep_for(std::chrono::seconds(6));
    std::error_code failure;
    fs::copy_file(reference->file().parent_path() / (key + ".sha256"), cache.path / (key + ".sha256"), failure);
    fs::copy_file(reference->file(), cache.path / (key + ".so"), failure);
    ::_exit(failure ? 1 : 0);
  }
  char taken = 0;
  ::close(locked[1]);
  ASSERT_EQ(::read(locked[0], &taken, 1), 1);  // the lock is taken
  ::close(locked[0]);
  std::vector<std::string> lines;
  const auto module = load_capturing(cache.path, lines);
  int status = 0;
  ASSERT_EQ(::waitpid(compiler, &status, 0), compiler);
  ASSERT_TRUE(module) << lines.back();
  EXPECT_FALSE(module->compiled_now());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "waiting for another process compiling this model (5 s)");
}

bool process_gone(pid_t pid) {
  for (int tries = 0; tries < 50; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, name, state;
    if (!(stat >> field >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The compiler here is a script that starts a long child of its own and
// says who they are; the process loading the model is killed meanwhile.
TEST(ModuleCache, AKillInTheMiddleOfCompilingLeavesNoProcessAndTheNextUseNoTemporary) {
  Scratch scratch("cache_killed");
  const fs::path cache = scratch.path / "models", fast = scratch.path / "fail_fast";
  const fs::path compiler_pid = scratch.path / "compiler.pid", child_pid = scratch.path / "child.pid";
  ModuleCompiler slow = configured_module_compiler();
  slow.program = (scratch.path / "slow-c++").string();
  std::ofstream(slow.program) << "#!/bin/sh\n[ -e " << fast.string() << " ] && exit 1\n"
                              << "echo $$ > " << compiler_pid.string() << "\n/bin/sleep 60 &\n"
                              << "echo $! > " << child_pid.string() << ".new && /bin/mv " << child_pid.string()
                              << ".new " << child_pid.string() << "\nwait\n";
  ::chmod(slow.program.c_str(), 0700);
  const pid_t loader = ::fork();
  ASSERT_GE(loader, 0);
  if (loader == 0) {
    std::string problem;
    ModelModule::load(tiny(), problem, cache, slow);
    ::_exit(0);
  }
  for (int tries = 0; tries < 100 && !fs::exists(child_pid); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(child_pid));
  ASSERT_EQ(::kill(loader, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(loader, &status, 0), loader);
  pid_t started[2] = {0, 0};
  std::ifstream(compiler_pid) >> started[0];
  std::ifstream(child_pid) >> started[1];
  for (const pid_t pid : started) {
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(process_gone(pid)) << "process " << pid << " outlived the killed compile";
  }
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(cache)) temporaries += entry.path().extension() == ".build";
  EXPECT_EQ(temporaries, 1);
  // The next use of the model (its compile failing at once) removes it.
  std::ofstream(fast) << 1;
  std::vector<std::string> lines;
  EXPECT_FALSE(load_capturing(cache, lines, slow));
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
  }
}

}  // namespace
}  // namespace estimator

namespace estimator {
namespace {

// Each limit stops the compile with one line saying which: a compiler that
// computes forever, one that hangs, and the real one given too little memory.
TEST(CompilerProcess, EachLimitStopsTheCompileWithOneLineSayingWhich) {
  Scratch scratch("compiler_limits");
  const OwnedDescriptor work(::open(scratch.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(work.get(), 0);
  const fs::path spinning = scratch.path / "spinning", hanging = scratch.path / "hanging";
  std::ofstream(spinning) << "#!/bin/sh\nwhile :; do :; done\n";
  std::ofstream(hanging) << "#!/bin/sh\n/bin/sleep 30\n";
  ::chmod(spinning.c_str(), 0700);
  ::chmod(hanging.c_str(), 0700);
  std::ofstream(scratch.path / "module.cpp") << "#include <vector>\nint f() { return std::vector<int>(3).size(); }\n";
  const ModuleCompiler real = configured_module_compiler();
  std::vector<std::string> compile = real.flags;
  for (const char* item : {"-x", "c++", "module.cpp", "-o", "module.so"}) compile.emplace_back(item);
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    CompileLimits limits;
    const char* expected;
  } cases[] = {
      {spinning.string(), {}, {1, 30, 1LL << 30}, "used more than 1 s of processor time: the model is too large"},
      {hanging.string(), {}, {30, 1, 1LL << 30}, "took longer than 1 s: the model is too large"},
      {real.program, compile, {30, 60, 64LL << 20}, "needed more than 64 MiB of memory: the model is too large"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    std::string problem;
    EXPECT_FALSE(run_compiler_process(c.program, c.arguments, real.environment, work.get(), c.limits, problem));
    EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.program;
  }
}

}  // namespace
}  // namespace estimator
