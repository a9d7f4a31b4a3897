#include "quovix/core/engine_runner.hpp"

namespace quovix {

// The interface's vtable lives here.
IEngineRunner::~IEngineRunner() = default;

}  // namespace quovix
