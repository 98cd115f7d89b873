// The `talvo` program: reads its command line, chooses its mode, sets up the one backend of the
// run, executes one command (`--eval`) or runs the interactive loop, ends the backend's session
// (what it says of it goes to standard error), releases the backend and ends with status 0, 1 or
// 2. The `migrate` subcommand runs instead of all of that.
#include <signal.h>

#include <memory>
#include <new>
#include <string>
#include <variant>

#include "shell/backend.h"
#include "shell/cli.h"
#include "shell/client.h"
#include "shell/console.h"
#include "shell/display.h"
#include "shell/migrate.h"
#include "shell/parser.h"
#include "shell/repl.h"
#include "storage/crypto.h"

namespace {

using namespace talvo;
using namespace talvo::shell;

constexpr std::string_view kNoMode =
    "Error: specify --data <PATH> (embedded), --host <HOST> (client), or a subcommand (try "
    "`talvo migrate --help`)";

// One command given with --eval: 0 when an envelope was printed, 1 otherwise (a command that
// ran out of memory where the backend could not answer it included).
int run_eval(Backend& backend, const std::string& text, bool raw_json) {
  std::string what = "reading the command; it was not run";
  try {
    auto command = parse_command(text);
    if (!command) {
      print_err("Parse error: " + command.error());
      return 1;
    }
    what = "running the command; the command was abandoned";
    auto reply = backend.execute(std::move(*command));
    if (!reply) {
      print_err("Error: " + reply.error());
      return 1;
    }
    what = "writing the reply; the command ran, its reply was dropped";
    // A result that could not be written was not delivered.
    return print_out(format_response(*reply, raw_json)) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    print_out_of_memory(what, raw_json);
    return 1;
  }
}

// The run after the command line was accepted.
int run(const Cli& cli) {
  if (cli.migrate) {
    // Reads the directory only: no engine, no lock, no connection.
    if (const auto* inspect = std::get_if<Inspect>(&cli.migrate->command)) {
      return migrate_inspect(*inspect);
    }
    return migrate_run(std::get<Run>(cli.migrate->command));
  }
  std::unique_ptr<Backend> backend;
  if (cli.host) {
    // Client mode touches nothing local: --data and --encryption-key are not used.
    auto connected = Client::connect(*cli.host, cli.port);
    if (!connected) {
      print_err("Error: " + connected.error());
      return 1;
    }
    backend = std::make_unique<Client>(std::move(*connected));
  } else if (!cli.data) {
    print_err(kNoMode);
    return 1;
  } else {
    EncryptionKeyPtr key;
    if (cli.encryption_key) {
      auto loaded = EncryptionKey::load(*cli.encryption_key);
      if (!loaded) {
        print_err("Error loading encryption key: " + loaded.error().display());
        return 1;
      }
      key = std::move(*loaded);
    }
    auto opened = open_embedded_backend(*cli.data, std::move(key));
    if (!opened) {
      print_err("Error: " + opened.error());
      return 1;
    }
    backend = std::move(*opened);
  }
  // The backend is released (the engine shut down, or the connection closed) before this
  // returns, on every path.
  int status = 0;
  if (cli.eval) {
    status = run_eval(*backend, *cli.eval, cli.json);
  } else {
    run_repl(*backend, cli.json);
  }
  // Leaving discards an open transaction's queued writes: never in silence.
  if (const std::string note = backend->end_session(); !note.empty()) print_err(note);
  backend.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  talvo::shell::keep_standard_streams_open();
  // A closed output shows as a failed write, which ends the shell quietly.
  ::signal(SIGPIPE, SIG_IGN);
  auto parsed = parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    if (exit->status == 0) {
      write_out(exit->text);
    } else {
      talvo::shell::print_err(exit->text.ends_with('\n')
                                  ? std::string_view(exit->text).substr(0, exit->text.size() - 1)
                                  : std::string_view(exit->text));
    }
    return exit->status;
  }
  try {
    return run(std::get<Cli>(parsed));
  } catch (const std::bad_alloc&) {
    // Out of memory outside any command (opening the database, say): said, not a crash.
    talvo::shell::print_err("Error: out of memory");
    return 1;
  }
}
