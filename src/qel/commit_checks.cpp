#include "qel_cli/commit_checks.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "common/platform/console.hpp"
#include "common/platform/files.hpp"
#include "common/platform/long_path.hpp"
#include "common/platform/text.hpp"
#include "qel/history.hpp"
#include "qel/stash.hpp"

namespace qel::cli {
namespace {

constexpr std::string_view kShortStampWarning = "WARNING: git unavailable / timed out";

bool present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(platform::long_path(path), error).type() !=
         std::filesystem::file_type::not_found;
}

// A git checkout has a .git (directory, or file for a worktree) in the
// directory or one above it.
bool in_git_checkout(std::filesystem::path dir) {
  while (true) {
    if (present(dir / ".git")) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return false;
    dir = dir.parent_path();
  }
}

// The newest of the agent's stash entries that holds `file`: a sync (the
// one after another commit of this agent, say) put it aside.
std::optional<std::size_t> stash_entry_holding(std::string_view id, std::string_view file) {
  const auto entries = list_stash_entries(id);
  if (!entries) return std::nullopt;
  const auto wanted = platform::path_from_text(file).lexically_normal();
  for (const StashEntry& entry : *entries) {
    for (const StashFile& stashed : entry.files) {
      if (platform::path_from_text(stashed.path).lexically_normal() == wanted) return entry.index;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> commit_refusal(std::string_view id, const std::vector<std::string>& files,
                                          std::string_view message) {
  if (text::trim(message).empty()) {
    return fmt::format("cannot commit for {}: the message is empty (say what changed with -m TEXT)", id);
  }
  const auto worktree = existing_agent_worktree(id);
  if (!worktree) {
    return fmt::format(
        "cannot commit for {}: no agent {} yet, so no {} to commit (make its worktree with: qel "
        "worktree {}, write the files there, then commit)",
        id, id, text::names_for_a_line(files), id);
  }
  // A missing name in an existing worktree is left to the library: it may
  // be a tracked file whose deletion is being committed.  When it is not,
  // the library fails and puts the index back, and commit_failure_text says
  // which name is missing.
  return std::nullopt;
}

std::string commit_failure_text(std::string_view id, const std::vector<std::string>& files, const TrackedError& error) {
  if (error.kind() == TrackedError::Kind::GitFailed && error.text().contains("nothing to commit")) {
    return fmt::format("nothing to commit ({} unchanged)", text::names_for_a_line(files));
  }
  if (error.kind() == TrackedError::Kind::GitFailed && error.text().contains("did not match any files")) {
    if (const auto worktree = existing_agent_worktree(id)) {
      std::vector<std::string> missing;
      for (const auto& file : files) {
        if (!present(*worktree / platform::path_from_text(file))) missing.push_back(file);
      }
      for (const auto& file : missing) {
        if (const auto index = stash_entry_holding(id, file)) {
          return fmt::format(
              "cannot commit for {}: {} is not in {}: a sync put it aside in stash entry {} of {} (bring it back "
              "with: qel stash restore {} {}, then commit again)",
              id, file, platform::path_text(*worktree), *index, id, id, *index);
        }
      }
      if (!missing.empty()) {
        return fmt::format(
            "cannot commit for {}: no {} in {} (write it there first; names are relative to the worktree)", id,
            text::names_for_a_line(missing), platform::path_text(*worktree));
      }
    }
  }
  return fmt::format("cannot commit for {}: {}", id, error.message());
}

StampNote::StampNote() {
  // The sink before this one (the quiet filter, or none: standard error)
  // still gets every line.
  auto forward = std::make_shared<DiagnosticSink>();
  previous_ = set_diagnostic_sink([forward](std::string_view line) {
    if (*forward) {
      (*forward)(line);
    } else {
      platform::write_stderr_line(line);
    }
    if (!line.starts_with(kShortStampWarning)) return;
    std::error_code error;
    const auto here = std::filesystem::current_path(error);
    if (error || in_git_checkout(here)) return;
    platform::write_stderr_line(fmt::format(
        "qel: note: {} is not in a git checkout, so the stamp names the machine and this directory only (commit "
        "from the project's checkout to stamp its branch and head)",
        platform::path_text(here)));
  });
  *forward = previous_;
}

// What it gives back is this note's own sink, done with.
StampNote::~StampNote() { (void)set_diagnostic_sink(std::move(previous_)); }

}  // namespace qel::cli
