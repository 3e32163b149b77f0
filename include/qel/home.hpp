#pragma once
// Where the library keeps everything, under one home directory:
//
//   <home>/settings.json                   the sync settings (member "sync")
//   <home>/locks/                          lock files
//   <home>/psyches/tracked/seed            the bare store
//   <home>/psyches/tracked/agents/<id>     an agent's worktree, branch a-<id>
//
// The home is $QEL_HOME when set, else the platform's default.  None of the
// path functions checks an id: check it with is_valid_id first.

#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

// home_dir gives $QEL_HOME when it is set, valid Unicode and not empty, else
// default_home_dir(); the directory is created (with parents) when missing.
// Resolved afresh at every call, but a relative path is made absolute against
// the current directory of the first call that meets it, and stays so.  A
// QEL_HOME that is not valid Unicode gives the default, with a warning.
// Throws FatalError when it cannot be created.
//   auto settings = qel::home_dir() / "settings.json";
[[nodiscard]] std::filesystem::path home_dir();

// default_home_dir gives the platform's default location without creating
// it.  Throws FatalError when the variables it needs are missing.
[[nodiscard]] std::filesystem::path default_home_dir();

// tracked_dir is <home>/psyches/tracked, created when missing (FatalError
// when that fails).
[[nodiscard]] std::filesystem::path tracked_dir();

// seed_dir is <tracked>/seed, the bare store, its directories created when
// missing (FatalError when that fails).
[[nodiscard]] std::filesystem::path seed_dir();

// The same paths found without creating anything, for a caller that only
// looks (a status, a listing) and must leave a home it does not find as it
// was.  resolved_home_dir throws FatalError, as default_home_dir does, when
// no variable names a home; the other two are joins.
//   auto store = qel::seed_dir_in(qel::tracked_dir_in(qel::resolved_home_dir()));
[[nodiscard]] std::filesystem::path resolved_home_dir();
[[nodiscard]] std::filesystem::path tracked_dir_in(const std::filesystem::path& home);
[[nodiscard]] std::filesystem::path seed_dir_in(const std::filesystem::path& tracked);

// agent_worktree_dir("quill") is <tracked>/agents/quill.
[[nodiscard]] std::filesystem::path agent_worktree_dir(std::string_view id);

// agent_info_path("quill") is the agent's record, <worktree>/info.json.
[[nodiscard]] std::filesystem::path agent_info_path(std::string_view id);

// sync_settings_path is <home>/settings.json.
[[nodiscard]] std::filesystem::path sync_settings_path();

// agent_branch("quill") == "a-quill"
[[nodiscard]] std::string agent_branch(std::string_view id);

// git_path_text shows a path in messages: forward slashes, no Windows
// verbatim prefix.  \\?\C:\h\x -> C:/h/x
[[nodiscard]] std::string git_path_text(const std::filesystem::path& path);

}  // namespace qel
