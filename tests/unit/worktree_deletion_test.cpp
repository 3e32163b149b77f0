// Deleting a worktree's directory against a snapshot: what came after the
// snapshot stops the deletion before it is touched, and the .git goes back.
#include "common/tracked/worktree_deletion.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "common/platform/files.hpp"
#include "support/temp_dir.hpp"

namespace qel {

using detail::Deleted;
using detail::delete_worktree_directory;
using detail::snapshot_worktree;

namespace {

namespace fs = std::filesystem;

// Reads the bytes as they are. A file that can't be opened gives an empty string, so comparing
// with non-empty text also shows that the file is still there.
std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WorktreeDeletion : public ::testing::Test {
 protected:
  // A worktree of two files, one in a directory, made afresh.
  void fresh() {
    // Clears what the previous case left, which may be a whole worktree, and does nothing when
    // there is none.
    fs::remove_all(worktree_);
    fs::create_directories(worktree_ / "deep");
    // Only the text of this file matters here; no git runs. Each temporary stream closes at the
    // end of its statement, so the content is written before a snapshot is taken.
    std::ofstream(worktree_ / ".git", std::ios::binary) << "gitdir: /store/worktrees/quill\n";
    std::ofstream(worktree_ / "notes.md", std::ios::binary) << "notes\n";
    std::ofstream(worktree_ / "deep" / "kept.md", std::ios::binary) << "kept\n";
  }
  // Declared before worktree_, whose initializer uses its path.
  qel::testing::TempDir temp_{"qel-deletion"};
  fs::path worktree_ = temp_.path() / "quill";
};

TEST_F(WorktreeDeletion, WhatCameAfterTheSnapshotStopsItAndIsKept) {
  struct Case {
    std::string_view name;
    std::string_view file;  // what the change leaves, relative to the worktree
    std::string_view content;
  };
  // "NOTES" has as many bytes as "notes", so the last case can't be noticed by size alone.
  constexpr Case cases[] = {
      {"file added", "late.md", "late\n"},
      {"file added in a directory", "deep/late.md", "late\n"},
      {"file grown", "deep/kept.md", "kept and more\n"},
      {"file rewritten, same size", "notes.md", "NOTES\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto snapshot = snapshot_worktree(worktree_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    const fs::path changed = worktree_ / platform::path_from_text(c.file);
    // Has to come after the snapshot: a change made before it would be part of what was seen, and
    // the deletion would go ahead.
    std::ofstream(changed, std::ios::binary | std::ios::trunc) << c.content;
    const auto deleted = delete_worktree_directory(worktree_, &*snapshot);
    // A stopped deletion is a result and not an error, so the value is there to compare.
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, Deleted::Changed);
    EXPECT_EQ(content_of(changed), c.content);
    EXPECT_EQ(content_of(worktree_ / ".git"), "gitdir: /store/worktrees/quill\n");
  }
}

TEST_F(WorktreeDeletion, AsSeenOrForcedEverythingGoes) {
  for (const bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "forced" : "as seen");
    fresh();
    const auto snapshot = snapshot_worktree(worktree_);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Only the forced round adds a file after the snapshot. The null pointer passed below means
    // there is nothing to compare with, so this file goes along with the rest.
    if (forced) std::ofstream(worktree_ / "late.md") << "late\n";
    const auto deleted = delete_worktree_directory(worktree_, forced ? nullptr : &*snapshot);
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, Deleted::Done);
    EXPECT_FALSE(fs::exists(worktree_));
  }
}

}  // namespace
}  // namespace qel
