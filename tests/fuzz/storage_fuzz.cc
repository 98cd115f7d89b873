// Feeds arbitrary bytes to the record file reader: the open walk (with its torn-tail cut and
// damage check), reads of every record the walk finds, and the payload decoder.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

#include "storage/record_codec.h"
#include "storage/record_file.h"
#include "util/bytes.h"
#include "util/fs.h"

using namespace talvo;

namespace {

// Flushes to stable storage only slow the fuzzer down; nothing here needs durability.
class NoSyncFs : public fs::FileSystem {
 public:
  Result<void> fsync(int, bool) override { return {}; }
};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    fs::install(std::make_shared<NoSyncFs>());
    auto d = std::filesystem::temp_directory_path() /
             ("talvo-storage-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The decoder, on the input as it is and behind each frame magic.
  (void)decompress_by_magic(in);
  if (!in.empty()) {
    std::string framed;
    append_le<uint32_t>(framed, in[0] & 1 ? kZstdMagic : kLz4FrameMagic);
    framed.append(in.substr(1));
    (void)decompress_by_magic(framed);
  }

  // The record file: open, then read each record the walk accepted, through map and file.
  const auto path = work_dir() / "f.bdat";
  {
    auto f = fs::open(path, fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, in)) return 0;
  }
  auto df = DataFile::open(path, nullptr, false);
  if (!df) return 0;
  DataFile& file = **df;
  const uint64_t end = file.len();
  uint64_t off = 0;
  while (off + kRecordHeaderBytes <= end) {
    uint32_t len = load_le<uint32_t>(data + off + 1);
    if (len >= kRecordPayloadLimit) break;
    RecordLocation loc = pack_location(off, len);
    auto a = record_read(file, loc);
    auto b = record_read_file(file, loc);
    if (a.has_value() != b.has_value() || (a && *a != *b)) __builtin_trap();
    off += kRecordHeaderBytes + len;
  }
  if (off > end) __builtin_trap();  // the walk accepted a record running past its end
  return 0;
}
