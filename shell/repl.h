// The interactive loop: banner, prompt, one command per line, results printed, until the user
// leaves.
//
// On a console the line editor (emacs bindings, an in-memory history of 100 entries without
// adjacent repeats, Ctrl-R reverse search, no completion) reads each line at the prompt
// "talvo> "; otherwise lines are read plainly, without a prompt. A line that is not UTF-8 is
// refused alone, answered like a failed command, and the loop reads on. "exit"/"quit" and "help"
// (the help text, then the backend's note when it has one) are handled here; every other command
// goes to the backend. An interrupt (Ctrl-C) while waiting for
// a line ends the loop; an interrupt while a command runs ends the process at once, as it would
// without the shell (the handler is installed only around the read). A command that runs out of
// memory anywhere (reading it, running it, writing its reply) is answered with an error and the
// loop reads on. Runs on the shell's thread;
// the loop owns the editor and the backend is used by it alone while it runs.
#pragma once

#include <string>
#include <string_view>

#include "shell/backend.h"

namespace talvo::shell {

// The prompt of the line editor.
inline constexpr std::string_view kPrompt = "talvo> ";

// The help text as printed (62 lines, without a first or last line break).
extern const std::string_view kHelpText;

// The start banner, coloured or not: the art, the version line and an empty line.
std::string banner_text(bool use_colour);

// Answers a command line that ran out of memory where the backend could not answer it (a
// std::bad_alloc escaped the reading of the command or the writing of its reply): an error
// envelope saying `what` happened (after "io error: out of memory while "), on standard output
// as a failed command's, so the next line is read as usual. False when the output is gone.
bool print_out_of_memory(std::string_view what, bool raw_json);

// Runs the loop over `backend` until the end of input, "exit"/"quit", an interrupt at the
// prompt, a failure of the line reader (reported on standard error) or a failed write to a
// closed output. Never fails; the process then ends with status 0.
void run_repl(Backend& backend, bool raw_json);

}  // namespace talvo::shell
