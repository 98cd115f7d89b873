#include "shell/repl.h"

#include <histedit.h>
#include <langinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "settings.h"
#include "shell/cli.h"
#include "shell/console.h"
#include "shell/display.h"
#include "shell/executor.h"
#include "shell/line_measure.h"
#include "shell/parser.h"
#include "util/memory_budget.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace talvo::shell {

namespace {

constexpr size_t kHistorySize = 100;
// A line that is not UTF-8 is refused alone: the loop reports it and reads on.
constexpr std::string_view kBadUtf8 = "line is not valid UTF-8; it was not run";
// A line longer than the memory left to hold it is refused alone too.
constexpr std::string_view kLineTooLarge =
    "io error: out of memory while reading the line; it was not run";

constexpr std::string_view kArt[] = {
    "",
    " _____     _",
    "|_   _|_ _| |_   _____",
    "  | |/ _` | \\ \\ / / _ \\",
    "  | | (_| | |\\ V / (_) |",
    "  |_|\\__,_|_| \\_/ \\___/",
};

// ---- Interrupts while waiting for a line -------------------------------------------------

volatile sig_atomic_t g_interrupted = 0;

extern "C" void note_interrupt(int) { g_interrupted = 1; }

// Catches SIGINT for the lifetime of one read, without SA_RESTART so the blocked read returns;
// the previous disposition (the default) is back before the command runs.
class InterruptWindow {
 public:
  InterruptWindow() {
    g_interrupted = 0;
    struct sigaction sa = {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, &previous_);
  }
  ~InterruptWindow() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptWindow(const InterruptWindow&) = delete;
  InterruptWindow& operator=(const InterruptWindow&) = delete;

 private:
  struct sigaction previous_ = {};
};

// Reads one byte of standard input: 1, 0 at the end of input, -1 on an error or an interrupt.
int read_byte(unsigned char* b) {
  for (;;) {
    if (g_interrupted) return -1;
    const ssize_t n = ::read(STDIN_FILENO, b, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return -1;
  }
}

// ---- Line sources ----------------------------------------------------------------------

struct ReadResult {
  // Refused: a whole line was read but cannot be run; the loop reports it and reads on.
  enum class Kind { Line, Refused, End, Failure } kind;
  std::string text;  // the line (without its line end), or the refusal or failure text
};

class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual ReadResult read() = 0;
  virtual void remember(const std::string& line) { (void)line; }
};

// Lines of a stream that is not a console: no prompt, no editing; LF or CRLF removed. Each line
// is measured as it arrives (LineMeasure), and one whose pipeline is past the query memory budget
// is refused there: what was read of it is let go and the rest skipped without being kept.
class PlainSource final : public LineSource {
 public:
  PlainSource() : measure_(query_memory_bytes()) {}

  ReadResult read() override {
    InterruptWindow window;
    try {
      return read_line();
    } catch (const std::bad_alloc&) {
      // The line does not fit in memory: what was read of it goes, the rest is skipped up to
      // its end, and the line is answered as refused.
      drop_line();
      return {ReadResult::Kind::Refused, std::string(kLineTooLarge)};
    }
  }

 private:
  // Lets go of the line being read (its memory too) and skips the rest of it.
  void drop_line() {
    std::string().swap(buffer_);
    scanned_ = 0;
    skipping_ = true;
    measure_.reset();
  }

  ReadResult read_line() {
    for (;;) {
      const size_t nl = buffer_.find('\n', scanned_);
      if (nl != std::string::npos && skipping_) {
        // What follows the skipped line's end goes into a buffer of its own, so the skipped
        // line's room is not kept.
        std::string(buffer_, nl + 1).swap(buffer_);
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
      if (!skipping_) {
        const size_t end = nl != std::string::npos ? nl : buffer_.size();
        measure_.feed(std::string_view(buffer_).substr(scanned_, end - scanned_));
        if (measure_.over()) {
          std::string refusal = measure_.refusal();
          if (nl != std::string::npos) {
            std::string(buffer_, nl + 1).swap(buffer_);
            scanned_ = 0;
            measure_.reset();
          } else {
            drop_line();
          }
          return {ReadResult::Kind::Refused, std::move(refusal)};
        }
      }
      if (nl != std::string::npos) {
        // The buffer becomes the line and what follows it a new buffer, so a long line is
        // never copied.
        std::string rest = buffer_.substr(nl + 1);
        buffer_.resize(nl);
        std::string line = std::exchange(buffer_, std::move(rest));
        scanned_ = 0;
        measure_.reset();
        return finish(std::move(line));
      }
      if (skipping_) buffer_.clear();
      scanned_ = buffer_.size();
      if (ended_) {
        measure_.reset();
        scanned_ = 0;
        if (buffer_.empty()) return {ReadResult::Kind::End, {}};
        return finish(std::exchange(buffer_, std::string()));
      }
      char chunk[4096];
      ssize_t n;
      do {
        if (g_interrupted) return {ReadResult::Kind::End, {}};
        n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      } while (n < 0 && errno == EINTR);
      if (g_interrupted) return {ReadResult::Kind::End, {}};
      if (n < 0) return {ReadResult::Kind::Failure, std::strerror(errno)};
      if (n == 0) ended_ = true;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  static ReadResult finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return {ReadResult::Kind::Refused, std::string(kBadUtf8)};
    return {ReadResult::Kind::Line, std::move(line)};
  }

  std::string buffer_;
  size_t scanned_ = 0;
  bool skipping_ = false;  // the rest of a refused line is being skipped
  bool ended_ = false;
  LineMeasure measure_;  // of the line being read, up to `scanned_`
};

// The line editor on a console.
class EditorSource final : public LineSource {
 public:
  // Nothing when the editor cannot be set up.
  static std::unique_ptr<EditorSource> open() {
    // The editor converts between bytes and characters by the locale; shell input is UTF-8
    // whatever the environment says.
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
    auto source = std::unique_ptr<EditorSource>(new EditorSource());
    if (source->el_ == nullptr || source->history_ == nullptr) return nullptr;
    return source;
  }

  ~EditorSource() override {
    if (el_ != nullptr) el_end(el_);
    if (history_ != nullptr) history_end(history_);
  }

  ReadResult read() override {
    bad_utf8_ = false;
    int count = 0;
    const char* line = nullptr;
    {
      InterruptWindow window;
      line = el_gets(el_, &count);
    }
    // An interrupt ends the loop even when part of a line was typed.
    if (g_interrupted) return {ReadResult::Kind::End, {}};
    if (line == nullptr) {
      if (count < 0) return {ReadResult::Kind::Failure, std::strerror(errno)};
      return {ReadResult::Kind::End, {}};
    }
    if (bad_utf8_) return {ReadResult::Kind::Refused, std::string(kBadUtf8)};
    // A typed line is whole by now; it is still measured before it is copied or parsed.
    LineMeasure measure(query_memory_bytes());
    measure.feed(std::string_view(line, static_cast<size_t>(count)));
    if (measure.over()) return {ReadResult::Kind::Refused, measure.refusal()};
    std::string text(line, static_cast<size_t>(count));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return {ReadResult::Kind::Line, std::move(text)};
  }

  void remember(const std::string& line) override {
    HistEvent ev;
    history(history_, &ev, H_ENTER, line.c_str());
  }

 private:
  EditorSource() {
    el_ = el_init("talvo", stdin, stdout, stderr);
    history_ = history_init();
    if (el_ == nullptr || history_ == nullptr) return;
    HistEvent ev;
    history(history_, &ev, H_SETSIZE, static_cast<int>(kHistorySize));
    history(history_, &ev, H_SETUNIQUE, 1);
    el_set(el_, EL_EDITOR, "emacs");
    el_set(el_, EL_HIST, history, history_);
    el_set(el_, EL_PROMPT, &EditorSource::prompt);
    el_set(el_, EL_CLIENTDATA, this);
    el_set(el_, EL_GETCFN, &EditorSource::read_char);
    el_set(el_, EL_BIND, "^R", "em-inc-search-prev", nullptr);
    // TAB inserts itself: there is no completion.
    el_set(el_, EL_BIND, "^I", "ed-insert", nullptr);
  }

  static char* prompt(EditLine*) {
    static char text[] = "talvo> ";
    return text;
  }

  // One character of UTF-8 input for the editor: 1, 0 at the end of input, -1 on an error or an
  // interrupt. Bytes that are not UTF-8 come out as U+FFFD and mark the line, which is refused
  // when it is entered; a byte that cannot continue the sequence (a line end, say) is kept for
  // the next call, so the line still ends where the user ended it.
  static int read_char(EditLine* el, wchar_t* out) {
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    auto* self = static_cast<EditorSource*>(data);
    unsigned char bytes[4];
    int r = self->next_byte(&bytes[0]);
    if (r <= 0) return r;
    const unsigned char lead = bytes[0];
    const size_t len = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
    size_t got = 1;
    while (got < len) {
      r = self->next_byte(&bytes[got]);
      if (r < 0) return -1;
      if (r == 0) break;
      if ((bytes[got] & 0xC0) != 0x80) {
        self->pending_ = bytes[got];
        break;
      }
      ++got;
    }
    const std::string_view seq(reinterpret_cast<const char*>(bytes), got);
    if (len == 0 || got != len || utf8_sequence_length(seq, 0) != len) {
      self->bad_utf8_ = true;
      *out = L'\uFFFD';
      return 1;
    }
    *out = static_cast<wchar_t>(utf8_code_point(seq, 0, len));
    return 1;
  }

  // The byte kept back by the last character, else the next one of standard input.
  int next_byte(unsigned char* b) {
    if (pending_) {
      *b = *std::exchange(pending_, std::nullopt);
      return 1;
    }
    return read_byte(b);
  }

  EditLine* el_ = nullptr;
  History* history_ = nullptr;
  bool bad_utf8_ = false;
  std::optional<unsigned char> pending_;
};

}  // namespace

const std::string_view kHelpText =
    "Talvo CLI - Interactive shell for Talvo\n"
    "\n"
    "Collection commands:\n"
    "  db.<col>.insert({...})                    Insert a document\n"
    "  db.<col>.insertMany([{...}, ...])         Insert multiple documents\n"
    "  db.<col>.find({})                         Find documents\n"
    "  db.<col>.find({}).sort({}).limit(N)       Find with sort/limit/skip\n"
    "  db.<col>.findOne({...})                   Find one document\n"
    "  db.<col>.update({q}, {u})                 Update matching documents\n"
    "  db.<col>.updateOne({q}, {u})              Update one document\n"
    "  db.<col>.delete({...})                    Delete matching documents\n"
    "  db.<col>.deleteOne({...})                 Delete one document\n"
    "  db.<col>.count()                          Count documents\n"
    "  db.<col>.count({...})                     Count matching documents\n"
    "  db.<col>.aggregate([...])                 Run an aggregation pipeline\n"
    "  db.<col>.compact()                        Compact the collection's storage\n"
    "  db.<col>.drop()                           Drop collection\n"
    "\n"
    "Index commands:\n"
    "  db.<col>.createIndex(\"field\")             Create an index\n"
    "  db.<col>.createUniqueIndex(\"field\")       Create a unique index\n"
    "  db.<col>.createCompositeIndex([...])      Create a composite index\n"
    "  db.<col>.createTextIndex([...])           Create a full-text index\n"
    "  db.<col>.listIndexes()                    List indexes\n"
    "  db.<col>.dropIndex(\"name\")                Drop an index\n"
    "\n"
    "Search commands:\n"
    "  db.<col>.textSearch(\"query\", N)           Full-text search on collection\n"
    "  db.search(\"query\", limit)                 Full-text search across blobs\n"
    "\n"
    "Vector search:\n"
    "  db.<col>.createVectorIndex(\"f\", dim)      Create vector index (cosine)\n"
    "  db.<col>.createVectorIndex(\"f\", dim, \"euclidean\")\n"
    "  db.<col>.vectorSearch(\"f\", [...], limit)  k-NN vector search\n"
    "\n"
    "SQL:\n"
    "  SELECT * FROM users WHERE age > 25        Direct SQL queries\n"
    "  INSERT INTO users (name) VALUES ('Alice')\n"
    "  CREATE INDEX idx ON users (age)\n"
    "\n"
    "Database commands:\n"
    "  show collections                          List collections\n"
    "  show databases                            List databases\n"
    "  show buckets                              List buckets\n"
    "  show schedules                            List schedules\n"
    "  db.createCollection(\"name\")               Create a collection\n"
    "  db.createDatabase(\"name\")                 Create a database\n"
    "  db.dropDatabase(\"name\")                   Drop a database\n"
    "  db.useDatabase(\"name\")                    Switch database\n"
    "  db.createBucket(\"name\")                   Create a bucket\n"
    "  db.deleteBucket(\"name\")                   Delete a bucket\n"
    "  db.backup(\"/path/to/backup\")              Back up the database\n"
    "\n"
    "Transaction commands:\n"
    "  db.beginTransaction()                     Begin a transaction\n"
    "  db.commitTransaction()                    Commit active transaction\n"
    "  db.rollbackTransaction()                  Roll back active transaction\n"
    "\n"
    "Other:\n"
    "  ping                                      Check connectivity\n"
    "  help                                      Show this help\n"
    "  exit / quit                               Exit the shell";

std::string banner_text(bool c) {
  std::string out;
  for (size_t i = 0; i < std::size(kArt); ++i) {
    if (i > 0) out += '\n';
    out += paint(kArt[i], Colour::Cyan, Style::Bold, c);
  }
  out += '\n';
  out += "  ";
  out += paint("v", Colour::None, Style::Dimmed, c);
  out += ' ';
  out += paint(kVersion, Colour::White, Style::Bold, c);
  out += "    ";
  out += paint("Type \"help\" for usage, \"exit\" to quit.", Colour::None, Style::Dimmed, c);
  out += "\n\n";
  return out;
}

bool print_out_of_memory(std::string_view what, bool raw_json) {
  try {
    const IoError error = IoError::with_message(IoError::Kind::OutOfMemory,
                                                "out of memory while " + std::string(what));
    return print_out(
        format_response(error_envelope(EngineError(EngineError::Io{error}).display()), raw_json));
  } catch (const std::bad_alloc&) {
    // Not even the message could be made: the plain envelope, which needs no memory.
    return print_out(R"({"ok":false,"error":"io error: out of memory"})");
  }
}

namespace {

enum class LineEnd { Next, Exit, OutputGone };

// Whether a reply envelope says the command failed.
bool failed_reply(const JsonValue& reply) {
  const JsonValue* ok = reply.get("ok");
  return ok == nullptr || !ok->is_bool() || !ok->as_bool();
}

// Reads, runs and answers one command line (trimmed, not empty). The line's text is let go once
// it is read, before the command runs. `failed` is set when the line did not parse, its command
// failed or it was abandoned for want of memory.
LineEnd run_line(Backend& backend, std::string line, bool raw_json, bool& failed) {
  std::string what = "reading the command; it was not run";
  try {
    auto command = parse_command(line);
    line = std::string();
    bool written = true;
    if (!command) {
      failed = true;
      written = print_err("Parse error: " + command.error());
    } else {
      const JsonValue* cmd = command->get("cmd");
      const std::string* name = cmd != nullptr ? cmd->if_string() : nullptr;
      if (name != nullptr && *name == "exit") return LineEnd::Exit;
      const std::string shown = name != nullptr ? *name : std::string("the command");
      what = "running " + shown + "; the command was abandoned";
      if (name != nullptr && *name == "help") {
        written = print_out(kHelpText);
        const std::string_view note = backend.help_note();
        if (written && !note.empty()) written = print_out(note);
      } else {
        auto reply = backend.execute(std::move(*command));
        failed = !reply || failed_reply(*reply);
        what = "writing the reply of " + shown + "; the command ran, its reply was dropped";
        written = reply ? print_out(format_response(*reply, raw_json))
                        : print_err("Error: " + reply.error());
      }
    }
    return written ? LineEnd::Next : LineEnd::OutputGone;
  } catch (const std::bad_alloc&) {
    failed = true;
    return print_out_of_memory(what, raw_json) ? LineEnd::Next : LineEnd::OutputGone;
  }
}

// `text` without the white space around it, in place (a line may be most of the memory).
void trim_in_place(std::string& text) {
  const std::string_view trimmed = trim_white_space(text);
  const size_t from = static_cast<size_t>(trimmed.data() - text.data());
  text.resize(from + trimmed.size());
  text.erase(0, from);
}

}  // namespace

void run_repl(Backend& backend, bool raw_json) {
  std::unique_ptr<LineSource> source;
  if (::isatty(STDIN_FILENO) == 1) source = EditorSource::open();
  if (!source) source = std::make_unique<PlainSource>();
  if (!write_out(banner_text(process_display_mode().colour))) return;

  for (;;) {
    ReadResult r = source->read();
    if (r.kind == ReadResult::Kind::End) return;
    if (r.kind == ReadResult::Kind::Failure) {
      print_err("Error: " + r.text);
      return;
    }
    if (r.kind == ReadResult::Kind::Refused) {
      // What was read of the line is gone; the allocator gives its pages back now, not after
      // its decay, so the next command has them.
      return_freed_memory();
      // Answered like a command that failed, so a script reading replies sees one per line.
      if (!print_out(format_response(error_envelope(r.text), raw_json))) return;
      continue;
    }
    std::string line = std::move(r.text);
    trim_in_place(line);
    if (line.empty()) continue;
    source->remember(line);
    bool failed = false;
    const LineEnd end = run_line(backend, std::move(line), raw_json, failed);
    // What a failed line took (its text, its parse, what its command built before it failed)
    // goes back before the next line is read; after a line that succeeded the allocator's own
    // decay returns it.
    if (failed) return_freed_memory();
    if (end == LineEnd::Exit) return;
    if (end == LineEnd::OutputGone) return;  // nobody is left to read the results
  }
}

}  // namespace talvo::shell
