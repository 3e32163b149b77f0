#pragma once
// seed_agent_info_from_legacy is public (qel/agent_info.hpp); seeding.cpp
// writes the record.

#include "qel/agent_info.hpp"
