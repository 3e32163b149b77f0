#pragma once
// The check every remote test ends with: nothing it started still runs.

#include <chrono>
#include <string>
#include <vector>

namespace qel::testing {

// expect_no_process_left waits up to `grace` for processes whose command
// line mentions one of `needles` to go away, then fails the current test
// naming each one still there, and kills it so that nothing outlives the test.
void expect_no_process_left(const std::vector<std::string>& needles,
                            std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

}  // namespace qel::testing
