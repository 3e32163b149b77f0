/*
 * Works out the home and the paths below it from the environment and fixed names, without creating
 * anything.
 */
#include "common/owlery/home_lookup.hpp"

#include "common/owlery/home.hpp"
#include "common/platform/env.hpp"
#include "common/platform/files.hpp"

namespace qel {

std::optional<std::filesystem::path> explicit_home_dir() {
  if (auto explicit_home = platform::env_text("QEL_HOME"); explicit_home && !explicit_home->empty()) {
    return platform::path_from_text(*explicit_home);
  }
  return std::nullopt;
}

std::filesystem::path resolved_home_dir() {
  if (auto explicit_home = explicit_home_dir()) return std::move(*explicit_home);
  return default_home_dir();
}

std::filesystem::path tracked_dir_in(const std::filesystem::path& home) { return home / "psyches" / "tracked"; }

// Takes the tracked directory, not the home: /h/psyches/tracked gives /h/psyches/tracked/seed.
std::filesystem::path seed_dir_in(const std::filesystem::path& tracked) { return tracked / "seed"; }

}  // namespace qel
