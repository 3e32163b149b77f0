// Listing and removing directories through the platform floor: what a
// listing reports, what a removal takes and what it leaves, above all the
// target of a link inside the tree.  Runs on POSIX and under Wine.
#include "common/platform/directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "common/platform/files.hpp"
#include "support/temp_dir.hpp"
#include "support/windows_api.hpp"

#ifdef _WIN32
#include <winioctl.h>
#endif

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction: an empty directory given a mount point reparse point.
bool make_junction(const fs::path& target, const fs::path& link) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE handle = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.native();
  const std::wstring& print = target.native();
  struct {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    WCHAR names[2048];
  } data{};
  const auto bytes = [](const std::wstring& text) { return static_cast<WORD>(text.size() * sizeof(WCHAR)); };
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = bytes(substitute);
  data.print_offset = static_cast<WORD>(bytes(substitute) + sizeof(WCHAR));
  data.print_length = bytes(print);
  std::ranges::copy(substitute, data.names);
  std::ranges::copy(print, data.names + substitute.size() + 1);
  data.data_length = static_cast<WORD>(4 * sizeof(WORD) + data.print_offset + data.print_length + sizeof(WCHAR));
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &data,
                                      static_cast<DWORD>(8 + data.data_length), nullptr, 0, &returned, nullptr) != 0;
  ::CloseHandle(handle);
  return made;
}
#endif

// A link to a directory, as the platform makes one: a symbolic link on
// POSIX; on Windows one of those (which needs a privilege or developer
// mode) or else a junction.  Either may fail there (Wine's symbolic links
// are a stub), which make_directory_link reports.
bool make_directory_link(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged) &&
      is_reparse_point(link)) {
    return true;
  }
  ::RemoveDirectoryW(link.c_str());
  if (make_junction(target, link) && is_reparse_point(link)) return true;
  ::RemoveDirectoryW(link.c_str());
  return false;
#else
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
  return !error;
#endif
}

// A tree written from a list of names: "a/" a directory, "a/b.txt" a file
// holding its own name, "link@" a link to the directory "outside", which
// lies beside the tree and holds "kept.txt".
class Tree {
 public:
  explicit Tree(const std::vector<std::string>& layout) {
    fs::create_directories(outside());
    EXPECT_TRUE(write_file(outside() / "kept.txt", "kept\n"));
    fs::create_directories(root());
    for (const std::string& name : layout) {
      if (name.ends_with('/')) {
        fs::create_directories(root() / name);
      } else if (name.ends_with('@')) {
        links_ = make_directory_link(outside(), root() / name.substr(0, name.size() - 1)) && links_;
      } else {
        fs::create_directories((root() / name).parent_path());
        EXPECT_TRUE(write_file(root() / name, name));
      }
    }
  }
  [[nodiscard]] fs::path root() const { return base_.path() / "tree"; }
  [[nodiscard]] fs::path outside() const { return base_.path() / "outside"; }
  // Every link of the layout was made.
  [[nodiscard]] bool links() const { return links_; }
  [[nodiscard]] bool outside_intact() const {
    return read_file(outside() / "kept.txt").value_or("<unread>") == "kept\n";
  }

 private:
  testing::TempDir base_{"qel-dir"};
  bool links_ = true;
};

// Windows makes symbolic links only with a privilege or in developer mode:
// there a row that needs one is left out; everywhere else it must work.
void no_links() {
#ifdef _WIN32
  std::cerr << "this system makes no symbolic links: a row left out\n";
#else
  ADD_FAILURE() << "no symbolic link could be made";
#endif
}

// Every link the layout asks for was made; otherwise the row is left out.
bool links_made(const Tree& tree, const std::vector<std::string>& layout) {
  const bool wanted = std::ranges::any_of(layout, [](const std::string& name) { return name.ends_with('@'); });
  if (!wanted || tree.links()) return true;
  no_links();
  return false;
}

std::vector<std::pair<std::string, EntryKind>> named(const std::vector<DirectoryEntry>& entries, const fs::path& dir) {
  std::vector<std::pair<std::string, EntryKind>> names;
  for (const DirectoryEntry& entry : entries) {
    // Each entry is the directory as it was given, joined with the name.
    EXPECT_EQ(entry.path.parent_path(), dir);
    names.emplace_back(path_text(entry.path.filename()), entry.kind);
  }
  std::ranges::sort(names);
  return names;
}

struct ListCase {
  const char* name;
  std::vector<std::string> layout;
  std::string at;  // inside the tree; "" for the tree itself
  bool fails;
  std::vector<std::pair<std::string, EntryKind>> expected;  // by name
};

TEST(Directory, ListTable) {
  const std::vector<ListCase> cases = {
      {"files and a directory, one level only",
       {"a.txt", "b.txt", "sub/", "sub/c.txt", "sub/deeper/"},
       "",
       false,
       {{"a.txt", EntryKind::regular}, {"b.txt", EntryKind::regular}, {"sub", EntryKind::directory}}},
      {"a nested directory", {"sub/deeper/", "sub/d.txt"}, "sub", false,
       {{"d.txt", EntryKind::regular}, {"deeper", EntryKind::directory}}},
      {"an empty directory", {"empty/"}, "empty", false, {}},
      {"a link is a link, not a directory", {"a.txt", "link@"}, "", false,
       {{"a.txt", EntryKind::regular}, {"link", EntryKind::link}}},
      {"a missing path", {"a.txt"}, "missing", true, {}},
      {"a file in place of the directory", {"a.txt"}, "a.txt", true, {}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.layout);
    if (!links_made(tree, c.layout)) continue;
    const fs::path dir = c.at.empty() ? tree.root() : tree.root() / c.at;
    const auto listed = list_directory(dir);
    if (c.fails) {
      EXPECT_FALSE(listed) << "listed " << (listed ? listed->size() : 0) << " entries";
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(named(*listed, dir), c.expected);
  }
}

struct RemoveCase {
  const char* name;
  std::vector<std::string> layout;
  std::string at;
  std::uintmax_t removed;
  std::vector<std::string> left;  // what must still be in the tree
};

TEST(Directory, RemoveTreeTable) {
  const std::vector<RemoveCase> cases = {
      {"a file", {"a.txt", "b.txt"}, "a.txt", 1, {"b.txt"}},
      {"an empty directory", {"empty/", "b.txt"}, "empty", 1, {"b.txt"}},
      {"nested directories",
       {"top/a.txt", "top/sub/b.txt", "top/sub/deep/c.txt", "top/sub/empty/", "next.txt"},
       "top",
       7,
       {"next.txt"}},
      {"a directory holding a link to one outside", {"top/a.txt", "top/link@"}, "top", 3, {}},
      {"the link itself", {"link@", "b.txt"}, "link", 1, {"b.txt"}},
      {"a missing path", {"a.txt"}, "missing", 0, {"a.txt"}},
      {"beneath a file", {"a.txt"}, "a.txt/sub", 0, {"a.txt"}},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree tree(c.layout);
    if (!links_made(tree, c.layout)) continue;
    const fs::path target = tree.root() / c.at;
    const auto removed = remove_tree(target);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, c.removed);
    std::error_code error;
    EXPECT_EQ(fs::symlink_status(target, error).type(), fs::file_type::not_found);
    for (const std::string& name : c.left) EXPECT_TRUE(exists_following_links(tree.root() / name)) << name;
    // A link is removed, never followed.
    EXPECT_TRUE(tree.outside_intact());
  }
}

TEST(Directory, FilesHelpersOnATree) {
  const Tree tree({"a.txt", "sub/bb.txt", "sub/deeper/ccc.txt", "empty/", "link@"});
  if (!tree.links()) {
    no_links();
    return;
  }
  // Links are not followed: outside's kept.txt does not count.
  EXPECT_EQ(bytes_under(tree.root()), std::string("a.txt").size() + std::string("sub/bb.txt").size() +
                                          std::string("sub/deeper/ccc.txt").size());
  EXPECT_EQ(bytes_under(tree.root() / "sub" / "deeper"), std::string("sub/deeper/ccc.txt").size());
  EXPECT_TRUE(empty_or_missing(tree.root() / "empty"));
  EXPECT_TRUE(empty_or_missing(tree.root() / "missing"));
  EXPECT_FALSE(empty_or_missing(tree.root() / "sub"));
  EXPECT_FALSE(empty_or_missing(tree.root() / "a.txt"));
  // Through a link: what it leads to holds kept.txt.
  EXPECT_FALSE(empty_or_missing(tree.root() / "link"));
}

}  // namespace
}  // namespace qel::platform
