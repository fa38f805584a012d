// SPDX-License-Identifier: MIT
// One run over an opened archive: list, test or extract every entry.
#pragma once

#include "archive/archive_stream.h"
#include "archive/database.h"
#include "archive/result_code.h"
#include "extractor/command_line.h"

// Walks the archive's entries in order; releases everything, the archive
// descriptor included, before it returns.
[[nodiscard]] ResultCode process_archive(const RunOptions *options, ArchiveStream *stream);

// Prints the message of a non-zero code (the usage too when no archive was
// named and the program's own file held none). argv0 may be null.
void report_result(ResultCode code, const RunOptions *options, const char *argv0);

// One whole run: banner, help, command line, opening the archive, the walk,
// the final message; returns the exit status (0 or 1). With no archive
// named the archive is own_file (the program's own file: /proc/self/exe),
// else argv[0] when it holds a "/". argc may be 0, argv[0] then null.
int run_program(int argc, char **argv, const char *own_file);
