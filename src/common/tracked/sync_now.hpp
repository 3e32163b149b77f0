#pragma once
// sync_agent_now and SyncStart are public (qel/sync.hpp); sync_now.cpp runs
// one agent's sync on request.

#include "common/tracked/error.hpp"
#include "qel/sync.hpp"
#include "qel/sync_report.hpp"
