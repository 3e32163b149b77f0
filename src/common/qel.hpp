#pragma once
// The library's public API, all of it: every header under include/qel.
//   #include "common/qel.hpp"

#include "qel/agent_info.hpp"
#include "qel/agent_lock.hpp"
#include "qel/commit.hpp"
#include "qel/diagnostics.hpp"
#include "qel/errors.hpp"
#include "qel/home.hpp"
#include "qel/migration.hpp"
#include "qel/store.hpp"
#include "qel/sync.hpp"
#include "qel/sync_remote.hpp"
#include "qel/sync_report.hpp"
#include "qel/sync_settings.hpp"
#include "qel/worktree.hpp"
