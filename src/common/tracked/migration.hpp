#pragma once
// Import of the older flat layout (<tracked>/<id>.log, .md, -memformat.xml)
// into agent worktrees, one commit per agent.

#include "qel/migration.hpp"
