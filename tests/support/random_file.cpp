/*
 * Fills a file from a seeded generator in blocks of 65536 bytes, so equal seeds and sizes give
 * equal content on machines of the same byte order.
 */
#include "support/random_file.hpp"

#include <array>
#include <fstream>
#include <stdexcept>

namespace qel::testing {
namespace {

// splitmix64: fast, and good enough that zlib finds nothing to compress.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::array<std::uint64_t, 8192> block{};
  std::uint64_t state = seed;
  while (bytes > 0) {
    for (auto& word : block) word = next(state);
    // The last block is cut to what is left: 100000 bytes go out as 65536 and 34464.
    const std::uint64_t chunk = std::min<std::uint64_t>(bytes, sizeof block);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(chunk));
    bytes -= chunk;
  }
  // Stream errors stick, so this one check also catches a failed open or an earlier failed write.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qel::testing
