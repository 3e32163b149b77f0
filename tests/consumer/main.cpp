// The library's quick start, built against an installed package: make the
// agent's worktree, write a payload, commit it.  Prints the worktree, so
// that the caller can check the commit with git itself.
#include <fstream>
#include <iostream>

#include "qel.hpp"

int main() {
  const auto worktree = qel::ensure_worktree("quill");
  if (!worktree) {
    std::cerr << "ensure_worktree: " << worktree.error().message() << "\n";
    return 1;
  }
  std::ofstream(*worktree / "notes.md") << "written by the consumer\n";
  const auto committed = qel::commit_agent_payload("quill", {"notes.md"}, "consumer commit");
  if (!committed) {
    std::cerr << "commit_agent_payload: " << committed.error().message() << "\n";
    return 1;
  }
  std::cout << worktree->string() << "\n";
  return 0;
}
