#pragma once
// Every directory and file the library keeps under the home directory:
//
//   <home>/settings.json                   sync settings (member "sync")
//   <home>/locks/*.lock                    lock files (settings, store, one per agent)
//   <home>/owlery/<id>/info.json           older per-agent record (read only)
//   <home>/psyches/tracked/seed            bare store
//   <home>/psyches/tracked/agents/<id>     agent worktree, branch a-<id>
//
// None of these validates an id: callers check it with is_valid_id first.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "qel/home.hpp"

namespace qel::detail {

// owlery_dir (like tracked_dir) creates its directory when it is missing and
// throws FatalError when that fails.
[[nodiscard]] std::filesystem::path owlery_dir();
// seed_dir is public: see qel/home.hpp.
[[nodiscard]] std::filesystem::path legacy_agent_dir(std::string_view id);

[[nodiscard]] std::filesystem::path legacy_info_path(std::string_view id);

// Lock files, in <home>/locks (created when missing): the settings file's
// read-modify-write, the store's creation, and one per agent for a commit
// with its sync.  See platform::FileLock.
[[nodiscard]] std::filesystem::path settings_lock_path();
[[nodiscard]] std::filesystem::path store_lock_path();
// Held while the store is repacked, so that one repack runs at a time.
[[nodiscard]] std::filesystem::path upkeep_lock_path();
[[nodiscard]] std::filesystem::path agent_lock_path(std::string_view id);

// write_atomic writes `bytes` to "<name>.tmp" beside `target`, then renames
// it over `target` (see platform::replace_file: a link is followed, the old
// file's permissions are kept).  The directory must exist.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& target,
                                                                std::string_view bytes);

}  // namespace qel::detail
