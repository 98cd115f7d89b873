// Failures of a request's own text: a pipeline or a query the engine refuses.
#pragma once

#include <string>
#include <utility>

#include "error.h"

namespace talvo {

inline std::unexpected<EngineError> invalid_pipeline(std::string msg) {
  return fail(EngineError::InvalidPipeline{std::move(msg)});
}

inline std::unexpected<EngineError> invalid_query(std::string msg) {
  return fail(EngineError::InvalidQuery{std::move(msg)});
}

}  // namespace talvo
