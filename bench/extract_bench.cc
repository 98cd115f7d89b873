// Text extraction throughput: word-processing documents (ZIP with a deflated
// "word/document.xml", read in process) and PDF documents (text from the `talvo-extract` helper,
// started in a child process per document). Both hold English prose (the King James Version);
// figures are bytes of the object per second of wall-clock time (the PDF work happens in the
// child), with the extracted text as a counter.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/extract.h"
#include "text_corpus.h"

namespace {

using namespace talvo;

// The first `bytes` of prose as lines of at most 90 characters.
std::vector<std::string> prose_lines(size_t bytes) {
  const std::string& text = bench::kjv_text();
  std::vector<std::string> lines;
  size_t used = 0, pos = 0;
  while (used < bytes && pos < text.size()) {
    size_t end = text.find_first_of(" \n", std::min(pos + 80, text.size()));
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    for (char& c : line)
      if (c == '\n') c = ' ';
    used += line.size();
    lines.push_back(std::move(line));
    pos = end + 1;
  }
  return lines;
}

std::string make_docx(size_t text_bytes) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& line : prose_lines(text_bytes))
    xml += "<w:p><w:r><w:t xml:space=\"preserve\">" + line + "</w:t></w:r></w:p>";
  xml += "</w:body></w:document>";

  std::vector<char> buf(xml.size() + (1 << 20));
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  auto add = [&](const char* name, const std::string& data) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("[Content_Types].xml", "<Types/>");
  add("word/document.xml", xml);
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// A PDF of `pages` pages of 60 lines each over the Helvetica base font, content streams
// Flate-compressed as writers usually do.
std::string make_pdf(size_t pages) {
  const std::vector<std::string> lines = prose_lines(pages * 60 * 80);
  std::vector<std::string> objects;  // object i + 1
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("");  // the page tree, once the page numbers are known
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  size_t line = 0;
  for (size_t p = 0; p < pages; ++p) {
    std::string content = "BT /F1 9 Tf 11 TL 40 760 Td\n";
    for (int l = 0; l < 60 && line < lines.size(); ++l, ++line) {
      content += "(";
      for (char c : lines[line]) {
        if (c == '(' || c == ')' || c == '\\') content += '\\';
        content += c;
      }
      content += ") ' \n";
    }
    content += "ET\n";
    uLongf len = compressBound(content.size());
    std::string z(len, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &len,
              reinterpret_cast<const Bytef*>(content.data()), content.size(), 6);
    z.resize(len);
    objects.push_back("<< /Length " + std::to_string(z.size()) +
                      " /Filter /FlateDecode >>\nstream\n" + z + "\nendstream");
    const size_t content_id = objects.size();
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

void run(benchmark::State& state, const char* type, const std::string& object) {
  TextExtractor ex(TextExtractorOptions::from_env());
  size_t text_bytes = 0;
  for (auto _ : state) {
    Extraction r = ex.extract(type, object);
    if (r.status != ExtractStatus::Text) {
      state.SkipWithError(("no text: " + r.reason).c_str());
      return;
    }
    text_bytes += r.text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object.size()));
  state.counters["text_bytes/s"] =
      benchmark::Counter(static_cast<double>(text_bytes), benchmark::Counter::kIsRate);
  state.counters["object_bytes"] = static_cast<double>(object.size());
}

void BM_ExtractDocx(benchmark::State& state) {
  static const std::string docx = make_docx(static_cast<size_t>(state.range(0)));
  run(state, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", docx);
}
BENCHMARK(BM_ExtractDocx)->Arg(2 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ExtractPdf(benchmark::State& state) {
  static std::vector<std::string> cache(1000);
  std::string& pdf = cache[static_cast<size_t>(state.range(0))];
  if (pdf.empty()) pdf = make_pdf(static_cast<size_t>(state.range(0)));
  run(state, "application/pdf", pdf);
}
// One page shows the fixed cost of starting the helper; 400 pages (about 1.9 MB of text) the
// library's own speed.
BENCHMARK(BM_ExtractPdf)->Arg(1)->Arg(400)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
