/*
 * Turns a model definition into a loaded shared object whose functions the class calls through
 * pointers. Loading generates source, finds or builds the module in the cache, opens it, resolves
 * its symbols and then compares its interface version and identity with what this program expects.
 * Each failure returns null with the reason in `problem`. The pointers lead into the loaded
 * object, so they are good only while the ModelModule lives.
 */
#include "usermodel/model_module.h"

#include <dlfcn.h>

#include "usermodel/code_generation.h"
#include "usermodel/loaded_modules.h"
#include "usermodel/sha256.h"

namespace estimator {

namespace {

// F is deduced from the pointer being filled, so the cast takes its type from there. dlsym knows
// nothing of signatures: a pointer type that differs from the module's function would go unnoticed
// here.
template <class F>
bool symbol(void* handle, const char* name, F& target) {
  target = reinterpret_cast<F>(::dlsym(handle, name));
  return target != nullptr;
}

}  // namespace

std::unique_ptr<ModelModule> ModelModule::load(const ModelDefinition& model, std::string& problem,
                                               const std::filesystem::path& cache, const ModuleCompiler& compiler,
                                               ModuleForm form) {
  // 1. Generate from the trees, then find or build the shared object.
  const std::string identity = sha256_hex(model.canonical_text);
  const std::string source = generate_module_source(model, identity, form);
  CachedModule cached;
  if (!find_or_build_module(source, compiler, compile_limits_for_weight(module_compile_weight(model)),
                            cache.empty() ? default_module_cache() : cache, cached, problem)) {
    return nullptr;
  }
  // 2. Load it, with its own symbols kept to itself, through the very
  //    descriptor whose bytes were checked.
  std::unique_ptr<ModelModule> module(new ModelModule);
  // From here the unique_ptr owns the half-built module, so an early return runs the destructor,
  // which unloads the handle if there is one.
  module->file_ = cached.path;
  module->compiled_now_ = cached.compiled;
  std::string why;
  // release() gives the descriptor up, so `cached` no longer closes it.
  module->handle_ = load_module_file(cached.file.release(), why);
  if (module->handle_ == nullptr) {
    problem = "cannot load the model module " + cached.path.string() + ": " + why;
    return nullptr;
  }
  // 3. Check that it is this model's module, of this program's interface.
  int (*abi)() = nullptr;
  const char* (*module_identity)() = nullptr;
  void (*sizes)(int*) = nullptr;
  const bool found = symbol(module->handle_, "estimator_model_abi_version", abi) &&
                     symbol(module->handle_, "estimator_model_identity", module_identity) &&
                     symbol(module->handle_, "estimator_model_sizes", sizes) &&
                     symbol(module->handle_, "estimator_model_slope", module->slope_) &&
                     symbol(module->handle_, "estimator_model_observe", module->observe_) &&
                     symbol(module->handle_, "estimator_model_observe_lanes", module->observe_lanes_) &&
                     symbol(module->handle_, "estimator_model_observe_jets", module->observe_jets_) &&
                     symbol(module->handle_, "estimator_model_integrate", module->integrate_) &&
                     symbol(module->handle_, "estimator_model_integrate_lanes", module->integrate_lanes_) &&
                     symbol(module->handle_, "estimator_model_integrate_wide_lanes", module->integrate_wide_lanes_) &&
                     symbol(module->handle_, "estimator_model_integrate_lanes_at", module->integrate_lanes_at_) &&
                     symbol(module->handle_, "estimator_model_integrate_wide_lanes_at", module->integrate_wide_lanes_at_) &&
                     symbol(module->handle_, "estimator_model_integrate_jets", module->integrate_jets_);
  // `found` must be tested first: after a missing symbol the chain above stops, and abi or
  // module_identity may still be null.
  if (!found || abi() != model_module_abi_version || identity != module_identity()) {
    problem = "the model module " + cached.path.string() + " is not this model's: remove it to have it rebuilt";
    return nullptr;
  }
  // Fills four ints in the order the accessors read them: states, parameters, components,
  // observables.
  sizes(module->sizes_);
  return module;
}

ModelModule::~ModelModule() {
  // The handle is null when loading failed before or at the open.
  if (handle_ != nullptr) unload_module_file(handle_);
}

}  // namespace estimator
