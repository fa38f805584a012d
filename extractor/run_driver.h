// One run over an opened archive: list, test or extract every entry.
#pragma once

#include "archive/archive_stream.h"
#include "archive/result_code.h"
#include "extractor/command_line.h"

// Walks the archive's entries in order; releases everything, the archive
// descriptor included, before it returns.
[[nodiscard]] ResultCode process_archive(const RunOptions *options, ArchiveStream *stream);

// Prints the message of a non-zero code (the usage too when the program's own
// file, argv0 itself, held no archive).
void report_result(ResultCode code, const RunOptions *options, const char *argv0);
