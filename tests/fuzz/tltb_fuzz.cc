// Feeds arbitrary bytes to the blob search index's two readers: the "TLTB" file and the legacy
// JSON form. A damaged file must be refused or read within its bytes, and a blob index over
// whatever opens must take edits and a flush (which may refuse rows out of order with an I/O
// error, never write a file that does not open). A JSON form that reads must flush.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "text/fts.h"
#include "text/mmap_text_index.h"

namespace {

using namespace talvo;

struct OutputDir {
  fs::Path dir;
  OutputDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvo-tltb-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
  }
  ~OutputDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const OutputDir& output_dir() {
  static const OutputDir d;
  return d;
}

// Every row of a flushed file reads, in (bucket, key) order, and every term finds itself.
void check_flushed(const fs::Path& path) {
  auto x = MmapBlobIndex::open(path);
  if (!x) std::abort();
  for (uint32_t i = 0; i < x->doc_count(); ++i) {
    const auto row = x->doc_at(i);
    if (!row) std::abort();
    if (i > 0) {
      const auto prev = x->doc_at(i - 1);
      if (compare_bucket_key(prev->bucket, prev->key, row->bucket, row->key) > 0) std::abort();
    }
  }
  for (uint32_t i = 0; i < x->term_count(); ++i) {
    const auto row = x->term_at(i);
    if (!row || !x->find_term(row->term)) std::abort();
    x->for_each_posting(*row, [&](BlobFilePosting p) {
      if (p.doc >= x->doc_count()) std::abort();
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const fs::Path out = output_dir().dir / "index.mtidx";

  if (auto base = MmapBlobIndex::from_bytes(IndexFileBytes::owned(bytes))) {
    std::string text;
    for (uint32_t i = 0; i < base->term_count() && i < 8; ++i)
      if (auto row = base->term_at(i)) {
        (void)base->find_term(row->term);
        base->for_each_posting(*row, [](BlobFilePosting) {});
        text.append(row->term).push_back(' ');
      }
    std::optional<MmapBlobIndex::DocRow> first;
    for (uint32_t i = 0; i < base->doc_count(); ++i) {
      const auto row = base->doc_at(i);
      if (row && !first) first = row;
      if (row) (void)base->find_doc(row->bucket, row->key);
    }
    const std::string first_bucket = first ? std::string(first->bucket) : "b";
    const std::string first_key = first ? std::string(first->key) : "k";
    BlobTextIndex index(std::move(*base), output_dir().dir / "index.json", out, IndexData{});
    index.set_deferred_flush(true);
    (void)index.remove_document(first_bucket, first_key);
    (void)index.index_document("zz", "k", text + "added words");
    (void)index.doc_freq("added");
    auto r = index.flush();
    if (r)
      check_flushed(out);
    else if (!r.error().is<EngineError::Io>())
      std::abort();
  }

  if (auto legacy = parse_index_data(bytes)) {
    BlobTextIndex index(std::nullopt, output_dir().dir / "index.json", out, std::move(*legacy));
    index.set_deferred_flush(true);
    if (!index.flush()) std::abort();
    check_flushed(out);
  }
  return 0;
}
