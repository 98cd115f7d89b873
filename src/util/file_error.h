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

// `e` naming `path`, keeping its kind and system error code ("io error: /d/c.bdat: No space left
// on device (os error 28)"). The file gate names the files of its own failures already; this
// covers the engine's own messages and errors met on a file the gate did not name. Any other
// error, and an I/O error whose text already names the file, is returned as it is.
inline EngineError name_file(EngineError e, const fs::Path& path) {
  const auto* io = e.get_if<EngineError::Io>();
  if (io == nullptr || path.empty()) return e;
  if (io->error.display().find(path.string()) != std::string::npos) return e;
  if (!io->error.message().empty()) {
    return IoError::with_message(io->error.kind(),
                                 fmt::format("{}: {}", path.string(), io->error.message()));
  }
  return io->error.about(path.string());
}

// The system error code (errno) of `e`; 0 when it is not an I/O error or carries none.
inline int os_code(const EngineError& e) {
  const auto* io = e.get_if<EngineError::Io>();
  return io ? io->error.os_code() : 0;
}

}  // namespace talvo
