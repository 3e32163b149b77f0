#pragma once
// The sync settings record as the JSON object "sync" of settings.json: one
// table of its fields (kFields in settings_record.cpp, a row for each member
// of SyncSettings) drives both the reading and the writing.

#include <filesystem>

#include "common/owlery/settings.hpp"
#include "common/types/json_document.hpp"

namespace qel::detail {

// sync_settings_from_json reads each member of `sync` that has a row in the
// table on its own: one that breaks its rule takes its default and is named
// in a warning line, the others keep their values; a missing one takes its
// default; members with other keys are ignored.  A `sync` that is no object
// gives the default record, with a warning unless it is null.  `file` is
// only named in the warnings, each written once per process for the same
// file, member and value: one operation loads the settings several times.
[[nodiscard]] SyncSettings sync_settings_from_json(const json::Value& sync, const std::filesystem::path& file);

// sync_settings_to_json gives the record's members in field order (absent
// texts as null, counters as plain integers), then the members of `previous`
// (the "sync" object the file held, or null) whose keys are none of the
// record's, in their order: what another version or feature keeps there
// survives.
[[nodiscard]] json::Value sync_settings_to_json(const SyncSettings& settings, const json::Value* previous);

}  // namespace qel::detail
