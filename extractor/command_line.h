// SPDX-License-Identifier: MIT
// The command line of quelmar.
#pragma once

#include <stdint.h>

struct RunOptions {
    char command;              // 'l', 't' or 'x' ('v' is stored as 'l')
    bool overwrite;            // a switch held 'y'
    const char *archive_path;  // inside the argument strings, never copied; null while none was named
    const char *output_dir;    // the same for an o switch's directory; null: the working directory
};

enum CommandLineResult : int32_t {
    CMDLINE_RUN = 0,    // options are complete
    CMDLINE_ERROR = 1,  // *error_message says what is wrong
};

// Fills options from argv (help is recognised by the caller, before this).
CommandLineResult parse_command_line(int argc, char **argv, RunOptions *options, const char **error_message);

// "\nUsage: " argv0 (nothing when it is null) and the usage text.
void print_usage(const char *argv0);
