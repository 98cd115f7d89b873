// The shell's writes to standard output and standard error.
//
// Plain, unbuffered writes of whole texts, so the order of results and messages on the two
// streams is the order in which they were produced, and a write failure (a closed pipe: SIGPIPE
// is ignored by the program) is seen by the caller, which then ends the shell quietly. Used by
// the shell's one thread.
#pragma once

#include <string_view>

namespace talvo::shell {

// Writes `text` followed by a line feed; false when the write failed.
bool print_out(std::string_view text);
bool print_err(std::string_view text);

// Writes `text` as it is; false when the write failed.
bool write_out(std::string_view text);

// Opens /dev/null on each of standard input, output and error that was closed when the program
// started. Otherwise the number of a closed one goes to the next file opened (the database's
// lock file, its commit log), and replies and messages are written into that file. Call it before
// anything opens a file.
void keep_standard_streams_open();

}  // namespace talvo::shell
