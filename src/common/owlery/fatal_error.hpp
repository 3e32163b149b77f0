#pragma once
// FatalError is public (qel/errors.hpp); the home floor throws it.

#include "qel/errors.hpp"
