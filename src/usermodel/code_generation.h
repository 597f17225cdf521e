#pragma once

#include <string>

#include "usermodel/model_definition.h"

namespace estimator {

// Revised whenever the generated code or the module's entry points change:
// part of the cache key, and checked when a module is loaded.
inline constexpr int model_module_abi_version = 2;

// The two forms of a module, with the same entry points and the same
// values bit for bit. The templated form compiles every operation for
// double, for eight SIMD lanes and for forward derivatives of every
// parameter: fast, but its compile time grows with the operations times the
// parameters and soon takes minutes and gigabytes. The plain form compiles
// double code alone with the partial derivatives as code, the lanes as
// scalar runs and the derivatives as tangents of the RK4 stages.
enum class ModuleForm { by_size, templated, plain };

// Models up to this compile weight (operations of the equations and
// observables times one plus the parameter count) take the templated form.
inline constexpr long long max_templated_module_weight = 3000;

// The operations of a model's equations and observables times one plus its
// parameter count.
long long module_compile_weight(const ModelDefinition& model);

// The form `form` names, or by_size's choice by the compile weight.
ModuleForm chosen_module_form(const ModelDefinition& model, ModuleForm form);

// The C++ source of a model's module, generated from the parsed trees alone:
// states, parameters and components appear as indices, numbers as exact hex
// floats, and no text of the model file is copied into it. `identity` (hex
// digits) is embedded for the loader to check. Never fails.
std::string generate_module_source(const ModelDefinition& model, const std::string& identity,
                                   ModuleForm form = ModuleForm::by_size);

}  // namespace estimator
