#pragma once
// Test seam of TrackedError: the git-unavailable warning is let through once
// per process, so a test that checks it in any order first lets it through
// again.

namespace qel::testing {

void rearm_git_unavailable_warning();

}  // namespace qel::testing
