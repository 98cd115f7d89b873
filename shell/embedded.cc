// The embedded backend: the engine opened in this process, behind the executor.
#include "shell/backend.h"
#include "shell/executor.h"

namespace talvo::shell {

std::expected<std::unique_ptr<Backend>, std::string> open_embedded_backend(
    const std::filesystem::path& data, EncryptionKeyPtr key) {
  // The engine library does not offer its Engine yet. Once it does, this opens it
  // (Engine::open(data, key); a failure reads "failed to open database: " and the error's
  // display text) and returns an Executor over an EngineApi that forwards to it.
  (void)data;
  (void)key;
  return std::unexpected(std::string("the embedded engine is not available yet"));
}

}  // namespace talvo::shell
