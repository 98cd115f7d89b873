// Feeds arbitrary bytes to the ".mtidx" reader, and as text to the analysis. A damaged file must
// be refused or read within its bytes; whatever opens must read back the same after its content
// is written again through the writer, and must serve as a text index's base through edits, a
// ranking and a save. Every term of the analysis is valid UTF-8 and fits the file format.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "text/fts.h"
#include "text/mmap_text_index.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

using namespace talvo;

struct OutputDir {
  fs::Path dir;
  OutputDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "talvo-mtidx-fuzz-XXXXXX").string();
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

struct Content {
  std::vector<std::string> fields;
  uint64_t token_total = 0;
  std::vector<MmapTextIndex::DocRow> docs;
  std::vector<std::pair<std::string, std::vector<TextPosting>>> terms;  // rows with postings
};

Content read_all(const MmapTextIndex& x) {
  Content c;
  c.fields = x.fields();
  c.token_total = x.token_total();
  for (uint32_t i = 0; i < x.doc_count(); ++i) {
    c.docs.push_back(x.doc_at(i));
    if (x.doc_len(c.docs.back().id) != c.docs.back().length) std::abort();
  }
  for (uint32_t i = 0; i < x.term_count(); ++i) {
    const auto row = x.term_at(i);
    const auto found = x.find_term(row.term);
    if (!found || found->postings_offset != row.postings_offset) std::abort();
    std::vector<TextPosting> postings;
    x.for_each_posting(row, [&](TextPosting p) { postings.push_back(p); });
    for (uint32_t k = 0; k < row.count; ++k)
      if (!(x.posting(row, k) == postings[k])) std::abort();
    if (!postings.empty()) c.terms.emplace_back(std::string(row.term), std::move(postings));
  }
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  for (const std::string& t : fts_tokenize(bytes))
    if (t.empty() || t.size() > kMaxTermBytes || !is_valid_utf8(t)) std::abort();

  auto x = MmapTextIndex::from_bytes(IndexFileBytes::owned(bytes));
  if (!x) return 0;
  const Content c = read_all(*x);

  const fs::Path path = output_dir().dir / "x.mtidx";
  auto w = TextIndexWriter::create(path, c.fields, c.token_total, c.docs.size());
  if (!w) std::abort();
  for (const auto& d : c.docs)
    if (!w->push_doc(d.id, d.length)) std::abort();
  for (const auto& [term, postings] : c.terms)
    if (!w->push_term(term, postings)) std::abort();
  auto reread = w->finish();
  if (!reread) std::abort();
  auto y = MmapTextIndex::from_bytes(std::move(*reread));
  if (!y) std::abort();
  const Content d = read_all(*y);
  if (d.fields != c.fields || d.token_total != c.token_total || d.docs.size() != c.docs.size() ||
      d.terms != c.terms)
    std::abort();
  for (size_t i = 0; i < c.docs.size(); ++i)
    if (d.docs[i].id != c.docs[i].id || d.docs[i].length != c.docs[i].length) std::abort();

  // As the base of a text index: edits, a ranking over every base term, a save and a reopen.
  {
    auto f = fs::open(output_dir().dir / "in.mtidx", fs::OpenMode::Truncate);
    if (!f || !f->write_at(0, bytes)) std::abort();
  }
  TextIndex index = TextIndex::load_or_rebuild(output_dir().dir, "in", true, SnapshotExpectation{},
                                               {}, std::vector<std::string>{"f"});
  if (index.base() == nullptr) std::abort();
  const uint64_t n = index.live_doc_count();
  if (!c.docs.empty()) index.remove_doc(c.docs.front().id);
  JsonValue doc = JsonValue::object();
  std::string text;
  for (size_t i = 0; i < c.terms.size() && i < 8; ++i) text += c.terms[i].first + " ";
  for (const std::string& f : c.fields) doc.as_object().set(f, text + "added");
  index.index_document(c.docs.empty() ? 1 : c.docs.back().id + 1, doc);
  (void)index.rank(text + "added", 10, Bm25Settings{});
  if (!index.save()) std::abort();
  if (index.live_doc_count() > n + 1) std::abort();
  auto again = MmapTextIndex::open(output_dir().dir / "in.mtidx");
  if (!again) std::abort();
  return 0;
}
