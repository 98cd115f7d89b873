// Feeds arbitrary bytes to the engine's own file readers: "_tx_commit_log" and "_links.json".
// A commit log that reads must hold exactly the whole 8-byte ids after its header (or from byte
// 0 without the magic), 0 aside (never an id), and the writer's rewrite of that set must read
// back as the same set.
// A links file that loads must key every link by its own name.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/commit_log.h"
#include "engine/links.h"
#include "util/bytes.h"

namespace {

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-engine-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::filesystem::path p = tmpl;
    std::atexit([] { std::filesystem::remove_all(scratch()); });
    return p;
  }();
  return dir;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!talvo::fs::write_file_durable(path, bytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto& dir = scratch();

  write_file(dir / kCommitLogFileName, in);
  if (auto state = read_commit_log(dir)) {
    size_t start = (size >= 8 && in.substr(0, 4) == "TLTX") ? 8 : 0;
    CommittedTxIds expect;
    for (size_t off = start; size >= 8 && off + 8 <= size; off += 8) {
      if (const uint64_t id = load_le<uint64_t>(in.data() + off); id != 0) expect.insert(id);
    }
    if (state->ids != expect) std::abort();
    // Rewrite the set through the writer (one dirty request, then the channel closes).
    auto [tx, rx] = Channel<CommitLogRequest>::unbounded();
    auto [reply_tx, reply_rx] = make_reply_channel<Result<void>>();
    if (!tx.send(CommitLogRequest{CommitLogRequest::RemoveMany{{}, std::move(reply_tx)}})) {
      std::abort();
    }
    tx.reset();
    commit_log_writer(std::move(rx), dir / kCommitLogFileName, std::move(*state));
    auto acked = reply_rx.try_recv();
    if (!acked || !*acked) std::abort();
    auto again = read_commit_log(dir);
    if (!again || again->ids != expect) std::abort();
    auto size_after = fs::file_size(dir / kCommitLogFileName);
    if (!size_after || *size_after != 8 + 8 * expect.size()) std::abort();
  } else if (size >= 8 && in.substr(0, 4) == "TLTX" && load_le<uint16_t>(in.data() + 4) == 1) {
    std::abort();  // a version 1 header always reads
  }

  write_file(dir / kLinksFileName, in);
  if (auto links = load_links(dir)) {
    for (const auto& [name, link] : *links) {
      if (name != link.name) std::abort();
    }
  }
  return 0;
}
