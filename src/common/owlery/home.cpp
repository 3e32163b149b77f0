#include "common/owlery/home.hpp"

#include "common/owlery/fatal_error.hpp"
#include "common/owlery/fs.hpp"
#include "common/owlery/platform.hpp"

namespace qel {

std::filesystem::path default_home_dir() { return platform::default_home_dir(); }

std::filesystem::path home_dir() {
  if (auto explicit_home = platform::env_text("QEL_HOME"); explicit_home && !explicit_home->empty()) {
    return detail::ensure_directory(platform::path_from_text(*explicit_home), "Failed to create QEL_HOME directory");
  }
  return detail::ensure_directory(default_home_dir(), "Failed to create qel home directory");
}

}  // namespace qel
