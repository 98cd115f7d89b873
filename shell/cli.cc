/*
 * Turns the program's arguments into either a filled Cli or a CliExit that holds an exit code and
 * a text, and prints nothing itself. parse_cli first scans for flags written with a value, then
 * builds the CLI11 definition, whose options write into one CliStorage, and parses. Requests for
 * help or the version leave the parser as exceptions and become exit code 0, while usage errors
 * become 2. Only after a clean parse and a check for the help subcommand are the stored values
 * copied into the Cli, with options that were not given left unset.
 */
#include "shell/cli.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <memory>
#include <sstream>
#include <vector>

#include "util/utf8.h"

namespace talvo::shell {

namespace {

constexpr const char* kRunShort = "Validate format versions and apply any pending migrations";
constexpr const char* kRunLong =
    "Validate format versions and apply any pending migrations\n\n"
    "Today this is a validate-only no-op: every shipped format is at v1. The dispatch structure "
    "is in place for when a v2 format lands.";

// Where the parser writes what it reads; the commands of the definition point into it.
struct CliStorage {
  // The port stays text here: port_check vets it during the parse, and parse_cli converts it
  // afterwards.
  std::string data, host, port, eval, encryption_key;
  bool json = false;

  // The migrate subcommands declare a --data of their own, so each needs a target apart from the
  // top-level one.
  std::string inspect_data;
  bool inspect_json = false;

  std::string run_data, run_out;
  bool dry_run = false, no_backup = false, in_place = false;

  std::vector<std::string> help_topics, migrate_help_topics;

  // These pointers are borrowed from the App that build_cli_command returns. They are null until
  // it has run and dangle once that App is destroyed.
  CLI::App* migrate = nullptr;
  CLI::App* inspect = nullptr;
  CLI::App* run = nullptr;
  CLI::App* help = nullptr;
  CLI::App* migrate_help = nullptr;
  // Kept so that count() can tell an option that was given from one that was left out, which the
  // string alone cannot show.
  CLI::Option* data_opt = nullptr;
  CLI::Option* host_opt = nullptr;
  CLI::Option* port_opt = nullptr;
  CLI::Option* eval_opt = nullptr;
  CLI::Option* key_opt = nullptr;
  CLI::Option* out_opt = nullptr;
};

// A validator that refuses a value that is not valid UTF-8.
std::function<std::string(const std::string&)> utf8_check() {
  // CLI11 takes an empty string from a validator as success and any other text as the error
  // message.
  return [](const std::string& value) -> std::string {
    return is_valid_utf8(value) ? std::string() : "value is not valid UTF-8";
  };
}

std::string port_check(const std::string& value) {
  return parse_port(value)
             ? std::string()
             : "invalid port '" + value + "' (expected a decimal number from 0 to 65535)";
}

// The parser's `help` subcommand of a command that has subcommands.
CLI::App* add_help_subcommand(CLI::App& parent, std::vector<std::string>& topics) {
  CLI::App* help = parent.add_subcommand("help",
                                         "Print this message or the help of the given "
                                         "subcommand(s)");
  // TakeAll replaces the inherited Throw policy, under which a second topic word would be an
  // error.
  help->add_option("subcommand", topics, "The subcommand whose help to print")
      ->type_name("COMMAND")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return help;
}

// Builds the whole definition over `s`, which must outlive the returned App because the options
// write into it by reference. The option defaults have to be set before any option or subcommand
// is added, since each one copies them when it is created.
std::unique_ptr<CLI::App> build_cli_command(CliStorage& s) {
  auto app = std::make_unique<CLI::App>("Talvo interactive shell and CLI", "talvo");
  // Splitting -h from --help makes CLI11 throw two different exceptions, which is how parse_cli
  // knows when to show the long description of `run`.
  app->set_help_flag("-h", "Print help (see more with '--help')");
  app->set_help_all_flag("--help", "Print help");
  app->set_version_flag("-V,--version", "talvo " + std::string(kVersion), "Print version");
  // Every option may be given once; a flag takes no value. Subcommands inherit these.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app->option_defaults()->disable_flag_override();

  s.data_opt =
      app->add_option("--data", s.data, "Database directory (embedded mode, no-subcommand REPL)")
          ->type_name("DATA");
  s.host_opt = app->add_option("--host", s.host, "Server host (client mode, no-subcommand REPL)")
                   ->type_name("HOST")
                   ->check(utf8_check(), "", "UTF-8");
  // default_str only changes what the help shows: without --port, `s.port` stays empty and
  // Cli::port stays unset.
  s.port_opt = app->add_option("--port", s.port, "Server port (client mode, default 4444)")
                   ->type_name("PORT")
                   ->default_str("4444")
                   ->check(port_check, "", "PORT");
  s.eval_opt = app->add_option("--eval", s.eval, "Execute expression and exit")
                   ->type_name("EVAL")
                   ->check(utf8_check(), "", "UTF-8");
  app->add_flag("--json", s.json, "Output raw JSON (no pretty-printing)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  s.key_opt = app->add_option("--encryption-key", s.encryption_key,
                              "Encryption key file path (embedded mode)")
                  ->type_name("ENCRYPTION_KEY");

  s.migrate =
      app->add_subcommand("migrate", "On-disk format inspection and data migration (1.0 scaffold)");

  s.inspect = s.migrate->add_subcommand(
      "inspect", "Walk a data directory and report each file's on-disk format version");
  s.inspect->add_option("--data", s.inspect_data, "Database directory to inspect")
      ->type_name("DATA")
      ->required();
  s.inspect->add_flag("--json", s.inspect_json, "Emit JSON instead of a table")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  s.run = s.migrate->add_subcommand("run", kRunShort);
  s.run->add_option("--data", s.run_data, "Database directory to migrate")
      ->type_name("DATA")
      ->required();
  s.run->add_flag("--dry-run", s.dry_run, "Don't actually mutate anything; print what would happen")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  s.run
      ->add_flag("--no-backup", s.no_backup,
                 "Skip the pre-mutation backup copy (default: backup is on)")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  auto* in_place = s.run->add_flag("--in-place", s.in_place, "Mutate in-place instead of copy-out")
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  s.out_opt = s.run
                  ->add_option("--out", s.run_out,
                               "Write migrated data to this directory (default: copy-out next "
                               "to source)")
                  ->type_name("OUT");
  // Giving both --in-place and --out is a parse error, so no Run can carry both.
  in_place->excludes(s.out_opt);

  s.migrate_help = add_help_subcommand(*s.migrate, s.migrate_help_topics);
  s.help = add_help_subcommand(*app, s.help_topics);
  return app;
}

// `path` is the full command path, such as "talvo migrate run", because a subcommand's own name is
// only its last word.
std::string help_text(const CLI::App& command, const std::string& path,
                      CLI::AppFormatMode mode = CLI::AppFormatMode::Normal) {
  return command.get_formatter()->make_help(&command, path, mode);
}

// The help that `help [topics...]` asks for, starting at `command` (named `path`).
CliExit help_for(const CLI::App& command, std::string path,
                 const std::vector<std::string>& topics) {
  const CLI::App* at = &command;
  for (const auto& topic : topics) {
    const CLI::App* next = nullptr;
    if (topic != "help") {
      // The empty filter makes CLI11 return every defined subcommand; without an argument the call
      // would return only the parsed ones.
      for (const CLI::App* sub : at->get_subcommands({})) {
        if (sub->get_name() == topic) next = sub;
      }
    }
    // An unknown word ends the walk with exit code 2. The word "help" lands here too, as it is
    // never looked up.
    if (next == nullptr) {
      return {2, "error: unrecognized subcommand '" + topic +
                     "'\nRun with --help for more "
                     "information.\n"};
    }
    at = next;
    path += " " + topic;
  }
  return {0, help_text(*at, path)};
}

// The outcome of the `help` subcommand, when it was given.
std::optional<CliExit> help_asked(const CLI::App& app, const CliStorage& s) {
  // Reads the subcommand pointers without a null check, so it may be called only after
  // build_cli_command has returned.
  if (!s.help->parsed() && !s.migrate_help->parsed()) return std::nullopt;
  // The parser takes a subcommand name after "help" as that subcommand itself, so the
  // subcommands parsed beside "help" name the help wanted; other words are looked up after.
  const CLI::App* target = &app;
  std::string path = "talvo";
  if (s.migrate->parsed()) {
    target = s.migrate;
    path += " migrate";
    if (s.inspect->parsed()) target = s.inspect, path += " inspect";
    if (s.run->parsed()) target = s.run, path += " run";
  }
  std::vector<std::string> topics = s.help_topics;
  topics.insert(topics.end(), s.migrate_help_topics.begin(), s.migrate_help_topics.end());
  return help_for(*target, path, topics);
}

}  // namespace

// Accepts decimal digits only, so "+80", "-1" and " 80" all give nullopt. Leading zeros are
// dropped before the length is checked: "000080" becomes "80" and gives 80, while "65536" passes
// the length check and fails the range check.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return uint16_t{0};
  text.remove_prefix(first);
  // Five digits make at most 99999, which fits a uint32_t, so from_chars cannot overflow and its
  // result needs no check.
  if (text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv) {
  // The parser accepts "--flag=true" as the flag itself; a flag takes no value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Words after "--" are not flags, so the scan stops there.
    if (arg == "--") break;
    for (std::string_view flag : {"--json", "--dry-run", "--no-backup", "--in-place"}) {
      // Only an exact flag name followed by "=" is refused here: "--json=true" has "=" at index 6,
      // right after the name. Something like "--jsonx" is left to the parser.
      if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        return CliExit{2, std::string(flag) +
                              " takes no value\nRun with -h or --help for more "
                              "information.\n"};
      }
    }
  }
  // Declared before `app` so that it is destroyed after it, and outside the try block so that the
  // handlers can see which subcommands were parsed.
  CliStorage s;
  std::unique_ptr<CLI::App> app;
  try {
    app = build_cli_command(s);
    app->parse(argc, argv);
  } catch (const CLI::CallForAllHelp&) {
    // "--help" is the long help: `run` then shows its long description.
    if (s.run != nullptr && s.run->parsed()) s.run->description(kRunLong);
    // help() descends to the subcommand that was parsed, so "migrate run --help" describes `run`.
    // Normal mode replaces the default expansion of all subcommands. This handler and the next two
    // must stay ahead of the ParseError one, because CLI11 derives these exceptions from
    // ParseError.
    return CliExit{0, app->help("", CLI::AppFormatMode::Normal)};
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app->help()};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n"};
  } catch (const CLI::ParseError& e) {
    // "help run" parses `run` without its required options; the help is what was asked for.
    if (auto help = help_asked(*app, s)) return *help;
    // exit() writes the message to the given streams instead of the console. Its own return code
    // is dropped, so every parse error ends with 2.
    std::ostringstream out, err;
    app->exit(e, out, err);
    return CliExit{2, err.str()};
  } catch (const std::exception& e) {
    // The definition itself is fixed; a failure here is reported like a usage error.
    return CliExit{2, std::string("error: ") + e.what() + "\n"};
  }

  // Help can also be asked for in a parse that succeeds, and it must win before any command is put
  // into the Cli.
  if (auto help = help_asked(*app, s)) return *help;

  Cli cli;
  if (s.migrate->parsed()) {
    if (s.inspect->parsed()) {
      cli.migrate = MigrateArgs{Inspect{s.inspect_data, s.inspect_json}};
    } else if (s.run->parsed()) {
      Run run{s.run_data, s.dry_run, s.no_backup, s.in_place, std::nullopt};
      if (s.out_opt->count() > 0) run.out = s.run_out;
      cli.migrate = MigrateArgs{std::move(run)};
    } else {
      // A bare "migrate" names nothing to do, so its help is returned with the usage error code.
      return CliExit{2, help_text(*s.migrate, "talvo migrate")};
    }
  }
  if (s.data_opt->count() > 0) cli.data = s.data;
  if (s.host_opt->count() > 0) cli.host = s.host;
  // The dereference relies on port_check having accepted the same text with the same parse_port
  // during the parse.
  if (s.port_opt->count() > 0) cli.port = *parse_port(s.port);
  if (s.eval_opt->count() > 0) cli.eval = s.eval;
  if (s.key_opt->count() > 0) cli.encryption_key = s.encryption_key;
  cli.json = s.json;
  return cli;
}

}  // namespace talvo::shell
