#pragma once
// The library's public API, all of it: every header under include/qel.
//   #include "common/qel.hpp"

#include "qel/agent_info.hpp"
#include "qel/agent_lock.hpp"
#include "qel/agent_status.hpp"
#include "qel/commit.hpp"
#include "qel/diagnostics.hpp"
#include "qel/errors.hpp"
#include "qel/history.hpp"
#include "qel/home.hpp"
#include "qel/migration.hpp"
#include "qel/remove.hpp"
#include "qel/stash.hpp"
#include "qel/store.hpp"
#include "qel/sync.hpp"
#include "qel/sync_settings.hpp"
#include "qel/worktree.hpp"
