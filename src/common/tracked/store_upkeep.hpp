#pragma once
// Keeping the store packed.  git's own automatic maintenance counts loose
// objects only (gc.auto: about 6,700), whatever their size: an agent whose
// log grows by a few KiB a commit leaves a new copy of the whole log each
// time, and a year of them fills the disk long before the count is reached.
// After each commit the store's loose objects are counted and weighed (a
// listing of the objects directory, in place of `git maintenance run
// --auto`; `git count-objects -v` from half a threshold on); past a
// threshold they go into a pack, with deltas.  Refs too:
// every agent's branch and its copy from origin are a file each until they
// are packed, and every fetch, push and walk of all refs opens each file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/sync/worktree_git.hpp"

namespace qel::detail {

// What `git count-objects -v` says of the store.
struct ObjectCounts {
  std::uint64_t loose_objects = 0;
  std::uint64_t loose_bytes = 0;
  std::uint64_t packs = 0;
  std::uint64_t pack_bytes = 0;
  friend bool operator==(const ObjectCounts&, const ObjectCounts&) = default;
};

// parse_object_counts reads `count:`, `size:` and `packs:`,
// `size-pack:` (sizes in KiB); nullopt when one of them is missing.
[[nodiscard]] std::optional<ObjectCounts> parse_object_counts(std::string_view text);

enum class Upkeep {
  None,
  // The loose objects into one new pack, with the small packs rolled up
  // into it so that pack sizes stay a geometric series (`repack -d -l
  // --geometric=2`): its cost follows what is new, not the store's size.
  RollUp,
  // Every object into one pack, deltas found across all of them (`gc`):
  // once the roll-ups have left several packs, each holding a whole copy of
  // a file that the others hold as deltas.
  Whole,
};

// Thresholds, measured on a store that one agent grew by 1,000 commits
// appending 10 KiB of text to a log, then 200 commits rewriting 4 KiB of a
// 5 MiB file (bench/store_growth.sh; 15-core x86-64, git 2.39).  Without
// upkeep the store ended at 3,974 MiB in 3,602 loose objects.  Rolling up at
// 16 MiB of loose objects and packing whole from 4 packs on, it ended at
// 19.8 MiB, 1.33 times what one `git gc` then makes of it, at 229 ms a
// commit against 150 ms (the repacks' share).  Simulated
// with plain git: rolling up at 32 MiB ended 2.1 times the gc'd size, at
// 64 MiB 4.4 times.  Where commits are small the count decides: 2,000 loose
// objects, about 650 commits of one file, pack in a tenth of a second.
inline constexpr std::uint64_t kLooseBytesLimit = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kLooseObjectsLimit = 2'000;
inline constexpr std::uint64_t kPacksLimit = 4;
// A store this far past a threshold had no upkeep before (it grew under an
// older version of the library): packing it is said in a tracked: line.
inline constexpr std::uint64_t kOvergrownFactor = 4;

// Loose refs, measured on the same machine with plain git in a bare store:
// each loose ref costs a walk of all refs (a fetch's connectivity check, a
// push's ref list, rev-list --all) about 6 us more than a packed one (2,000
// loose: 19 ms a walk, packed: 2 ms), and a commit with sync walks them four
// times or so, in the store and on the remote.  Packing costs about 3 ms
// for the run plus 50 us for each loose ref (2,000 loose into 2,000 packed:
// 105 ms; 64 loose beside 2,000 packed: 6.5 ms).  Each commit of another
// agent loosens two refs again (its branch and origin's copy of it): past
// 64 loose refs they are packed, a few milliseconds every 32 such commits,
// and no walk pays for more than 64 loose files.
inline constexpr std::uint64_t kLooseRefsLimit = 64;

// count_loose_refs counts the files under <store>/refs, lock files left
// out: the refs git has not packed into packed-refs.
[[nodiscard]] std::uint64_t count_loose_refs(const std::filesystem::path& store);

// estimate_object_counts counts and weighs the store's loose objects and
// counts its packs from a listing of <store>/objects, no git run: the size
// of each file, where git counts the disk blocks it takes on POSIX (a
// little more).
// Enough to tell that no threshold is near; pack_bytes stays 0.
[[nodiscard]] ObjectCounts estimate_object_counts(const std::filesystem::path& store);

// upkeep_for tells what the store needs after a commit.
[[nodiscard]] Upkeep upkeep_for(const ObjectCounts& counts);

// keep_store_packed counts the store's objects through `git` (any worktree
// of the store) and its loose refs, and packs them when a threshold is
// passed (refs: `pack-refs --all`, which gc does too), unless another
// process is packing it right now, or the store says maintenance.auto=false
// or gc.auto=0.  Housekeeping: it fails nothing, and git's repack is safe
// to end at any point (new packs are complete before old ones go).
void keep_store_packed(const WorktreeGit& git);

}  // namespace qel::detail
