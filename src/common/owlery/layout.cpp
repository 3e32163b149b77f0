#include "common/owlery/layout.hpp"

#include <algorithm>

#include "common/owlery/directories.hpp"
#include "common/owlery/home.hpp"
#include "common/owlery/home_lookup.hpp"
#include "common/platform/files.hpp"
#include "common/platform/text.hpp"

namespace qel {

std::filesystem::path detail::owlery_dir() {
  return detail::ensure_directory(home_dir() / "owlery", "Failed to create owlery directory");
}

std::filesystem::path tracked_dir() {
  return detail::ensure_directory(tracked_dir_in(home_dir()), "Failed to create psyche directory");
}

// Creates the tracked directory but not seed itself, so a returned path may not exist yet.
std::filesystem::path seed_dir() { return seed_dir_in(tracked_dir()); }

std::filesystem::path agent_worktree_dir(std::string_view id) {
  return tracked_dir() / "agents" / platform::path_from_text(id);
}

std::filesystem::path detail::legacy_agent_dir(std::string_view id) {
  return owlery_dir() / platform::path_from_text(id);
}

std::filesystem::path sync_settings_path() { return home_dir() / "settings.json"; }

std::filesystem::path agent_info_path(std::string_view id) { return agent_worktree_dir(id) / "info.json"; }

std::filesystem::path detail::legacy_info_path(std::string_view id) { return legacy_agent_dir(id) / "info.json"; }

namespace {

std::filesystem::path locks_dir() {
  return detail::ensure_directory(home_dir() / "locks", "Failed to create locks directory");
}

}  // namespace

std::filesystem::path detail::settings_lock_path() { return locks_dir() / "settings.lock"; }

std::filesystem::path detail::store_lock_path() { return locks_dir() / "store.lock"; }

std::filesystem::path detail::upkeep_lock_path() { return locks_dir() / "upkeep.lock"; }

std::filesystem::path detail::agent_lock_path(std::string_view id) {
  return locks_dir() / platform::path_from_text("agent-" + std::string(id) + ".lock");
}

std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }

std::string git_path_text(const std::filesystem::path& path) {
  std::string shown = platform::path_text(path);
  // Separators change first because the prefix test below is written with forward slashes:
  // \\?\C:\a becomes //?/C:/a, then C:/a.
  std::ranges::replace(shown, '\\', '/');
  if (shown.starts_with("//?/")) shown.erase(0, 4);
  return shown;
}

std::expected<void, std::error_code> detail::write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  std::string name = "epoch";
  if (target.has_filename()) {
    // A name that is not Unicode falls back to the fixed name.
    if (auto shown = platform::unicode_path_text(target.filename())) name = std::move(*shown);
  }
  return platform::replace_file(target, name + ".tmp", bytes);
}

}  // namespace qel
