#pragma once
// An environment variable changed for as long as a ScopedEnv lives.

#include <optional>
#include <string>

#include "common/platform/env.hpp"

namespace qel::testing {

// ScopedEnv sets (or, with nullopt, removes) an environment variable and
// restores its previous value, or removes it again, on destruction.  Throws
// std::system_error when the variable cannot be changed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<platform::NativeString> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<platform::NativeString> previous_;
};

}  // namespace qel::testing
