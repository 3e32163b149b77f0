#pragma once
// Import of the older flat layout (<tracked>/<id>.log, .md, -memformat.xml)
// into agent worktrees, one commit per agent.  The calls are public
// (qel/migration.hpp).

#include "qel/migration.hpp"
