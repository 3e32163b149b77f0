#pragma once
// A file as a signal between a test's threads or processes: one side makes
// it when it reaches a point, the other waits for it, never without a bound.

#include <chrono>
#include <filesystem>

namespace qel::testing {

// wait_for_path waits until `path` exists or `bound` has passed, and tells
// whether it exists.
//   ASSERT_TRUE(wait_for_path(scratch() / "held", 20s));
[[nodiscard]] bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds bound);

}  // namespace qel::testing
