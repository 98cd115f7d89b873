// English prose for the full-text benchmarks: the King James Version of the Bible (public
// domain), printed by the `bible` program of Debian's bible-kjv package, verse references
// removed. Loaded once per process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace talvo::bench {

// The whole text, one verse per line (about 4.3 MB). Exits when the program is missing.
inline const std::string& kjv_text() {
  static const std::string text = [] {
    std::string out;
    FILE* p = ::popen("bible -f 'Genesis 1:1-Revelation 22:21' </dev/null 2>/dev/null", "r");
    if (p != nullptr) {
      std::string line;
      char buf[65536];
      size_t n;
      std::string raw;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) raw.append(buf, n);
      ::pclose(p);
      size_t pos = 0;
      while (pos < raw.size()) {
        size_t end = raw.find('\n', pos);
        if (end == std::string::npos) end = raw.size();
        std::string_view l(raw.data() + pos, end - pos);
        const size_t sp = l.find(' ');  // "Ge1:1 In the beginning..."
        if (sp != std::string_view::npos && sp + 1 < l.size()) {
          out.append(l.substr(sp + 1));
          out.push_back('\n');
        }
        pos = end + 1;
      }
    }
    if (out.size() < 1000000) {
      std::fprintf(stderr, "text_corpus: the `bible` program (package bible-kjv) is needed\n");
      std::exit(1);
    }
    return out;
  }();
  return text;
}

// The words of the text in order (split at white space, punctuation kept).
inline const std::vector<std::string>& kjv_words() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w;
    const std::string& t = kjv_text();
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\n')) ++i;
      size_t j = i;
      while (j < t.size() && t[j] != ' ' && t[j] != '\n') ++j;
      if (j > i) w.emplace_back(t.substr(i, j - i));
      i = j;
    }
    return w;
  }();
  return words;
}

// `count` documents of about `bytes` bytes each, made of consecutive words of the text starting
// at pseudo-random places (deterministic).
inline std::vector<std::string> kjv_documents(size_t count, size_t bytes) {
  const auto& words = kjv_words();
  std::vector<std::string> docs;
  docs.reserve(count);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t d = 0; d < count; ++d) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    size_t at = static_cast<size_t>(state >> 33) % words.size();
    std::string doc;
    doc.reserve(bytes + 32);
    while (doc.size() < bytes) {
      if (!doc.empty()) doc.push_back(' ');
      doc += words[at];
      at = (at + 1) % words.size();
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// The FTS5 match expression for a space-separated query that any of its terms satisfies (BM25
// scores a document holding any term, so the peer must find the same documents).
inline std::string fts5_any_term(const std::string& q) {
  std::string match;
  for (size_t i = 0, start = 0; i <= q.size(); ++i) {
    if (i == q.size() || q[i] == ' ') {
      if (!match.empty()) match += " OR ";
      match += q.substr(start, i - start);
      start = i + 1;
    }
  }
  return match;
}

}  // namespace talvo::bench
