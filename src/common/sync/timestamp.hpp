#pragma once
// Timestamp text is pure text and lives in the platform floor, where the
// command can reach it too; this name stays for the library's own callers.
#include "common/platform/timestamp.hpp"
