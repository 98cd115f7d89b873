// talvo-extract: the PDF text helper of the full-text workers.
//
// Reads one PDF document from standard input and writes its text, as UTF-8, to standard output:
// the pages in order, each page's text followed by a line break. The engine runs it in a child
// process under memory, CPU and time limits, because a fault inside the PDF library cannot be
// contained in the engine's own process. Standard error is not used.
//
// Exit status: 0 the text was written; 1 the input is not a PDF document the library can read
// (damaged beyond repair, or locked by a password); 2 out of memory; 3 any other failure. A
// crash or a resource limit ends it by a signal.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr int kExitUnreadable = 1;
constexpr int kExitOutOfMemory = 2;
constexpr int kExitFailed = 3;

bool write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(std::vector<char>& data) {
  for (;;) {
    const size_t old = data.size();
    data.resize(old + (old < (1u << 16) ? (1u << 16) : old));
    const ssize_t got = ::read(STDIN_FILENO, data.data() + old, data.size() - old);
    data.resize(old + static_cast<size_t>(got > 0 ? got : 0));
    if (got == 0) return true;
    if (got < 0 && errno != EINTR) return false;
  }
}

void ignore_message(const std::string&, void*) {}

int extract() {
  // The library reports every syntax fault of a damaged file; none of that is wanted here.
  poppler::set_debug_error_function(ignore_message, nullptr);
  std::vector<char> data;
  if (!read_all(data)) return kExitFailed;
  if (data.size() > static_cast<size_t>(INT_MAX)) return kExitUnreadable;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc || doc->is_locked()) return kExitUnreadable;
  const int pages = doc->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array text = page->text().to_utf8();
    if (!write_all(text.data(), text.size()) || !write_all("\n", 1)) return kExitFailed;
  }
  return 0;
}

}  // namespace

int main() {
  try {
    return extract();
  } catch (const std::bad_alloc&) {
    return kExitOutOfMemory;
  } catch (...) {
    return kExitFailed;
  }
}
