// What the fetch says when a stale copy under the agent's branch name keeps
// it from updating origin/<branch>, in the words of each git.
#include "common/sync/branch_clash.hpp"

#include <gtest/gtest.h>

namespace qel::detail {
namespace {

// A failure counts only when the text ties it to the given branch, either by naming its tracking
// ref as the one that cannot be created or by marking its line as not updated.
TEST(BranchClash, TheFetchThatMissedTheTrackingRefIsToldInEachGitsWords) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view branch;
    bool missed;
  };
  // The second text never names the ref in the way, so the mark on the branch's line has to be
  // enough, also with a carriage return after it. The name must match as a whole: a-quill2 begins
  // with a-quill but is another branch.
  const Case cases[] = {
      {"git 2.39 names the ref in the way",
       "error: cannot lock ref 'refs/remotes/origin/a-quill': 'refs/remotes/origin/a-quill/x' exists; cannot create "
       "'refs/remotes/origin/a-quill'\n ! [new branch]      a-quill    -> origin/a-quill  (unable to update local ref)\n",
       "a-quill", true},
      {"git 2.55 marks the branch's line only",
       "From ../r\n * branch            a-quill    -> FETCH_HEAD\n ! [new branch]      a-quill    -> origin/a-quill  "
       "(unable to update local ref)\r\nerror: some local refs could not be updated; try running\n",
       "a-quill", true},
      {"another branch's line", " ! [new branch]      a-quill2   -> origin/a-quill2  (unable to update local ref)\n",
       "a-quill", false},
      {"another branch's clash",
       "error: cannot lock ref 'refs/remotes/origin/a-wren': 'refs/remotes/origin/a-wren/x' exists; cannot create "
       "'refs/remotes/origin/a-wren'\n",
       "a-quill", false},
      {"a failure of another kind", "fatal: '../r' does not appear to be a git repository\n", "a-quill", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fetch_left_tracking_ref(c.text, c.branch), c.missed);
  }
}

}  // namespace
}  // namespace qel::detail
