// Backend: whatever executes the shell's commands — the embedded executor, or a client of a
// server that speaks the same command protocol.
//
// `main` creates exactly one backend per run and owns it; destroying it is the release (for the
// embedded executor that drops the engine handle and so runs the engine's shutdown before the
// process ends). A backend is used by one caller at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/parser.h"
#include "storage/crypto.h"
#include "util/json.h"

namespace talvo::shell {

class Backend {
 public:
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  virtual ~Backend() = default;

  // Executes one command (taken over) and returns its reply envelope, or an error text when the
  // command never reached an executor (a transport failure). A command that fails inside the
  // engine still returns an envelope.
  virtual std::expected<JsonValue, std::string> execute(CommandObject command) = 0;

  // A line the shell prints under its help text, naming the listed commands this backend does
  // not serve; empty when it may serve them all.
  virtual std::string_view help_note() const { return {}; }

  // Called once when the shell is done with the backend, before releasing it: ends what the
  // session left open and returns what the user must hear of it on standard error (empty when
  // nothing was left open).
  virtual std::string end_session() { return {}; }
};

// Opens the database directory `data` (created when missing) with the optional key and returns
// the embedded backend over it. This is the one place where the shell opens the engine. On
// failure returns the text to print after "Error: ".
std::expected<std::unique_ptr<Backend>, std::string> open_embedded_backend(
    const std::filesystem::path& data, EncryptionKeyPtr key);

}  // namespace talvo::shell
