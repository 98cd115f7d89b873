// Feeds arbitrary bytes to the `.geoidx` reader as a file, then runs cover queries, edits and a
// save over whatever opens. A damaged file must be refused or read within its bytes; whatever
// opens must answer every cover query alike before and after it is saved and reopened.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/geo_index.h"
#include "util/bytes.h"
#include "util/json.h"

namespace {

using namespace talvo;

struct InputDir {
  fs::Path dir;
  InputDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-geoidx-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~InputDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const InputDir& input_dir() {
  static const InputDir d;
  return d;
}

std::vector<GeoShape> shapes() {
  return {
      GeoShape{GeoShape::Box{-180, -90, 180, 90}},
      GeoShape{GeoShape::Box{-1, -1, 1, 1}},
      GeoShape{GeoShape::Circle{{0, 0}, 0}},
      GeoShape{GeoShape::Circle{{10, 50}, 300000}},
      GeoShape{GeoShape::Polygon{{{-100, -10}, {-90, -10}, {-95, 5}}, {}}},
  };
}

std::vector<std::vector<uint64_t>> answers(const GeoIndex& idx) {
  std::vector<std::vector<uint64_t>> out;
  for (const auto& s : shapes()) {
    auto r = geo_cover_query(idx, s);
    if (!r) std::abort();  // every shape above fits precision 1
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::Path in = input_dir().dir / "c.loc.geoidx";
  const fs::Path out = input_dir().dir / "d.loc.geoidx";
  {
    auto f = fs::open(in, fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, bytes)) std::abort();
  }
  // The field named by the input itself, so the fuzzer gets past the field check.
  std::string field = "loc";
  if (size >= 10) field = bytes.substr(10, load_le<uint16_t>(data + 8));
  auto opened = geo_index_open(in, field);
  if (!opened) return 0;
  GeoIndex& idx = *opened;
  if (idx.base_count * kGeoidxRecordBytes + idx.records_offset > size) std::abort();

  const auto before = answers(idx);
  auto copy = geo_index_open(in, field);
  if (!copy) std::abort();
  copy->path = out;
  copy->dirty = true;
  if (!geo_index_save(*copy)) std::abort();
  auto reopened = geo_index_open(out, field);
  if (!reopened || reopened->base_count > idx.base_count) std::abort();
  // A saved copy of a file holding removed-looking ids answers alike.
  if (answers(*reopened) != before) std::abort();

  // Edits on top of the base: a moved id and a removed one are never answered from the base.
  auto point = parse_json("[0,0]");
  geo_index_insert(idx, 1, &*point);
  geo_index_remove(idx, 2);
  for (const auto& ids : answers(idx))
    for (uint64_t id : ids)
      if (id == 2) std::abort();
  return 0;
}
