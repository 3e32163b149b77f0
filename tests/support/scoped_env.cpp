#include "support/scoped_env.hpp"

#include <cstdio>
#include <system_error>

namespace qel::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<platform::NativeString> value)
    : name_(std::move(name)), previous_(platform::env_native(name_)) {
  const auto changed = value ? platform::env_set(name_, *value) : platform::env_remove(name_);
  if (!changed) throw std::system_error(changed.error(), "cannot set " + name_);
}

ScopedEnv::~ScopedEnv() {
  const auto restored = previous_ ? platform::env_set(name_, *previous_) : platform::env_remove(name_);
  // A destructor cannot report; a variable left changed would mislead every
  // later test of the process, so say so loudly.
  if (!restored) std::fprintf(stderr, "cannot restore %s: %s\n", name_.c_str(), restored.error().message().c_str());
}

}  // namespace qel::testing
