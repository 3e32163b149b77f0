#pragma once
// Temporary packs a killed git leaves in the store.  git writes a pack it
// receives (fetch) or makes (a file past core.bigFileThreshold that a stash
// or commit stages) as objects/pack/tmp_pack_* and its index as tmp_idx_*,
// renaming them only once whole: a git ended by its time limit leaves them,
// as large as what it had written, and nothing of git removes them for two
// weeks.

#include <filesystem>

namespace qel::detail {

// remove_temp_packs_left_before removes <store>/objects/pack/tmp_pack_* and
// tmp_idx_* files last written before `run_started`, after a run of ours
// that began then was ended by its limit: a git that still writes one has
// written it during that run, which lasted the whole limit.  Under the
// store lock, alone (not waited for long: when it is held, nothing is
// removed this time).  Says what went on a "tracked:" line.
//   remove_temp_packs_left_before(store, started);
void remove_temp_packs_left_before(const std::filesystem::path& store, std::filesystem::file_time_type run_started);

}  // namespace qel::detail
