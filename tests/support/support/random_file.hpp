#pragma once
// Files of incompressible bytes, so that git's compression cannot shrink a
// payload test's data.

#include <cstdint>
#include <filesystem>

namespace qel::testing {

// write_random_file writes `bytes` pseudo-random bytes drawn from `seed`.
void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed);

}  // namespace qel::testing
