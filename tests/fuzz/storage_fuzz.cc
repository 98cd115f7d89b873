// Feeds arbitrary bytes to the record file reader: the open walk (with its torn-tail cut and
// damage check), reads of every record the walk finds, and the payload decoder. The open must
// never cut more than an interrupted append could have left (a single record cut short with a
// known flag, or zeros), must keep what it cuts in "<file>.torn", and must leave a damaged file
// as it was. Seeds: tests/fuzz/corpus/storage (files the engine wrote).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/record_codec.h"
#include "storage/record_file.h"
#include "util/bytes.h"
#include "fuzz_dir.h"
#include "util/fs.h"

using namespace talvo;

namespace {

const std::filesystem::path& work_dir() { return fuzzing::work_dir("storage"); }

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
  auto torn_path = path;
  torn_path += ".torn";
  {
    std::error_code ec;
    std::filesystem::remove(torn_path, ec);
    auto f = fs::open(path, fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, in)) return 0;
  }
  auto df = DataFile::open(path, nullptr, false);
  if (!df) {
    // Damage: the file is left exactly as it was.
    auto now = fs::read_file(path);
    if (now && *now != in) __builtin_trap();
    return 0;
  }
  DataFile& file = **df;
  const uint64_t end = file.len();
  if (end > size) __builtin_trap();
  if (end < size) {
    // Only the remains of one interrupted append, or zeros, may be cut, and only seen.
    std::string_view tail = in.substr(end);
    bool zeros = tail.find_first_not_of('\0') == std::string_view::npos;
    bool one_short_record =
        static_cast<uint8_t>(tail[0]) <= kRecordLastFlag &&
        (tail.size() < kRecordHeaderBytes ||
         (load_le<uint32_t>(tail.data() + 1) < kRecordPayloadLimit &&
          kRecordHeaderBytes + load_le<uint32_t>(tail.data() + 1) > tail.size()));
    if (!zeros && !one_short_record) __builtin_trap();
    auto kept = fs::read_file(torn_path);
    if (!kept || *kept != tail) __builtin_trap();
  }
  uint64_t off = 0;
  while (off + kRecordHeaderBytes <= end) {
    if (data[off] > kRecordLastFlag) __builtin_trap();  // the walk accepted an unknown flag
    uint32_t len = load_le<uint32_t>(data + off + 1);
    if (len >= kRecordPayloadLimit) __builtin_trap();
    RecordLocation loc = pack_location(off, len);
    auto a = record_read(file, loc);
    auto b = record_read_file(file, loc);
    if (a.has_value() != b.has_value() || (a && *a != *b)) __builtin_trap();
    off += kRecordHeaderBytes + len;
  }
  if (off != end) __builtin_trap();  // the walk accepted a record running past its end
  return 0;
}
