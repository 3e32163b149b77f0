#pragma once
// The agent's lock (public: qel/agent_lock.hpp) on a platform file lock.

#include "common/platform/file_lock.hpp"
#include "common/tracked/error.hpp"
#include "qel/agent_lock.hpp"

struct qel::AgentLock::Held {
  platform::FileLock lock;
};
