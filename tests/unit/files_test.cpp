// The file primitives that never follow a link: append, tail read and the
// replacement of a directory entry.
#include "common/platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Tries the calls on real files in a fresh temporary directory and compares the exact bytes left
// behind or returned. content_of reads a file back and turns a failed read into "<unreadable>", so
// a comparison fails with visible text. The link test depends on make_link and is skipped where
// that reports an error; the others need no links.
std::string content_of(const fs::path& path) { return platform::read_file(path).value_or("<unreadable>"); }

// A link to `target` at `link`, or the reason none can be made here.
std::error_code make_link(const fs::path& target, const fs::path& link) {
  // The overload with an error code does not throw when the system refuses links, so the caller
  // can skip instead.
  std::error_code error;
  fs::create_symlink(target, link, error);
  return error;
}

TEST(FilesNoFollow, LinkIsNeverWrittenThroughNorRead) {
  const testing::TempDir dir;
  const fs::path outside = dir.path() / "outside.txt";
  const fs::path link = dir.path() / "journal.jsonl";
  ASSERT_TRUE(platform::write_file(outside, "outside\n"));
  if (const auto error = make_link(outside, link)) GTEST_SKIP() << "no symbolic links here: " << error.message();

  const auto appended = platform::append_no_follow(link, "appended\n");
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), std::errc::too_many_symbolic_link_levels) << appended.error().message();
  const auto read = platform::read_tail_no_follow(link, 1024);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::too_many_symbolic_link_levels) << read.error().message();
  // A refused append must leave the target as it was, not fail after writing.
  EXPECT_EQ(content_of(outside), "outside\n");

  // The entry itself is replaced: the link goes, the file it led to stays.
  ASSERT_TRUE(platform::replace_entry_no_follow(link, "journal.jsonl.tmp", "own\n"));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(content_of(link), "own\n");
  EXPECT_EQ(content_of(outside), "outside\n");
  // The temporary name is given without a directory and belongs beside the entry; none may remain
  // after the replacement.
  EXPECT_FALSE(fs::exists(dir.path() / "journal.jsonl.tmp"));
}

TEST(FilesNoFollow, AppendCreatesThenAddsAtTheEnd) {
  const testing::TempDir dir;
  const fs::path file = dir.path() / "log.jsonl";
  ASSERT_TRUE(platform::append_no_follow(file, "one\n"));
  ASSERT_TRUE(platform::append_no_follow(file, "two\n"));
  EXPECT_EQ(content_of(file), "one\ntwo\n");
  // A directory is no file to append to.
  EXPECT_FALSE(platform::append_no_follow(dir.path(), "x"));
}

TEST(FilesNoFollow, TailReadsAtMostItsLimitFromTheEnd) {
  const testing::TempDir dir;
  const fs::path file = dir.path() / "big.jsonl";
  constexpr std::uintmax_t kLarge = std::uintmax_t{256} << 20;  // sparse: costs no disk
  {
    std::ofstream(file, std::ios::binary) << "";
  }
  fs::resize_file(file, kLarge);
  {
    // Append mode keeps the 256 MiB of zeros; a plain open for writing would empty the file first.
    std::ofstream(file, std::ios::binary | std::ios::app) << "last\n";
  }
  struct Case {
    const char* name;
    std::size_t most;
    // Whether the bytes returned are the entire file, so a caller can tell a cut tail from a
    // complete read.
    bool whole;
    std::size_t size;
  };
  constexpr Case kCases[] = {
      {"a small tail", 5, false, 5},
      {"a larger tail", 4096, false, 4096},
      {"no tail at all", 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto tail = platform::read_tail_no_follow(file, c.most);
    ASSERT_TRUE(tail) << tail.error().message();
    EXPECT_EQ(tail->whole, c.whole);
    ASSERT_EQ(tail->bytes.size(), c.size);
    const std::string_view end = "last\n";
    // For a limit of 4096 this is 5, so 4091 zero bytes and then "last\n" are expected; for 0 both
    // parts are empty.
    const std::size_t from_end = std::min(c.size, end.size());
    EXPECT_EQ(tail->bytes, std::string(c.size - from_end, '\0') + std::string(end.substr(end.size() - from_end)));
  }
  const fs::path small = dir.path() / "small.jsonl";
  ASSERT_TRUE(platform::write_file(small, "a\nb\n"));
  // The limit exceeds the 4 bytes in the file, so everything comes back and whole is true.
  const auto whole = platform::read_tail_no_follow(small, 4096);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->whole);
  EXPECT_EQ(whole->bytes, "a\nb\n");
  const auto missing = platform::read_tail_no_follow(dir.path() / "none.jsonl", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace qel
