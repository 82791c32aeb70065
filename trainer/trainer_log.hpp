#pragma once
#include "core/log.hpp"

namespace smoke {

// The training server and its launcher log under one name.
inline log::Logger& trainer_log() { return log::get("smoke-test.trainer"); }

}  // namespace smoke
