// Feeds arbitrary bytes to the record store's file readers: the ".bopts" parser, the ".btree"
// image (as it is, behind a valid header, and sealed under the store's key) and the ".bdat" open
// scan. Whatever opens must give back every id it lists, and its byte count must add up.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "collection/record_store.h"
#include "util/bytes.h"
#include "fuzz_dir.h"
#include "util/fs.h"

using namespace talvo;

namespace {

const std::filesystem::path& work_dir() { return fuzzing::work_dir("record-store"); }

const EncryptionKeyPtr& fuzz_key() {
  static const EncryptionKeyPtr key = *EncryptionKey::from_bytes(std::string(32, 'f'));
  return key;
}

void write(const fs::Path& p, std::string_view bytes) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  if (!f || !f->write_at(0, bytes)) __builtin_trap();
}

// Every listed id reads back, and the stored lengths add up to the live byte count.
void check_store(const BTreeStore& s) {
  uint64_t bytes = 0;
  IdBatch all = s.scan_id_batch(std::nullopt, std::nullopt, SIZE_MAX);
  if (all.ids.size() != s.len()) __builtin_trap();
  for (uint64_t id : all.ids) {
    auto b = s.get_bytes(id);
    if (!b) __builtin_trap();
    if (!s.disk_first()) bytes += b->size();
  }
  if (!s.disk_first() && bytes != s.live_bytes()) __builtin_trap();
}

void open_image(std::string_view image, EncryptionKeyPtr key) {
  const auto& dir = work_dir();
  write(dir / "m.btree", image);
  StorageOptions o;
  o.disk_first = false;
  auto s = open_btree_store("m", dir, std::move(key), o);
  if (s) check_store(**s);
}

}  // namespace

// The crypto library keeps a random generator per thread for the thread's life, where the leak
// check cannot see it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The options file: whatever parses writes out and parses back to the same options (a
  // non-finite ratio is written as null, which does not read back).
  if (auto o = parse_storage_options(in)) {
    if (std::isfinite(o->compact_dead_ratio)) {
      auto again = parse_storage_options(storage_options_json(*o));
      if (!again || !(*again == *o)) __builtin_trap();
    }
  }

  // The image, as given, behind a valid header, and sealed.
  open_image(in, nullptr);
  std::string framed(kBtreeMagic);
  append_le<uint16_t>(framed, kBtreeVersion);
  append_le<uint16_t>(framed, 0);
  framed.append(in);
  open_image(framed, nullptr);
  open_image(*crypto_seal(*fuzz_key(), framed), fuzz_key());

  // The record file's open scan.
  const auto& dir = work_dir();
  write(dir / "d.bdat", in);
  auto s = open_btree_store("d", dir, nullptr, StorageOptions{});
  if (s) check_store(**s);
  return 0;
}
