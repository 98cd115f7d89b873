// Feeds arbitrary bytes to the reader of a record file's flushed length ("<name>.bdat.end") and to
// the record file's open that uses it. Input byte 0 chooses:
// - even: the rest is the image of the file. A slot that reads encodes back to the same bytes,
//   and a length it gives for a record file is never beyond that file.
// - odd: bytes 1-8 give a flushed length (taken modulo the record file's size + 1), recorded for
//   the record file made of the remaining bytes. The open then walks at most that length: it is
//   refused, or its end is at most that length, and once the unflushed bytes are cut the file
//   ends there.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/record_end.h"
#include "storage/record_file.h"
#include "util/bytes.h"
#include "fuzz_dir.h"
#include "util/fs.h"

using namespace talvo;

namespace {

const std::filesystem::path& work_dir() { return fuzzing::work_dir("record-end"); }

void write(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  if (!f || !f->write_at(0, bytes)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::Path bdat = work_dir() / "c.bdat";
  const fs::Path end = record_end_path(bdat);
  std::filesystem::remove(bdat.string() + ".torn");

  if (data[0] % 2 == 0) {
    for (size_t at = 0; at + kRecordEndSlotBytes <= in.size(); at += kRecordEndSlotBytes) {
      const std::string_view bytes = in.substr(at, kRecordEndSlotBytes);
      if (auto slot = RecordEndFile::decode_slot(bytes)) {
        const auto again = RecordEndFile::encode_slot(*slot);
        if (std::string_view(again.data(), again.size()) != bytes) __builtin_trap();
      }
    }
    write(end, in);
    write(bdat, std::string(in.size() % 4096, 'x'));
    auto f = RecordEndFile::read(end);
    if (!f) return 0;
    auto file = fs::open(bdat, fs::OpenMode::Read);
    if (!file) __builtin_trap();
    const uint64_t len = in.size() % 4096;
    if (auto flushed = f->durable_end(*file, len); flushed && *flushed > len) __builtin_trap();
    return 0;
  }

  if (in.size() < 8) return 0;
  const std::string_view records = in.substr(8);
  std::filesystem::remove(end);
  write(bdat, records);
  const uint64_t flushed = load_le<uint64_t>(in.data()) % (records.size() + 1);
  {
    auto made = RecordEndFile::open(end);
    auto file = fs::open(bdat, fs::OpenMode::Read);
    if (!made || !file || !made->record(*file, flushed)) __builtin_trap();
  }
  auto f = RecordEndFile::read(end);
  if (!f) __builtin_trap();
  const DataFile::DurableEnd durable_end = [&](const fs::File& file, uint64_t len) {
    auto got = f->durable_end(file, len);
    if (!got || *got != flushed) __builtin_trap();  // the slot names this very file
    return got;
  };
  auto opened = DataFile::open(bdat, nullptr, false, {}, std::nullopt, durable_end);
  if (!opened) return 0;
  if ((*opened)->len() > flushed) __builtin_trap();
  if (!(*opened)->cut_unflushed()) __builtin_trap();
  auto cut_to = fs::file_size(bdat);
  if (!cut_to || *cut_to != (*opened)->len()) __builtin_trap();
  return 0;
}
