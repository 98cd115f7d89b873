// The `talvo` command line: its definition for the argument parser and the records a parsed
// command line becomes.
//
// `parse_cli` parses the process arguments once and gives either the `Cli` record or the
// outcome that ends the process before anything else happens: help or version text for standard
// output with status 0, or a usage error (with its message, or a subcommand's help) for standard
// error with status 2. It prints nothing itself. Pure apart from reading its arguments; safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvo::shell {

// The program's version, as `--version` and the banner show it.
inline constexpr std::string_view kVersion = TALVO_VERSION;
inline constexpr uint16_t kDefaultPort = 4444;

// `migrate inspect`.
struct Inspect {
  std::string data;
  bool json = false;
};

// `migrate run`.
struct Run {
  std::string data;
  bool dry_run = false;
  bool no_backup = false;
  bool in_place = false;
  std::optional<std::string> out;
};

// `migrate`: exactly one of its two subcommands.
struct MigrateArgs {
  std::variant<Inspect, Run> command;
};

// The top-level arguments.
struct Cli {
  std::optional<std::string> data;
  std::optional<std::string> host;
  uint16_t port = kDefaultPort;
  std::optional<std::string> eval;
  bool json = false;
  std::optional<std::string> encryption_key;
  std::optional<MigrateArgs> migrate;
};

// A parse that ends the process: `text` goes to standard output when `status` is 0, else to
// standard error.
struct CliExit {
  int status = 0;
  std::string text;
};

// Parses `argv[1..argc)` against the definition. Never throws.
std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv);

// A `--port` value: decimal digits only (leading zeros allowed) with a value from 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace talvo::shell
