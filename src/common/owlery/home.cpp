#include "common/owlery/home.hpp"

#include "common/owlery/directories.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/env.hpp"
#include "qel/errors.hpp"

namespace qel {

using detail::anchored_default_home;
using detail::anchored_home;
using detail::explicit_home_dir;

std::filesystem::path default_home_dir() {
  auto dir = platform::default_home_dir();
  if (!dir) throw FatalError(dir.error().message, dir.error().detail);
  return std::move(*dir);
}

std::filesystem::path home_dir() {
  if (auto explicit_home = explicit_home_dir()) {
    return detail::ensure_directory(anchored_home(std::move(*explicit_home)), "Failed to create QEL_HOME directory");
  }
  return detail::ensure_directory(anchored_default_home(), "Failed to create qel home directory");
}

}  // namespace qel
