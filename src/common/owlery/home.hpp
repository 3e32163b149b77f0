#pragma once
// The home directory: home_dir and default_home_dir are public
// (qel/home.hpp); home.cpp resolves them.

#include "qel/home.hpp"
