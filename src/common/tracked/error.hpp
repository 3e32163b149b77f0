#pragma once
// TrackedError, the one error type of the store's calls, is public
// (qel/errors.hpp).

#include "common/git/run_error.hpp"
#include "qel/errors.hpp"
