#pragma once
// Test seam of the stamp: its warning is let through once per process, so a
// test that checks it in any order first lets it through again.

namespace qel::testing {

void rearm_stamp_warning();

}  // namespace qel::testing
