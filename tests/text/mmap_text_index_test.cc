// The ".mtidx" file: golden bytes, the open refusals in order, lookups, the writer's refusals,
// sealed files and failed writes.
#include "text/mmap_text_index.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "storage/file_stamp_util.h"
#include "test_util.h"
#include "util/bytes.h"
#include "util/fs_fault.h"

namespace talvo {
namespace {

using testing::TempDir;

// A failed read is recorded as a test failure but does not stop the test: the caller goes on with
// an empty string, so a later comparison usually fails too.
std::string read_bytes(const fs::Path& p) {
  auto r = fs::read_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? *r : std::string();
}

// Truncating first matters because the damaged images differ in length: a longer earlier image
// would otherwise leave its tail behind. ASSERT returns from this helper, not from the calling
// test.
void write_bytes(const fs::Path& p, std::string_view b) {
  auto f = fs::open(p, fs::OpenMode::Truncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write_at(0, b).has_value());
}

// Gives the full display text, which carries the "io error: " prefix. The case tables compare
// `message()` instead, which has no prefix. "opened" stands for success, so one comparison covers
// both outcomes.
std::string open_error(const fs::Path& p, const EncryptionKey* key = nullptr) {
  auto r = MmapTextIndex::open(p, key);
  if (r) return "opened";
  return r.error().display();
}

// The postings must be in the order they are to be stored, since the helper passes them on
// untouched.
struct Term {
  std::string term;
  std::vector<TextPosting> postings;
};

// Writes a file through the writer; returns the error text or "".
std::string write_index(const fs::Path& p, const std::vector<std::string>& fields,
                        uint64_t token_total,
                        const std::vector<std::pair<uint64_t, uint32_t>>& docs,
                        const std::vector<Term>& terms, const EncryptionKey* key = nullptr) {
  // The declared document count is taken from `docs`, so this helper cannot provoke the "doc table
  // incomplete" refusal; `WriterRefusals` drives the writer by hand for that.
  auto w = TextIndexWriter::create(p, fields, token_total, docs.size(), key);
  if (!w) return w.error().display();
  // All documents go in before the first term. A refused row returns at once and drops the writer
  // without `finish`, which is the step that puts the file in place.
  for (const auto& [id, len] : docs)
    if (auto r = w->push_doc(id, len); !r) return r.error().display();
  for (const Term& t : terms)
    if (auto r = w->push_term(t.term, t.postings); !r) return r.error().display();
  auto r = w->finish();
  return r ? "" : r.error().display();
}

// Turns digit pairs into bytes and skips blanks between pairs, so "0100 0400" gives 01 00 04 00. A
// blank inside a pair would break the parse, and a lone last digit is dropped.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Pins the on-disk layout byte by byte, so a change of field widths, order or endianness fails
// here even when writer and reader still agree with each other.
TEST(MtidxFile, GoldenBytes) {
  TempDir dir;
  const fs::Path p = dir / "c.mtidx";
  // No documents: header only, 10 + the field entries + 32 bytes.
  ASSERT_EQ(write_index(p, {"body"}, 0, {}, {}), "");
  // The comparison takes the image out of the file first, because the file on disk is longer than
  // the image by its stamp.
  EXPECT_EQ(testing::stamped_image(read_bytes(p)), unhex("544c5449 01000000 0100 0400 626f6479"
                                                         " 0000000000000000 00000000 00000000"
                                                         " 0000000000000000 0000000000000000"));
  EXPECT_FALSE(fs::exists(dir / "c.mtidx.tmp").value());
  // One document (id 7, three tokens) with "cat" twice and "dog" once.
  ASSERT_EQ(write_index(p, {"body"}, 3, {{7, 3}}, {{"cat", {{7, 2}}}, {"dog", {{7, 1}}}}), "");
  // After the field table come the token total 3, one document, two terms, 0x18 = 24 bytes of
  // postings (two rows of 12) and 6 bytes of strings. A term row is 22 bytes: string offset,
  // string length, postings offset, count. "dog" therefore has string offset 3 and postings offset
  // 0x0c = 12, just behind those of "cat".
  EXPECT_EQ(testing::stamped_image(read_bytes(p)),
            unhex("544c5449 01000000 0100 0400 626f6479"
                  " 0300000000000000 01000000 02000000"
                  " 1800000000000000 0600000000000000"
                  " 0700000000000000 03000000"  // doc row
                  " 0700000000000000 02000000"  // cat postings
                  " 0700000000000000 01000000"  // dog postings
                  " 0000000000000000 0300 0000000000000000 01000000"
                  " 0300000000000000 0300 0c00000000000000 01000000"
                  " 636174 646f67"));
  auto x = MmapTextIndex::open(p);
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ(x->fields(), std::vector<std::string>{"body"});
  EXPECT_EQ(x->token_total(), 3u);
  EXPECT_EQ(x->doc_count(), 1u);
  EXPECT_EQ(x->term_count(), 2u);
  EXPECT_EQ(x->doc_len(7), 3u);
  // An unknown id gives no value, which is distinct from a stored length of 0.
  EXPECT_EQ(x->doc_len(8), std::nullopt);
  auto dog = x->find_term("dog");
  ASSERT_TRUE(dog.has_value());
  EXPECT_EQ(dog->count, 1u);
  // The posting number counts from the start of the term's own postings, so 0 is the first posting
  // of "dog" although it is the second row of the section.
  EXPECT_EQ(x->posting(*dog, 0), (TextPosting{7, 1}));
}

TEST(MtidxFile, LookupsOverManyTermsAndDocs) {
  TempDir dir;
  const fs::Path p = dir / "big.mtidx";
  // Enough rows to pass the 8 KiB buffer many times; an empty field path; prefix terms.
  std::vector<std::pair<uint64_t, uint32_t>> docs;
  // Multiplying by 3 leaves gaps between the ids for the failed lookups below. Every seventh
  // document has length 0, which must be found as 0 and not read as absent.
  for (uint64_t id = 1; id <= 3000; ++id) docs.emplace_back(id * 3, static_cast<uint32_t>(id % 7));
  std::vector<Term> terms;
  for (int t = 0; t < 500; ++t) {
    Term term{"t" + std::to_string(t), {}};
    // Start and step vary with the term so that the posting lists differ in length and offset. For
    // t = 7 the start is 3 and the step 6, which gives ids 9, 27, 45 and so on, each with
    // frequency 8.
    for (uint64_t id = 1 + t % 5; id <= 3000; id += 5 + t % 3)
      term.postings.push_back({id * 3, static_cast<uint32_t>(t + 1)});
    terms.push_back(std::move(term));
  }
  // The writer refuses terms out of byte order, and the numbers are not padded: "t10" has to come
  // before "t2".
  std::sort(terms.begin(), terms.end(),
            [](const Term& a, const Term& b) { return a.term < b.term; });
  // Both new terms sort before "t0", and "ab" before its extension "abc", so inserting at the
  // front keeps the order without a second sort.
  terms.insert(terms.begin(), Term{"ab", {{3, 1}}});
  terms.insert(terms.begin() + 1, Term{"abc", {{6, 2}}});
  // The token total is stored as given and not checked against the lengths: those add up to 8998
  // here, not 12345.
  ASSERT_EQ(write_index(p, {"", "a.b"}, 12345, docs, terms), "");
  auto x = MmapTextIndex::open(p);
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ(x->fields(), (std::vector<std::string>{"", "a.b"}));
  EXPECT_EQ(x->token_total(), 12345u);
  ASSERT_EQ(x->term_count(), terms.size());
  for (size_t i = 0; i < terms.size(); ++i) {
    auto row = x->find_term(terms[i].term);
    ASSERT_TRUE(row.has_value()) << terms[i].term;
    EXPECT_EQ(row->term, terms[i].term);
    std::vector<TextPosting> got;
    // The postings are collected through the visitor and compared as a list, so their order and
    // number are checked along with their values.
    x->for_each_posting(*row, [&](TextPosting p) { got.push_back(p); });
    EXPECT_EQ(got, terms[i].postings) << terms[i].term;
    // The term's place in the sorted input is its row number in the file.
    EXPECT_EQ(x->term_at(static_cast<uint32_t>(i)).term, terms[i].term);
  }
  EXPECT_EQ(x->term_at(0).term, "ab");
  EXPECT_EQ(x->term_at(1).term, "abc");
  // The misses fall before the first term (""  and "a"), between two terms ("abd", "t"), and after
  // the last one, "t99" ("t9999", "zzz"). Several are prefixes or extensions of stored terms,
  // which must not count as matches.
  for (const char* missing : {"", "a", "abd", "t", "t9999", "zzz"})
    EXPECT_FALSE(x->find_term(missing).has_value()) << missing;
  for (const auto& [id, len] : docs) EXPECT_EQ(x->doc_len(id), len);
  // Covers ids below the first row (3), in the gaps, one above the last row (9000) and the largest
  // 64-bit value.
  for (uint64_t id : {0ull, 1ull, 4ull, 9001ull, ~0ull}) EXPECT_FALSE(x->doc_len(id).has_value());
  EXPECT_EQ(x->doc_at(2999).id, 9000u);
}

// The same content written streamed (no key) and built in memory (key) is the same image.
TEST(MtidxFile, SealedFileMatchesPlainImage) {
  TempDir dir;
  // Encryption keys here are made from 32 bytes. `other` is an equally well-formed key, so its
  // failure further down comes from the mismatch and not from its shape.
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  auto other = EncryptionKey::from_bytes(std::string(32, 'o'));
  ASSERT_TRUE(key && other);
  std::vector<std::pair<uint64_t, uint32_t>> docs;
  std::vector<Term> terms;
  for (uint64_t id = 1; id <= 2000; ++id) docs.emplace_back(id, 5);
  for (int t = 0; t < 300; ++t) {
    // Padding to four digits makes creation order equal to byte order ("w0002" before "w0010"), so
    // no sort is needed before writing.
    Term term{fmt::format("w{:04}", t), {}};
    // Term t starts at document 1 + t, so the last term, t = 299, still has postings from document
    // 300 on.
    for (uint64_t id = 1 + t; id <= 2000; id += 7) term.postings.push_back({id, 1});
    terms.push_back(std::move(term));
  }
  ASSERT_EQ(write_index(dir / "plain.mtidx", {"f"}, 10000, docs, terms), "");
  ASSERT_EQ(write_index(dir / "sealed.mtidx", {"f"}, 10000, docs, terms, key->get()), "");
  const std::string plain = testing::stamped_image(read_bytes(dir / "plain.mtidx"));
  const std::string sealed = testing::stamped_image(read_bytes(dir / "sealed.mtidx"));
  // The plain magic must not show up in the sealed bytes.
  EXPECT_EQ(sealed.find("TLTI"), std::string::npos);
  // Decrypting by hand, without the reader, shows that sealing wraps the whole image and changes
  // nothing inside it.
  auto opened = crypto_open(**key, sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, plain);

  auto x = MmapTextIndex::open(dir / "sealed.mtidx", key->get());
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ(x->doc_count(), 2000u);
  EXPECT_TRUE(x->find_term("w0123").has_value());
  // With the wrong key the failure comes from decryption, before the image is looked at. With no
  // key the sealed bytes are read as a plain image and fail at the magic instead.
  EXPECT_TRUE(open_error(dir / "sealed.mtidx", other->get()).starts_with("decryption error"));
  EXPECT_EQ(open_error(dir / "sealed.mtidx"), "io error: not an TLTI file");
}

// A valid file with one doc and one term, from which the damaged cases are cut.
std::string valid_image() {
  // The image is built by hand and not by the writer, so the reader's checks are tested against
  // the layout itself. It carries no stamp, and the reader accepts that.
  std::string b = "TLTI";
  append_le<uint32_t>(b, 1);
  append_le<uint16_t>(b, 1);
  append_le<uint16_t>(b, 1);
  b += "f";
  append_le<uint64_t>(b, 2);   // token total
  append_le<uint32_t>(b, 2);   // D
  append_le<uint32_t>(b, 2);   // T
  append_le<uint64_t>(b, 24);  // P
  append_le<uint64_t>(b, 4);   // S
  // Two document rows of 12 bytes with ascending ids 5 and 9, each of length 1.
  for (uint64_t id : {5, 9}) {
    append_le<uint64_t>(b, id);
    append_le<uint32_t>(b, 1);
  }
  // One posting for each term: "aa" occurs in document 5, "bb" in document 9. Together they fill
  // the 24 bytes declared as P.
  for (uint64_t id : {5, 9}) {
    append_le<uint64_t>(b, id);
    append_le<uint32_t>(b, 1);
  }
  // Appends one 22-byte term row: string offset at 0, string length at 8, postings offset at 10,
  // count at 18. The damaged cases patch at these positions.
  auto row = [&](uint64_t so, uint16_t sl, uint64_t po, uint32_t n) {
    append_le<uint64_t>(b, so);
    append_le<uint16_t>(b, sl);
    append_le<uint64_t>(b, po);
    append_le<uint32_t>(b, n);
  };
  row(0, 2, 0, 1);
  row(2, 2, 12, 1);
  b += "aabb";
  return b;
}

// 4 bytes of magic, 4 of version, 2 of field count, 2 of name length and the one-byte name "f"
// make 13. The 32 fixed header bytes follow.
constexpr size_t kG = 13;  // offset after the one-field table of `valid_image`

TEST(MtidxFile, OpenRefusalsInOrder) {
  TempDir dir;
  const fs::Path p = dir / "x.mtidx";
  const std::string ok = valid_image();
  // Overwrites bytes in place and keeps the length, so a patched case does not trip the length
  // check unless the patched value itself calls for it.
  auto patch = [&](size_t off, std::string_view bytes) {
    std::string b = ok;
    b.replace(off, bytes.size(), bytes);
    return b;
  };
  auto le32 = [](uint32_t v) {
    std::string s;
    append_le<uint32_t>(s, v);
    return s;
  };
  auto le64 = [](uint64_t v) {
    std::string s;
    append_le<uint64_t>(s, v);
    return s;
  };
  // The document rows start at 13 + 32 = 45. Two document rows and two postings, 24 bytes each
  // pair, put the first term row at 93.
  const size_t docs = kG + 32, terms = docs + 24 + 24;
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // Several cases hold two faults and pin which one is reported: a bad version wins over a file
  // cut to 11 bytes. The range cases step just over the limit: string offset 3 plus length 2 is 5
  // of 4 bytes, postings offset 13 plus 12 is 25 of 24. Setting the second string offset to 0
  // makes both terms "aa", so equal neighbours count as out of order.
  const std::vector<Case> cases = {
      {"empty", "", "not an TLTI file"},
      {"nine bytes", ok.substr(0, 9), "not an TLTI file"},
      {"magic", patch(0, "TLTX"), "not an TLTI file"},
      {"version", patch(4, le32(2)), "unsupported TLTI version"},
      {"version over a short file", patch(4, le32(2)).substr(0, 11), "unsupported TLTI version"},
      {"field length cut", ok.substr(0, 11), "truncated field table"},
      {"field name cut", patch(10, std::string("\x05\x00", 2)).substr(0, 14),
       "truncated field name"},
      {"field name", patch(12, "\xFF"), "field name not UTF-8"},
      {"no fields, no header", std::string("TLTI\x01\x00\x00\x00\x00\x00", 10), "truncated header"},
      {"header cut", ok.substr(0, kG + 31), "truncated header"},
      {"one byte more", ok + "x", "TLTI length mismatch"},
      {"one byte less", ok.substr(0, ok.size() - 1), "TLTI length mismatch"},
      {"postings size wraps", patch(kG + 16, le64(~0ull - 10)), "TLTI length mismatch"},
      {"string size wraps", patch(kG + 24, le64(~0ull)), "TLTI length mismatch"},
      {"doc rows out of order", patch(docs + 12, le64(5)), "TLTI doc table out of order"},
      {"term string outside", patch(terms + 22, le64(3)), "TLTI term row out of range"},
      {"term postings outside", patch(terms + 22 + 10, le64(13)), "TLTI term row out of range"},
      {"posting count outside", patch(terms + 18, le32(3)), "TLTI term row out of range"},
      {"terms out of order", patch(terms + 22, le64(0)), "TLTI term table out of order"},
  };
  // The undamaged image has to open first; otherwise a mistake in `valid_image` could make the
  // refusals below pass for the wrong reason.
  write_bytes(p, ok);
  ASSERT_EQ(open_error(p), "opened");
  for (const Case& c : cases) {
    write_bytes(p, c.bytes);
    auto r = MmapTextIndex::open(p);
    ASSERT_FALSE(r.has_value()) << c.what;
    const auto* io = r.error().get_if<EngineError::Io>();
    ASSERT_NE(io, nullptr) << c.what;
    // Damage to the content is reported as InvalidData, whichever check finds it, while the writer
    // reports its own refusals as InvalidInput.
    EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData) << c.what;
    EXPECT_EQ(io->error.message(), c.error) << c.what;
  }
  // A missing file keeps the system's error text and names the path, so it can be told apart from
  // a damaged one.
  EXPECT_EQ(open_error(dir / "missing.mtidx"), "io error: " + (dir / "missing.mtidx").string() +
                                                   ": No such file or directory (os error 2)");
}

TEST(MtidxFile, WriterRefusals) {
  TempDir dir;
  const fs::Path p = dir / "w.mtidx";
  ASSERT_EQ(write_index(p, {"f"}, 1, {{1, 1}}, {{"old", {{1, 1}}}}), "");
  // The bytes of a good file are kept to show that none of the refused writes below replaces it.
  const std::string before = read_bytes(p);
  {
    // Three documents are declared and two pushed. The gap can only be seen at `finish`, which
    // must then refuse. The block destroys the writer before the file is compared.
    auto w = TextIndexWriter::create(p, std::vector<std::string>{"f"}, 0, 3);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->push_doc(1, 1).has_value());
    ASSERT_TRUE(w->push_doc(2, 1).has_value());
    auto r = w->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "io error: doc table incomplete: 2 of 3 pushed");
    EXPECT_EQ(r.error().get_if<EngineError::Io>()->error.kind(), IoError::Kind::InvalidInput);
  }
  EXPECT_EQ(read_bytes(p), before);
  // Ids must strictly increase, so a repeated id is refused just like a smaller one.
  EXPECT_EQ(write_index(p, {"f"}, 0, {{2, 1}, {2, 1}}, {}), "io error: doc rows out of order");
  // "ab" after "abc" is a step back, because a prefix sorts first; the next case shows that an
  // equal term is refused as well.
  EXPECT_EQ(write_index(p, {"f"}, 0, {{1, 1}}, {{"abc", {{1, 1}}}, {"ab", {{1, 1}}}}),
            "io error: terms out of order");
  EXPECT_EQ(write_index(p, {"f"}, 0, {{1, 1}}, {{"ab", {{1, 1}}}, {"ab", {{1, 1}}}}),
            "io error: terms out of order");
  EXPECT_EQ(write_index(p, {"f"}, 0, {{1, 1}}, {{"ab", {}}}), "io error: term without postings");
  // Term and field path lengths are stored in 16 bits, so 65535 is the longest and 65536 the first
  // refused.
  EXPECT_EQ(write_index(p, {"f"}, 0, {{1, 1}}, {{std::string(65536, 'a'), {{1, 1}}}}),
            "io error: term too long");
  EXPECT_EQ(write_index(p, {std::string(65536, 'f')}, 0, {}, {}), "io error: field path too long");
  // The document count is stored in 32 bits. 2^32 is the first value that does not fit, and
  // `create` refuses it before any row is pushed.
  auto big = TextIndexWriter::create(p, std::vector<std::string>{}, 0, 1ull << 32);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "io error: too many documents");
  EXPECT_EQ(read_bytes(p), before);
  // A term of exactly 65535 bytes fits.
  const std::string longest(65535, 'z');
  ASSERT_EQ(write_index(p, {"f"}, 1, {{1, 1}}, {{longest, {{1, 1}}}}), "");
  auto x = MmapTextIndex::open(p);
  ASSERT_TRUE(x.has_value());
  EXPECT_TRUE(x->find_term(longest).has_value());
}

// The parameter says whether the file is sealed, since the plain and the sealed file reach the
// disk by different paths.
class MtidxFaults : public ::testing::TestWithParam<bool> {};

// Every failed write, the failed file flush and the failed rename leave the old file; a failed
// folder flush does not fail the write.
TEST_P(MtidxFaults, FailedWriteKeepsOldFile) {
  const bool sealed = GetParam();
  TempDir dir;
  auto key = EncryptionKey::from_bytes(std::string(32, 'k'));
  ASSERT_TRUE(key);
  const EncryptionKey* k = sealed ? key->get() : nullptr;
  const fs::Path p = dir / "f.mtidx";
  auto write_old = [&] { return write_index(p, {"f"}, 1, {{1, 1}}, {{"old", {{1, 1}}}}, k); };
  // 2000 document rows and 2000 postings of 12 bytes come to about 48000 bytes, enough to flush
  // the writer's buffer several times.
  std::vector<std::pair<uint64_t, uint32_t>> docs;
  std::vector<Term> terms{{"new", {}}};
  for (uint64_t id = 1; id <= 2000; ++id) {
    docs.emplace_back(id, 1);
    terms[0].postings.push_back({id, 1});
  }
  auto write_new = [&] { return write_index(p, {"f"}, 2000, docs, terms, k); };
  // Opening the file proves that it is whole, and the two lookups prove that it is the earlier
  // version and not a mixture.
  auto holds_old = [&] {
    auto x = MmapTextIndex::open(p, k);
    return x && x->find_term("old").has_value() && !x->find_term("new").has_value();
  };

  auto faults = std::make_shared<fs::FaultFs>();
  fs::install(faults);
  ASSERT_EQ(write_old(), "");
  // The counter runs on over all writes, so the cost of writing the new file is the difference
  // around one clean run. That number bounds the loop below.
  const uint64_t w0 = faults->count(fs::FaultFs::Op::Write);
  ASSERT_EQ(write_new(), "");
  const uint64_t writes = faults->count(fs::FaultFs::Op::Write) - w0;
  EXPECT_GT(writes, sealed ? 0u : 3u);  // streamed through the buffer in several writes
  // The old file is written before the fault is armed, so that the nth write counted is one of the
  // new file's.
  for (uint64_t nth = 1; nth <= writes; ++nth) {
    ASSERT_EQ(write_old(), "");
    faults->fail_nth(fs::FaultFs::Op::Write, nth, EIO);
    EXPECT_NE(write_new(), "") << "write " << nth;
    EXPECT_TRUE(holds_old()) << "write " << nth;
  }
  const std::string tmp = p.string() + ".tmp";
  // The error text names the path of the failing step: the temporary file for open and flush, both
  // paths for the rename. These cases need no fresh old file, since a failure leaves the one from
  // the loop in place.
  const std::pair<fs::FaultFs::Op, std::string> failures[] = {
      {fs::FaultFs::Op::Fsync, tmp},
      {fs::FaultFs::Op::Rename, tmp + " -> " + p.string()},
      {fs::FaultFs::Op::Open, tmp}};
  for (const auto& [op, about] : failures) {
    faults->clear_failures();
    faults->fail_nth(op, 1, EIO);
    EXPECT_EQ(write_new(), "io error: " + about + ": Input/output error (os error 5)");
    EXPECT_TRUE(holds_old());
  }
  faults->clear_failures();
  // The folder flush: the new file is in place, but its name is not durable, which the write
  // says.
  faults->fail_nth(fs::FaultFs::Op::Fsync, 2, EIO);
  EXPECT_EQ(write_new(), "io error: " + dir.path().string() + ": Input/output error (os error 5)");
  // The fault layer is process-wide, so it is removed before the result is read and before other
  // tests run.
  fs::install(nullptr);
  auto x = MmapTextIndex::open(p, k);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->find_term("new")->count, 2000u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndSealed, MtidxFaults, ::testing::Bool());

// ---- The blob search index file ---------------------------------------------------------------

TEST(TltbFile, EmptyFileAndOpenRefusalsInOrder) {
  TempDir dir;
  const fs::Path p = dir / "index.mtidx";
  {
    // No documents and no terms is a valid file, and `finish` writes it in full.
    auto w = BlobIndexWriter::create(p, 0, 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->finish().has_value());
  }
  // The image alone: the cases below read as files without a stamp.
  const std::string empty = testing::stamped_image(read_bytes(p));
  // The lengths are given explicitly because the literal contains zero bytes, at which it would
  // otherwise end. The header is 8 + 40 = 48 bytes.
  EXPECT_EQ(empty, std::string("TLTB\x01\0\0\0", 8) + std::string(40, '\0'));
  auto x = MmapBlobIndex::open(p);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->doc_count(), 0u);
  // Row access gives an optional value here, so a row number past the end reads as absent.
  EXPECT_FALSE(x->doc_at(0).has_value());
  EXPECT_FALSE(x->find_term("a").has_value());

  std::string wrong_version = empty;
  // The version is little-endian, so its low byte is at offset 4, right behind the magic.
  wrong_version[4] = 2;
  std::string wraps = empty;
  for (size_t i = 24; i < 32; ++i) wraps[i] = '\xFF';  // P near 2^64
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The version is judged before the header length, hence a 20-byte file with version 2 reports
  // the version. The wrapping sizes must end as a length mismatch and not add up to a plausible
  // file size.
  const std::vector<Case> cases = {
      {"empty", "", "not an TLTB file"},
      {"seven bytes", empty.substr(0, 7), "not an TLTB file"},
      {"magic", "TLTX" + empty.substr(4), "not an TLTB file"},
      {"version", wrong_version, "unsupported TLTB version"},
      {"version over a short file", wrong_version.substr(0, 20), "unsupported TLTB version"},
      {"short header", empty.substr(0, 20), "truncated header"},
      {"one byte more", empty + "x", "TLTB length mismatch"},
      {"sums wrap", wraps, "TLTB length mismatch"},
  };
  for (const Case& c : cases) {
    write_bytes(p, c.bytes);
    auto r = MmapBlobIndex::open(p);
    ASSERT_FALSE(r.has_value()) << c.what;
    const auto* io = r.error().get_if<EngineError::Io>();
    ASSERT_NE(io, nullptr) << c.what;
    EXPECT_EQ(io->error.kind(), IoError::Kind::InvalidData) << c.what;
    EXPECT_EQ(io->error.message(), c.error) << c.what;
  }
}

TEST(TltbFile, RowsReadAsStoredAndWithinTheFile) {
  TempDir dir;
  const fs::Path p = dir / "index.mtidx";
  {
    // The token total 9 is the sum of the three document lengths 2, 3 and 4.
    auto w = BlobIndexWriter::create(p, 9, 3);
    ASSERT_TRUE(w.has_value());
    // `push_doc` returns the row number, counted from 0, and postings refer to documents by that
    // number.
    EXPECT_EQ(w->push_doc("a", "x", 2, 10).value(), 0u);
    EXPECT_EQ(w->push_doc("a", "y\xFF", 3, 11).value(), 1u);  // key bytes not UTF-8
    EXPECT_EQ(w->push_doc("ab", "", 4, 12).value(), 2u);
    // The same row may come more than once within a term, here rows 0 and 2 with a different
    // second value.
    const std::vector<BlobFilePosting> five = {{0, 1}, {0, 2}, {1, 1}, {2, 1}, {2, 7}};
    ASSERT_TRUE(w->push_term("alpha", five).has_value());
    ASSERT_TRUE(w->push_term("beta", std::vector<BlobFilePosting>{{1, 3}}).has_value());
    ASSERT_TRUE(w->finish().has_value());
  }
  auto x = MmapBlobIndex::open(p);
  ASSERT_TRUE(x.has_value()) << x.error();
  EXPECT_EQ(x->token_total(), 9u);
  const auto row = x->doc_at(1);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->bucket, "a");
  EXPECT_EQ(row->key, "y\xFF");
  EXPECT_EQ(row->token_length, 3u);
  EXPECT_EQ(row->text_bytes, 11u);
  EXPECT_EQ(x->find_doc("a", "y\xFF"), 1u);
  EXPECT_EQ(x->find_doc("ab", ""), 2u);
  EXPECT_FALSE(x->find_doc("a", "").has_value());
  // Bucket and key are compared separately: "" with "ax" must not match the row "a" with "x",
  // although both join to the same text.
  EXPECT_FALSE(x->find_doc("", "ax").has_value());
  // The second term's postings start after the first term's five: offset 40.
  const auto beta = x->find_term("beta");
  ASSERT_TRUE(beta.has_value());
  EXPECT_EQ(beta->postings_offset, 40u);
  EXPECT_EQ(x->posting(*beta, 0), (BlobFilePosting{1, 3}));
  EXPECT_FALSE(x->find_term("alph").has_value());
  EXPECT_FALSE(x->doc_at(3).has_value());
  EXPECT_FALSE(x->term_at(2).has_value());

  // Rows whose strings or postings point outside their sections read as absent.
  std::string b = read_bytes(p);
  // The header takes 48 bytes and a document row 24, so row 1 starts at 72. The term rows follow
  // three document rows and six 8-byte postings, and the second is 22 bytes further on, at 190.
  const size_t doc_row1 = 48 + 24, term_row1 = 48 + 3 * 24 + 6 * 8 + 22;
  std::string damaged = b;
  // The string offset 1000 lies outside the strings. The postings offset becomes 2^64 - 4, where
  // adding one 8-byte posting wraps round to 4, so a plain sum would look in range.
  store_le<uint64_t>(damaged.data() + doc_row1, 1000);
  store_le<uint64_t>(damaged.data() + term_row1 + 10, ~0ull - 3);  // postings offset wraps
  write_bytes(p, damaged);
  x = MmapBlobIndex::open(p);
  // The file still opens: row contents are checked when a row is read, unlike the TLTI reader,
  // which refuses bad rows at open. Undamaged neighbours stay readable.
  ASSERT_TRUE(x.has_value());
  EXPECT_FALSE(x->doc_at(1).has_value());
  EXPECT_TRUE(x->doc_at(2).has_value());
  EXPECT_FALSE(x->term_at(1).has_value());
  EXPECT_FALSE(x->find_term("beta").has_value());
  EXPECT_TRUE(x->term_at(0).has_value());
}

TEST(TltbFile, WriterRefusals) {
  TempDir dir;
  const fs::Path p = dir / "index.mtidx";
  {
    auto w = BlobIndexWriter::create(p, 0, 0);
    ASSERT_TRUE(w && w->finish().has_value());
  }
  const std::string before = read_bytes(p);
  // Runs the steps in order, stopping at the first error; then finishes.
  struct Doc {
    std::string bucket, key;
  };
  // Hides the outer `Term` because blob postings hold a row number where text postings hold a
  // document id.
  struct Term {
    std::string term;
    std::vector<BlobFilePosting> postings;
  };
  // Three documents are declared for every attempt. The cases with fewer must therefore be refused
  // by a push, or end in the incomplete-table error.
  auto attempt = [&](const std::vector<Doc>& docs, const std::vector<Term>& terms) {
    auto w = BlobIndexWriter::create(p, 0, 3);
    if (!w) return w.error().display();
    for (const Doc& d : docs)
      if (auto r = w->push_doc(d.bucket, d.key, 1, 1); !r) return r.error().display();
    for (const Term& t : terms)
      if (auto r = w->push_term(t.term, t.postings); !r) return r.error().display();
    auto r = w->finish();
    return r ? std::string() : r.error().display();
  };
  EXPECT_EQ(attempt({{"a", "x"}, {"b", "x"}}, {}), "io error: doc table incomplete: 2 of 3 pushed");
  // The bucket is compared first and the key second, as the next case shows with equal buckets.
  EXPECT_EQ(attempt({{"ab", "x"}, {"a", "x"}}, {}), "io error: doc rows out of order");
  EXPECT_EQ(attempt({{"a", "y"}, {"a", "x"}}, {}), "io error: doc rows out of order");
  EXPECT_EQ(attempt({{"a", std::string(65536, 'k')}}, {}), "io error: key too long");
  EXPECT_EQ(attempt({{std::string(65536, 'b'), "k"}}, {}), "io error: bucket too long");
  // Row 1 is below the declared count of 3, but only row 0 has been pushed, and the posting is
  // refused.
  EXPECT_EQ(attempt({{"a", "x"}}, {{"t", {{1, 1}}}}), "io error: posting outside the doc table");
  EXPECT_EQ(attempt({{"a", "x"}}, {{"u", {{0, 1}}}, {"t", {{0, 1}}}}),
            "io error: terms out of order");
  EXPECT_EQ(attempt({{"a", "x"}}, {{"t", {}}}), "io error: term without postings");
  EXPECT_EQ(attempt({{"a", "x"}}, {{std::string(65536, 't'), {{0, 1}}}}),
            "io error: term too long");
  EXPECT_EQ(read_bytes(p), before);
  auto big = BlobIndexWriter::create(p, 0, 1ull << 32);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "io error: too many documents");
  // Equal (bucket, key) rows are in order.
  EXPECT_EQ(attempt({{"a", "x"}, {"a", "x"}, {"a", "xy"}}, {}), "");
}

}  // namespace
}  // namespace talvo
