/*
 * Builds the repositories, locked directories and syncing agent that tests act on, and undoes its
 * process-wide or file system changes in destructors. Files are written directly and then
 * committed, either with plain git or, for the syncing agent, through the library. The agent's
 * set-up depends on its order: private home, remote and settings, then worktree. Guards that lock
 * or enter a temporary directory must be destroyed before that directory is removed.
 */
#include "common/tracked_home.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/platform/env.hpp"
#include "common/platform/files.hpp"
#include "qel/commit.hpp"
#include "qel/worktree.hpp"

#include "support/windows_api.hpp"

namespace qel::testing {

std::string commit_file(const std::filesystem::path& repo, std::string_view name, std::string_view content,
                        std::string_view message) {
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // git add reads it.
  std::ofstream(repo / name) << content;
  (void)git_ok(repo, {"add", "--", std::string(name)});
  (void)git_ok(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m",
                      std::string(message)});
  return git_ok(repo, {"rev-parse", "HEAD"});
}

std::string repository_state(const std::filesystem::path& repo) {
  // An unreadable file becomes fixed text instead of a failure. The repository needs a real .git
  // directory: in a linked worktree .git is a file, and both reads would give "<unreadable>"
  // before and after alike.
  const auto read = [](const std::filesystem::path& file) {
    return platform::read_file(file).value_or("<unreadable>");
  };
  return "HEAD: " + read(repo / ".git" / "HEAD") + "refs:\n" +
         git_ok(repo, {"for-each-ref", "--format=%(refname) %(objectname)"}) + "\nconfig:\n" +
         read(repo / ".git" / "config") + "objects:\n" + git_ok(repo, {"count-objects", "-v"}) + "\nstatus:\n" +
         git_ok(repo, {"status", "--porcelain", "--untracked-files=all"});
}

#ifdef _WIN32
namespace {

// A handle that reads `path` (a file or a directory) and lets nobody delete
// or rename it while open.
void* hold_against_deletion(const std::filesystem::path& path) {
  // Leaving out FILE_SHARE_DELETE is what blocks deletion and renaming. FILE_FLAG_BACKUP_SEMANTICS
  // is required to open a directory at all.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

}  // namespace

ImmutableDirectory::ImmutableDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
  // The directory itself comes first, then its direct entries; the contents of subdirectories are
  // not held.
  std::vector<std::filesystem::path> paths{dir_};
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir_, error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    paths.push_back(it->path());
  }
  // An incomplete listing counts as not locked, even if every path that was found can be held.
  locked_ = !error;
  for (const auto& path : paths) {
    void* handle = hold_against_deletion(path);
    if (handle == nullptr) {
      // One failure clears the flag, but the loop goes on; handles already taken stay in held_ for
      // the destructor to close.
      locked_ = false;
    } else {
      held_.push_back(handle);
    }
  }
}

ImmutableDirectory::~ImmutableDirectory() {
  for (void* handle : held_) ::CloseHandle(handle);
}
#else
ImmutableDirectory::ImmutableDirectory(std::filesystem::path dir) : dir_(std::move(dir)) {
  // Success is chattr's exit status. It can fail for lack of privilege or file system support, so
  // its message is dropped and tests should ask locked() first.
  locked_ = std::system(("chattr +i " + shell_quote(dir_.string()) + " 2>/dev/null").c_str()) == 0;
}

ImmutableDirectory::~ImmutableDirectory() {
  // The flag must be cleared before the directory can be deleted, so this object has to be
  // destroyed before the TempDir that contains it.
  if (locked_) (void)std::system(("chattr -i " + shell_quote(dir_.string())).c_str());
}
#endif

void SyncingAgentTest::SetUp() {
  TrackedHomeTest::SetUp();
  // A skip in the base SetUp only returns from that function, so without this check the set-up
  // would go on without git.
  if (IsSkipped()) return;
  remote_ = scratch() / "remote.git";
  ASSERT_NO_FATAL_FAILURE(enable_sync_to_new_remote(remote_));
  const auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  worktree_ = *worktree;
}

void SyncingAgentTest::commit(std::string_view name, std::string_view content, std::string_view message) {
  std::ofstream(worktree_ / name) << content;
  const auto committed = commit_agent_payload("quill", {std::string(name)}, message);
  ASSERT_TRUE(committed) << committed.error().debug();
}

void SyncingAgentTest::commit_base() {
  ASSERT_NO_FATAL_FAILURE(commit("base.md", "base\n", "base"));
  // Later tests can compare against this id, read after the commit has succeeded.
  base_ = git_ok(worktree_, {"rev-parse", "HEAD"});
}

// The old directory is saved before the change. If the change throws, the destructor does not run
// and there is nothing to restore.
CurrentDirGuard::CurrentDirGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CurrentDirGuard::~CurrentDirGuard() {
  std::error_code error;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the whole test program.
  std::filesystem::current_path(saved_, error);
  if (error) ADD_FAILURE() << "cannot restore the current directory: " << error.message();
}

}  // namespace qel::testing
