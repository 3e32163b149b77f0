#include "common/tracked/store.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/git/runner.hpp"

#include "common/owlery/layout.hpp"
#include "common/platform/files.hpp"
#include "common/git/identity.hpp"
#include "common/tracked/migration.hpp"

namespace qel {
namespace {

using namespace std::chrono_literals;
constexpr auto kCreateLimit = 2s;
constexpr auto kPruneLimit = 500ms;

std::expected<std::string, TrackedError> create_step(const std::vector<std::string>& args,
                                                     std::optional<std::string_view> input = std::nullopt) {
  auto out = run_git(args, input, kCreateLimit);
  if (!out) return std::unexpected(TrackedError::from(out.error()));
  return std::move(*out);
}

std::expected<void, TrackedError> create_store(const std::filesystem::path& store) {
  std::error_code error;
  std::filesystem::create_directories(store, error);
  if (error) return std::unexpected(TrackedError::io(error));

  const std::string dir = platform::path_text(store);
  const std::vector<std::vector<std::string>> setup = {
      {"init", "--bare", dir},
      {"-C", dir, "config", "gc.worktreePruneExpire", "never"},
      {"-C", dir, "config", "core.autocrlf", "false"},
      {"-C", dir, "config", "core.eol", "lf"},
  };
  for (const auto& args : setup) {
    if (auto done = create_step(args); !done) return std::unexpected(done.error());
  }
  const auto tree = create_step({"-C", dir, "hash-object", "-t", "tree", "--stdin"}, std::string_view{});
  if (!tree) return std::unexpected(tree.error());
  std::vector<std::string> commit_tree{"-C", dir};
  std::ranges::move(bootstrap_identity_args(), std::back_inserter(commit_tree));
  commit_tree.insert(commit_tree.end(), {"commit-tree", *tree, "-m", "init: tracked seed"});
  const auto seed = create_step(commit_tree);
  if (!seed) return std::unexpected(seed.error());
  if (auto done = create_step({"-C", dir, "update-ref", "refs/heads/main", *seed}); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = create_step({"-C", dir, "symbolic-ref", "HEAD", "refs/heads/main"}); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

void prune_worktrees(const std::filesystem::path& store) {
  (void)run_git({"-C", platform::path_text(store), "worktree", "prune"}, std::nullopt, kPruneLimit);
}

bool tracked_store_present() { return platform::exists_following_links(seed_dir() / "HEAD"); }

std::expected<std::filesystem::path, TrackedError> init_tracked_store() {
  std::filesystem::path store = seed_dir();
  const bool present = tracked_store_present();
  if (present) {
    prune_worktrees(store);
  } else if (auto created = create_store(store); !created) {
    return std::unexpected(created.error());
  }
  (void)migrate_legacy_layout(/*orphan_recovery=*/present);
  return store;
}

}  // namespace qel
