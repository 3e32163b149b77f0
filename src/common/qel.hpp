#pragma once
// The umbrella's former name, kept so that existing includes still compile.
// (Angle brackets: a quoted "qel.hpp" would find this file itself first.)
#include <qel.hpp>
