#include "common/owlery/home_lookup.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/owlery/home.hpp"
#include "common/platform/console.hpp"
#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "qel/errors.hpp"

namespace qel {

using detail::anchored_default_home;
using detail::anchored_home;
using detail::explicit_home_dir;

namespace {

// The relative homes met so far, each with the absolute path it was given
// the first time.
struct AnchoredHomes {
  std::mutex mutex;
  std::map<std::filesystem::path::string_type, std::filesystem::path> absolute;
  std::optional<platform::NativeString> warned_not_unicode;  // the last QEL_HOME warned about
};

AnchoredHomes& anchored_homes() {
  static AnchoredHomes homes;
  return homes;
}

// A QEL_HOME that is set but not Unicode cannot be used: the default home
// is, and the user is told so once for each such value.
void warn_when_not_unicode(const std::filesystem::path& used) {
  const auto native = platform::env_native("QEL_HOME");
  if (!native || native->empty() || platform::env_text("QEL_HOME")) return;
  AnchoredHomes& homes = anchored_homes();
  {
    const std::scoped_lock lock(homes.mutex);
    if (homes.warned_not_unicode == native) return;
    homes.warned_not_unicode = native;
  }
  platform::write_diagnostic_line(DiagnosticKind::Warning,
      fmt::format("WARNING: QEL_HOME is not valid UTF-8, so the default home {} is used (set QEL_HOME to a UTF-8 "
                  "path, or unset it)",
                  platform::path_text(used)));
}

}  // namespace

std::optional<std::filesystem::path> detail::explicit_home_dir() {
  if (auto explicit_home = platform::env_text("QEL_HOME"); explicit_home && !explicit_home->empty()) {
    return platform::path_from_text(*explicit_home);
  }
  return std::nullopt;
}

std::filesystem::path detail::anchored_home(std::filesystem::path home) {
  if (home.is_absolute()) return home;
  AnchoredHomes& homes = anchored_homes();
  const std::scoped_lock lock(homes.mutex);
  if (const auto found = homes.absolute.find(home.native()); found != homes.absolute.end()) return found->second;
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(home, error);
  if (error) {
    throw FatalError("Failed to resolve the relative home",
                     fmt::format("{}: {} (set QEL_HOME to an absolute path)", platform::path_text(home),
                                 error.message()));
  }
  homes.absolute.emplace(home.native(), absolute);
  return absolute;
}

std::filesystem::path detail::anchored_default_home() {
  std::filesystem::path fallback = anchored_home(default_home_dir());
  warn_when_not_unicode(fallback);
  return fallback;
}

std::filesystem::path resolved_home_dir() {
  if (auto explicit_home = explicit_home_dir()) return anchored_home(std::move(*explicit_home));
  return anchored_default_home();
}

std::filesystem::path tracked_dir_in(const std::filesystem::path& home) { return home / "psyches" / "tracked"; }

// Takes the tracked directory, not the home: /h/psyches/tracked gives /h/psyches/tracked/seed.
std::filesystem::path seed_dir_in(const std::filesystem::path& tracked) { return tracked / "seed"; }

}  // namespace qel
