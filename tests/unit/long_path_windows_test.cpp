// The platform floor's file calls on a path longer than MAX_PATH.  Wine
// takes plain long paths in these calls where Windows refuses them, so
// under Wine this shows that the long form reaches the files it names; the
// rules of the form itself are in long_path_test.cpp.
#ifdef _WIN32

#include "common/platform/long_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/owlery/directories.hpp"
#include "common/platform/directory.hpp"
#include "common/platform/file_lock.hpp"
#include "common/platform/files.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_api.hpp"

namespace qel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory more than 300 characters deep inside a temporary directory,
// removed deepest first: std::filesystem's recursive removal lists
// directories through the C runtime, which gives up on paths this long.
class DeepDir {
 public:
  DeepDir() {
    fs::path dir = base_.path();
    for (int i = 0; i < 8; ++i) {
      dir /= "level" + std::to_string(i) + std::string(36, 'x');
      made_.push_back(dir);
    }
  }
  DeepDir(const DeepDir&) = delete;
  DeepDir& operator=(const DeepDir&) = delete;
  ~DeepDir() {
    std::error_code ignored;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) fs::remove(long_path(*it), ignored);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(long_path(*it), ignored);
  }
  [[nodiscard]] const fs::path& path() const { return made_.back(); }
  // The shallowest of the deep directories.
  [[nodiscard]] const fs::path& top() const { return made_.front(); }
  fs::path file(const std::string& name) { return files_.emplace_back(path() / name); }

 private:
  testing::TempDir base_{"qel-long"};
  std::vector<fs::path> made_;
  std::vector<fs::path> files_;
};

TEST(LongPathWindows, DeepPathsGetTheLongFormAndShortOnesStayAsTheyAre) {
  DeepDir deep;
  ASSERT_GT(deep.path().native().size(), 300u);
  EXPECT_EQ(long_path(deep.path()).native().substr(0, 4), L"\\\\?\\");
  EXPECT_EQ(long_path(deep.path()).native().substr(4), deep.path().native());
  const fs::path shallow = deep.path().parent_path().parent_path().parent_path().parent_path();
  ASSERT_LT(shallow.native().size(), kLongFormFrom);
  EXPECT_EQ(long_path(shallow), shallow);
}

TEST(LongPathWindows, FileCallsWorkBeneathADeepDirectory) {
  DeepDir deep;
  // The directories as the home's set-up makes them; the path it gives
  // back is the one asked for, not its long form.
  EXPECT_EQ(qel::detail::ensure_directory(deep.path(), "cannot create the deep directory"), deep.path());
  ASSERT_TRUE(exists_following_links(deep.path()));

  const fs::path notes = deep.file("notes.md");
  ASSERT_TRUE(write_file(notes, "first\n"));
  EXPECT_EQ(read_file(notes).value_or("<unread>"), "first\n");
  EXPECT_EQ(bytes_under(notes), 6u);
  EXPECT_EQ(stored_name(deep.path() / "NOTES.md"), "notes.md");

  deep.file("notes.md.tmp");
  ASSERT_TRUE(replace_file(notes, "notes.md.tmp", "second\n"));
  EXPECT_EQ(read_file(notes).value_or("<unread>"), "second\n");

  const fs::path moved = deep.file("moved.md");
  ASSERT_TRUE(write_file(moved, "third\n"));
  ASSERT_TRUE(rename_replacing(moved, notes));
  EXPECT_EQ(read_file(notes).value_or("<unread>"), "third\n");
  EXPECT_FALSE(exists_following_links(moved));

  const fs::path lock_file = deep.file("agent-quill.lock");
  auto lock = FileLock::acquire(lock_file, 1s);
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_TRUE(exists_following_links(lock_file));
}

TEST(LongPathWindows, DeepDirectoriesAreListedAndRemoved) {
  DeepDir deep;
  ASSERT_EQ(qel::detail::ensure_directory(deep.path() / "inner", "cannot create the deep directory"),
            deep.path() / "inner");
  ASSERT_TRUE(write_file(deep.file("a.txt"), "a"));
  ASSERT_TRUE(write_file(deep.file("inner/bb.txt"), "bb"));
  // As git leaves its object files: read-only, which DeleteFileW refuses.
  ASSERT_TRUE(::SetFileAttributesW(long_path(deep.path() / "inner" / "bb.txt").c_str(), FILE_ATTRIBUTE_READONLY));

  // What the platform calls replace: the C runtime's listing builds its
  // search pattern in a MAX_PATH buffer.  Given the plain path it fails;
  // given the long form, mingw-w64's _wopendir goes on past the failed
  // _wfullpath and lists another directory (under Wine the current one).
  for (const fs::path& form : {deep.path(), long_path(deep.path())}) {
    std::error_code runtime_error;
    std::vector<fs::path> runtime_names;
    for (fs::directory_iterator it(form, runtime_error); !runtime_error && it != fs::directory_iterator();
         it.increment(runtime_error)) {
      runtime_names.push_back(it->path().filename());
    }
    std::ranges::sort(runtime_names);
    const std::vector<fs::path> held = {"a.txt", "inner"};
    EXPECT_NE(runtime_names, held) << "std::filesystem::directory_iterator listed " << path_text(form);
  }

  auto listed = list_directory(deep.path());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::pair<fs::path, EntryKind>> entries;
  for (const DirectoryEntry& entry : *listed) entries.emplace_back(entry.path, entry.kind);
  std::ranges::sort(entries);
  const std::vector<std::pair<fs::path, EntryKind>> expected = {{deep.path() / "a.txt", EntryKind::regular},
                                                                {deep.path() / "inner", EntryKind::directory}};
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(bytes_under(deep.top()), 3u);
  EXPECT_FALSE(empty_or_missing(deep.path()));
  EXPECT_TRUE(empty_or_missing(deep.path() / "missing"));

  // Eight levels, "inner" and the two files.
  const auto removed = remove_tree(deep.top());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, 11u);
  EXPECT_FALSE(exists_following_links(deep.top()));
  EXPECT_TRUE(exists_following_links(deep.top().parent_path()));
}

}  // namespace
}  // namespace qel::platform

#endif  // _WIN32
