// The name of the file an I/O error happened on, for the errors users see.
//
// A system error ("No space left on device (os error 28)") says what went wrong but not where;
// the writers of the engine's files name the file with this helper before they hand an error
// on. Plain functions, no state; any thread.
#pragma once

#include <fmt/format.h>

#include <string>

#include "error.h"
#include "util/fs.h"

namespace talvo {

// `e` with "<path>: " in front of its I/O message, keeping its kind ("io error: /d/c.bdat: No
// space left on device (os error 28)"). Any other error, and an I/O error whose text already
// names the file, is returned as it is.
inline EngineError name_file(EngineError e, const fs::Path& path) {
  const auto* io = e.get_if<EngineError::Io>();
  if (io == nullptr || path.empty()) return e;
  std::string text = io->error.display();
  if (text.find(path.string()) != std::string::npos) return e;
  return IoError::with_message(io->error.kind(), fmt::format("{}: {}", path.string(), text));
}

}  // namespace talvo
