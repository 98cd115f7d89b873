// Feeds arbitrary data files to the blob store's read path: the first byte picks the record's
// codec (plain or zstd), the next eight its plain size, the rest is the data file. A read must
// either give exactly `size` bytes or fail with an error, never read outside its buffers nor
// allocate what a damaged record claims.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "blob/blob_store.h"

namespace {

using namespace talvo;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<BlobStore> store;
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-blob-fuzz-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    dir = tmpl;
    store = *BlobStore::open(dir, nullptr);
    check(store->put_object("b", "k", "seed", "text/plain", {}).has_value());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  if (size < 9) return 0;
  ObjectMeta meta;
  meta.key = "k";
  meta.bucket = "b";
  if (data[0] & 1) meta.storage_compression = "zstd";
  uint64_t plain_size = 0;
  std::memcpy(&plain_size, data + 1, 8);
  // Mostly small sizes, sometimes absurd ones.
  meta.size = (data[0] & 2) ? plain_size : plain_size % 100000;
  if (data[0] & 4) meta.stored_size = size - 9;
  auto bucket = f.store->find_bucket("b");
  uint64_t id = bucket->state.keys.at("k");
  bucket->state.metas[id] = meta;
  {
    std::ofstream out(blob_data_path(f.store->root(), "b", id), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 9), static_cast<std::streamsize>(size - 9));
  }
  auto got = f.store->read_object("b", "k");
  if (got) check(got->second.size() == meta.size);
  return 0;
}
