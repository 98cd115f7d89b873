#include "text/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "test_util.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TALVO_SOURCE_DIR) + "/tests/fixtures/extract/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TextExtractorOptions options(uint64_t max_bytes = kDefaultFtsMaxExtractBytes) {
  TextExtractorOptions o;
  o.max_extract_bytes = max_bytes;
  o.pdf.program = TALVO_EXTRACT_BINARY;
  o.pdf.memory_base_bytes = 128ull << 20;
  o.pdf.cpu_seconds = 20;
  o.pdf.timeout = 60s;
  return o;
}

// Runs `extract_object` and returns what it printed to standard error with the result.
std::pair<Extraction, std::string> extract_noting(const TextExtractor& ex, std::string_view type,
                                                  std::string_view bytes) {
  ::testing::internal::CaptureStderr();
  Extraction r = ex.extract_object("docs", "file.bin", type, bytes);
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

const std::string kGuardLine =
    "[fts] text extractor panicked on docs/file.bin \xE2\x80\x94 skipping\n";

TEST(ExtractLimit, SettingValues) {
  const uint64_t kMax = UINT64_MAX;
  const std::pair<std::optional<std::string_view>, uint64_t> cases[] = {
      {std::nullopt, 4194304},
      {"1000", 1000},
      {"+1000", 1000},
      {"0", kMax},
      {" 1000", 4194304},
      {"1000 ", 4194304},
      {"-1", 4194304},
      {"1e3", 4194304},
      {"", 4194304},
      {"18446744073709551615", kMax},
      {"18446744073709551616", 4194304},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(fts_max_extract_bytes_from(value), want) << value.value_or("(unset)");
  EXPECT_EQ(fts_archive_read_limit(1000), 4000u);
  EXPECT_EQ(fts_archive_read_limit(kMax / 4), kMax / 4 * 4);
  EXPECT_EQ(fts_archive_read_limit(kMax / 4 + 1), kMax);  // no limit stays no limit
  EXPECT_EQ(fts_archive_read_limit(kMax), kMax);
}

// The helper of a program that does not name one: the setting, else beside the program, else
// the installed layout's libexec folder, else the path beside (reported missing when used).
TEST(ExtractProgram, SettingThenBesideThenInstalledLayout) {
  testing::TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto libexec = dir.path() / "libexec" / "talvo";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(libexec);
  const auto program = bin / "app";
  const std::string beside = (bin / "talvo-extract").string();
  const std::string installed = (libexec / "talvo-extract").string();

  EXPECT_EQ(extract_program_from(std::nullopt, program), beside);  // neither exists
  std::ofstream(installed) << "x";
  EXPECT_EQ(extract_program_from(std::nullopt, program), installed);
  EXPECT_EQ(extract_program_from("", program), installed);  // an empty setting is unset
  std::ofstream(beside) << "x";
  EXPECT_EQ(extract_program_from(std::nullopt, program), beside);
  EXPECT_EQ(extract_program_from("/opt/x/talvo-extract", program), "/opt/x/talvo-extract");
  EXPECT_EQ(extract_program_from(std::nullopt, ""), "");
}

TEST(ExtractorChoice, ContentTypeTable) {
  const std::pair<std::string, ExtractorKind> cases[] = {
      {"application/json", ExtractorKind::Json},
      {"Application/JSON", ExtractorKind::Json},
      {"application/json; charset=utf-8", ExtractorKind::None},  // only text/html is a prefix
      {"text/html", ExtractorKind::Markup},
      {"Text/HTML; charset=UTF-8", ExtractorKind::Markup},
      {"text/htmlx", ExtractorKind::Markup},
      {"text/xml", ExtractorKind::Markup},
      {"application/xml", ExtractorKind::Markup},
      {"text/xml; charset=utf-8", ExtractorKind::PlainText},
      {"TEXT/PLAIN", ExtractorKind::PlainText},
      {"text/", ExtractorKind::PlainText},
      {"text/csv", ExtractorKind::PlainText},
      {"application/pdf", ExtractorKind::Pdf},
      {"APPLICATION/PDF", ExtractorKind::Pdf},
      {kDocx, ExtractorKind::WordArchive},
      {kXlsx, ExtractorKind::SheetArchive},
      {"application/octet-stream", ExtractorKind::None},
      {"", ExtractorKind::None},
      {" text/plain", ExtractorKind::None},
      {"application/xhtml+xml", ExtractorKind::None},
      // Unicode lower-casing: the Kelvin sign becomes 'k', so this is a text type.
      {"text/mar\xE2\x84\xAA"
       "down",
       ExtractorKind::PlainText},
      {"T\xC3\x89XT/plain", ExtractorKind::None},  // É lowers to é, not e
  };
  for (const auto& [type, want] : cases)
    EXPECT_EQ(static_cast<int>(extractor_for(type)), static_cast<int>(want)) << type;
}

struct TableCase {
  std::string type;
  std::string bytes;
  std::optional<std::string> want;  // nothing: NoText
};

void run_table(const TextExtractor& ex, const std::vector<TableCase>& cases) {
  for (const auto& c : cases) {
    auto [r, err] = extract_noting(ex, c.type, c.bytes);
    SCOPED_TRACE(c.type + ": " + c.bytes.substr(0, 60));
    EXPECT_EQ(err, "");
    if (c.want) {
      ASSERT_EQ(r.status, ExtractStatus::Text) << r.reason;
      EXPECT_EQ(r.text, *c.want);
    } else {
      EXPECT_EQ(r.status, ExtractStatus::NoText) << r.text;
    }
  }
}

TEST(ExtractText, Json) {
  TextExtractor ex(options());
  run_table(ex,
            {
                {"application/json", fixture("sample.json"),
                 "Quarterly report Caf\xC3\xA9 prices rose in Z\xC3\xBCrich north south &amp; "
                 "\"quoted\""},
                {"application/json", R"(["one","two","three"])", "one two three"},
                {"application/json", R"({"a":1,"b":[2.5,true,null]})", std::nullopt},  // no string
                {"application/json", R"({"a":""})", ""},
                {"application/json", "\"x\"  \n", "x"},  // white space may follow
                {"application/json", "\"x\" y", std::nullopt},
                {"application/json", "{\"a\":\"x\"", std::nullopt},
                {"application/json", "\"\xFF\"", std::nullopt},  // invalid UTF-8
                {"application/json", "", std::nullopt},
            });
}

TEST(ExtractText, MarkupAndPlain) {
  TextExtractor ex(options());
  const std::string html = fixture("sample.html");
  const std::string xml = fixture("sample.xml");
  run_table(ex, {
                    {"Text/HTML; charset=UTF-8", "<p>Fish &amp; <b>chips</b></p>",
                     " Fish &amp;  chips  "},
                    {"text/html", "<p>bad \xFF byte</p>", " bad \xEF\xBF\xBD byte "},
                    {"text/html", "", ""},
                    {"text/html", "<br><br>", "  "},  // only blanks is still a text
                    {"application/xml", "<a><b>x</b></a>", "  x  "},
                    {"TEXT/PLAIN", "caf\xC3\xA9 <b>", "caf\xC3\xA9 <b>"},
                    {"text/plain", "bad \xFF byte", std::nullopt},
                    {"text/xml; charset=utf-8", "<a>x</a>", "<a>x</a>"},  // plain text: tags stay
                    {"text/plain", "", ""},
                    {"application/octet-stream", "text", std::nullopt},
                });
  // The fixtures: the words survive, tags and comments do not, entities stay.
  auto r = ex.extract("text/html", html);
  ASSERT_EQ(r.status, ExtractStatus::Text);
  for (const char* word : {"Quarterly", "Z\xC3\xBCrich", "&amp;", "zebras"})
    EXPECT_NE(r.text.find(word), std::string::npos) << word;
  for (const char* gone : {"<p>", "class=", "hidden comment", "<script"})
    EXPECT_EQ(r.text.find(gone), std::string::npos) << gone;
  r = ex.extract("text/xml", xml);
  ASSERT_EQ(r.status, ExtractStatus::Text);
  EXPECT_NE(r.text.find("Caf\xC3\xA9 prices"), std::string::npos);
  EXPECT_EQ(r.text.find("<item"), std::string::npos);
  r = ex.extract("text/plain", fixture("sample.txt"));
  ASSERT_EQ(r.status, ExtractStatus::Text);
  EXPECT_EQ(r.text, fixture("sample.txt"));
}

TEST(ExtractText, WordArchives) {
  TextExtractor ex(options());
  const std::string want =
      "Quarterly report      Caf\xC3\xA9 prices rose in Z\xC3\xBCrich        sharply    ; Smith "
      "&amp; Sons agree.";
  for (const char* file : {"sample-deflate.docx", "sample-bzip2.docx", "sample-xz.docx"}) {
    auto [r, err] = extract_noting(ex, kDocx, fixture(file));
    ASSERT_EQ(r.status, ExtractStatus::Text) << file;
    EXPECT_EQ(r.text, want) << file;
    EXPECT_EQ(err, "");
  }
  run_table(ex,
            {
                {kDocx, fixture("no-document.docx"), std::nullopt},
                {kDocx, "not a zip archive", std::nullopt},
                {kDocx, fixture("sample-deflate.docx").substr(0, 300), std::nullopt},  // cut short
                {kDocx, "", std::nullopt},
                // The archive read as a spreadsheet has no shared strings.
                {kXlsx, fixture("sample-deflate.docx"), std::nullopt},
            });
}

TEST(ExtractText, SheetArchives) {
  TextExtractor ex(options());
  for (const char* file : {"sample-deflate.xlsx", "sample-bzip2.xlsx", "sample-xz.xlsx"}) {
    auto r = ex.extract(kXlsx, fixture(file));
    ASSERT_EQ(r.status, ExtractStatus::Text) << file;
    EXPECT_EQ(r.text, "Region North \xC3\xA9t\xC3\xA9 Revenue &amp; costs") << file;
  }
  run_table(ex, {{kXlsx, fixture("empty-strings.xlsx"), std::nullopt}});
}

TEST(ExtractText, ZipEntryByExactNameWithinTheReadLimit) {
  const std::string docx = fixture("sample-xz.docx");
  // Names match exactly: no prefix, suffix or case folding.
  EXPECT_FALSE(read_zip_entry(docx, "word/document", UINT64_MAX).has_value());
  EXPECT_FALSE(read_zip_entry(docx, "Word/document.xml", UINT64_MAX).has_value());
  auto whole = read_zip_entry(docx, "word/document.xml", UINT64_MAX);
  ASSERT_TRUE(whole.has_value());
  EXPECT_TRUE(whole->starts_with("<?xml"));
  auto part = read_zip_entry(docx, "word/document.xml", 10);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, whole->substr(0, 10));
  auto none = read_zip_entry(docx, "word/document.xml", 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
}

TEST(ExtractText, LimitCutsWholeCharacters) {
  // 9 bytes of limit over "aé€😀": the 9th byte falls inside 😀, so the text keeps 6 bytes.
  TextExtractor ex(options(9));
  auto r = ex.extract("text/plain", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  ASSERT_EQ(r.status, ExtractStatus::Text);
  EXPECT_EQ(r.text, "a\xC3\xA9\xE2\x82\xAC");

  // A 10 MiB plain object keeps the first 4194304 bytes under the default limit when a
  // character boundary falls there, up to three bytes fewer when one straddles it.
  TextExtractor dflt(options());
  std::string big(10 << 20, 'x');
  EXPECT_EQ(dflt.extract("text/plain", big).text.size(), kDefaultFtsMaxExtractBytes);
  big.replace(kDefaultFtsMaxExtractBytes - 1, 4, "\xF0\x9F\x98\x80");  // 😀 over limit-1 .. limit+2
  auto cut = dflt.extract("text/plain", big);
  ASSERT_EQ(cut.status, ExtractStatus::Text);
  EXPECT_EQ(cut.text, std::string(kDefaultFtsMaxExtractBytes - 1, 'x'));

  // The limit applies to every extractor's text. Archive entries are read only to four times
  // the limit: 48 bytes of XML hold no text at all, 240 bytes hold the start of it.
  TextExtractor small(options(12));
  EXPECT_EQ(small.extract("application/json", R"(["one","two","three"])").text, "one two thre");
  EXPECT_EQ(small.extract(kXlsx, fixture("sample-bzip2.xlsx")).status, ExtractStatus::NoText);
  EXPECT_EQ(small.extract(kDocx, fixture("sample-xz.docx")).status, ExtractStatus::NoText);
  TextExtractor sixty(options(60));
  EXPECT_EQ(sixty.extract(kXlsx, fixture("sample-bzip2.xlsx")).text,
            "Region North \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(sixty.extract(kDocx, fixture("sample-xz.docx")).text,
            "Quarterly report      Caf\xC3\xA9 pr");

  // 0 means no limit.
  TextExtractor unlimited(options(fts_max_extract_bytes_from("0")));
  EXPECT_EQ(unlimited.extract("text/plain", std::string(5 << 20, 'y')).text.size(), 5u << 20);
}

TEST(ExtractText, ZipBombIsReadOnlyToTheArchiveLimit) {
  // bomb.docx is 1.2 KiB holding a 1 GiB "word/document.xml" (bzip2). With a 1 MiB extraction
  // limit only 4 MiB of it is ever decompressed, and the text is the first 1 MiB of what the
  // markup leaves.
  TextExtractor ex(options(1 << 20));
  auto [r, err] = extract_noting(ex, kDocx, fixture("bomb.docx"));
  ASSERT_EQ(r.status, ExtractStatus::Text) << r.reason;
  EXPECT_EQ(err, "");
  ASSERT_EQ(r.text.size(), 1u << 20);
  EXPECT_TRUE(r.text.starts_with("bomb aaaa"));
  EXPECT_EQ(r.text.find_first_not_of('a', 5), std::string::npos);
}

// ---- PDF ---------------------------------------------------------------------------------------

TEST(ExtractPdf, TextOfAToolMadeAndAHandWrittenDocument) {
  TextExtractor ex(options());
  auto [r, err] = extract_noting(ex, "application/pdf", fixture("sample.pdf"));
  ASSERT_EQ(r.status, ExtractStatus::Text) << r.reason;
  EXPECT_EQ(err, "");
  // The layout is the library's; the words and their order are what matters.
  EXPECT_TRUE(r.text.starts_with("Quarterly Report")) << r.text;  // leading blanks trimmed
  const size_t fox = r.text.find("The quick brown fox jumps over the lazy dog.");
  const size_t zurich = r.text.find("Caf\xC3\xA9 prices rose in Z\xC3\xBCrich.");
  const size_t zebras = r.text.find("Second page mentions zebras.");
  EXPECT_NE(fox, std::string::npos);
  EXPECT_NE(zurich, std::string::npos);
  ASSERT_NE(zebras, std::string::npos);
  EXPECT_TRUE(fox < zurich && zurich < zebras);
  EXPECT_TRUE(r.text.ends_with("zebras.")) << "trailing blanks trimmed";

  auto hello = ex.extract("APPLICATION/PDF", fixture("hello.pdf"));
  ASSERT_EQ(hello.status, ExtractStatus::Text) << hello.reason;
  EXPECT_EQ(hello.text, "Hello from a hand-written page");

  // The extraction limit cuts the trimmed text: the 35 blanks before the title do not count,
  // although they are more than the four times the limit that is read of the rest.
  TextExtractor small(options(9));
  EXPECT_EQ(small.extract("application/pdf", fixture("sample.pdf")).text, "Quarterly");
}

TEST(ExtractPdf, DamagedDocumentsGiveNoTextAndTheNextOneStillWorks) {
  TextExtractor ex(options());
  const std::string pdf = fixture("sample.pdf");
  const std::string damaged[] = {
      pdf.substr(0, pdf.size() / 2),  // cut in the middle: no cross-reference, no trailer
      "%PDF-1.4\n" + std::string(2000, '\x13'),
      "not a PDF at all",
      "",
  };
  for (const auto& bytes : damaged) {
    auto [r, err] = extract_noting(ex, "application/pdf", bytes);
    EXPECT_EQ(r.status, ExtractStatus::NoText) << r.reason;
    EXPECT_EQ(err, "");  // a document the library refuses is not an abnormal end
  }
  EXPECT_EQ(ex.extract("application/pdf", fixture("hello.pdf")).text,
            "Hello from a hand-written page");
}

TEST(ExtractPdf, MemoryHogEndsOnlyItsJobWithTheGuardLine) {
  // memory-hog.pdf (1.1 KiB) holds a 100 MB content stream whose one array the library keeps
  // as 50 million objects: the helper's address-space limit stops it.
  TextExtractor ex(options());
  auto [r, err] = extract_noting(ex, "application/pdf", fixture("memory-hog.pdf"));
  EXPECT_EQ(r.status, ExtractStatus::Aborted);
  EXPECT_EQ(r.reason, "the PDF helper ran out of memory");
  EXPECT_EQ(err, kGuardLine);
  // The extractor goes on with the next object.
  auto next = extract_noting(ex, "application/pdf", fixture("hello.pdf"));
  EXPECT_EQ(next.first.text, "Hello from a hand-written page");
  EXPECT_EQ(next.second, "");
}

// A stand-in for the helper, written as a shell script into `dir`.
std::string fake_helper(const talvo::testing::TempDir& dir, const std::string& name,
                        const std::string& body) {
  const std::string path = (dir / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ExtractPdf, HelperCrashCpuLimitAndTimeoutEndOnlyTheirJob) {
  talvo::testing::TempDir dir;
  struct Case {
    std::string name, body;
    std::chrono::milliseconds timeout;
    std::string reason_start;
  };
  const Case cases[] = {
      {"crash", "cat >/dev/null; kill -SEGV $$", 60s, "the PDF helper was ended by signal 11"},
      {"abort", "cat >/dev/null; kill -ABRT $$", 60s, "the PDF helper was ended by signal 6"},
      {"spin", "cat >/dev/null; while :; do :; done", 60s, "the PDF helper was ended by signal"},
      {"hang", "cat >/dev/null; exec sleep 60", 300ms, "the PDF helper timed out after 300 ms"},
      {"fails", "cat >/dev/null; exit 7", 60s, "the PDF helper failed (status 7)"},
  };
  for (const auto& c : cases) {
    TextExtractorOptions o = options();
    o.pdf.program = fake_helper(dir, c.name, c.body);
    o.pdf.cpu_seconds = 1;
    o.pdf.timeout = c.timeout;
    TextExtractor ex(o);
    auto [r, err] = extract_noting(ex, "application/pdf", fixture("hello.pdf"));
    EXPECT_EQ(r.status, ExtractStatus::Aborted) << c.name;
    EXPECT_TRUE(r.reason.starts_with(c.reason_start)) << c.name << ": " << r.reason;
    EXPECT_EQ(err, kGuardLine) << c.name;
    // Other content types are not affected by the helper.
    EXPECT_EQ(ex.extract("text/plain", "still fine").text, "still fine");
  }
}

TEST(ExtractPdf, HelperOutputIsDecodedLossilyAndTrimmed) {
  talvo::testing::TempDir dir;
  TextExtractorOptions o = options();
  o.pdf.program =
      fake_helper(dir, "odd", "cat >/dev/null; printf '\\n\\t bad \\377 byte\\342\\200\\203\\n'");
  TextExtractor ex(o);
  auto r = ex.extract("application/pdf", "%PDF-1.4");
  ASSERT_EQ(r.status, ExtractStatus::Text);
  EXPECT_EQ(r.text, "bad \xEF\xBF\xBD byte");  // U+2003 (em space) is trimmed too

  // Leading blanks far beyond what is kept of the rest (4 x 4 bytes), arriving in several
  // pieces; the last one (U+3000) is split between two writes.
  o.max_extract_bytes = 4;
  o.pdf.program = fake_helper(dir, "padded",
                              "cat >/dev/null; head -c 200000 /dev/zero | tr '\\0' ' '; "
                              "printf '\\343'; sleep 0.2; printf '\\200\\200word and more'");
  auto padded = TextExtractor(o).extract("application/pdf", "%PDF");
  ASSERT_EQ(padded.status, ExtractStatus::Text) << padded.reason;
  EXPECT_EQ(padded.text, "word");

  o.pdf.program = fake_helper(dir, "blank", "cat >/dev/null; printf '\\n  \\n'");
  EXPECT_EQ(TextExtractor(o).extract("application/pdf", "%PDF").status, ExtractStatus::NoText);
}

TEST(ExtractPdf, MissingHelperGivesNoTextAndOneNotice) {
  TextExtractorOptions o = options();
  o.pdf.program = "/nonexistent/talvo-extract";
  TextExtractor ex(o);
  auto [first, err1] = extract_noting(ex, "application/pdf", fixture("hello.pdf"));
  auto [second, err2] = extract_noting(ex, "application/pdf", fixture("hello.pdf"));
  EXPECT_EQ(first.status, ExtractStatus::NoText);
  EXPECT_EQ(second.status, ExtractStatus::NoText);
  EXPECT_EQ(err1,
            "[fts] PDF text extraction is unavailable (cannot start /nonexistent/talvo-extract: "
            "No such file or directory); PDF objects get no text\n");
  EXPECT_EQ(err2, "");  // once per extractor
}

TEST(ExtractPdf, DefaultHelperIsBesideTheRunningProgram) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(default_extract_program(),
            (std::filesystem::path(self).parent_path() / "talvo-extract").string());
}

}  // namespace
}  // namespace talvo
