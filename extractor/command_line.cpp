// SPDX-License-Identifier: MIT
#include "extractor/command_line.h"

#include "extractor/console.h"

static const char USAGE_TEXT[] =
    " [<command>] [<switch>...] [<archive.7z>]\n\n"
    "Commands:\n"
    "  l or v: List contents of archive.\n"
    "  t: Test integrity of archive.\n"
    "  x: eXtract files with full pathname (default).\n"
    "Switches:\n"
    "  -e<archive.7z>: archive to extract (default is self, argv[0]).\n"
    "  -o<directory>: output directory (default is current).\n"
    "  -y: assume Overwrite files.\n";

void print_usage(const char *argv0)
{
    console_print("\nUsage: ");
    // With argc 0 the kernel hands over no program name at all.
    if (argv0 != nullptr)
        console_print(argv0);
    console_print(USAGE_TEXT);
}

// Takes argv[i] as the archive path; it must be the last argument and the
// only path named.
static CommandLineResult take_archive_path(int argc, char **argv, int i, RunOptions *options,
                                           const char **error_message)
{
    if (options->archive_path != nullptr) {
        *error_message = "archive specified multiple times";
        return CMDLINE_ERROR;
    }
    if (i + 1 < argc) {
        *error_message = "too many arguments";
        return CMDLINE_ERROR;
    }
    options->archive_path = argv[i];
    return CMDLINE_RUN;
}

CommandLineResult parse_command_line(int argc, char **argv, RunOptions *options, const char **error_message)
{
    options->command = 'x';
    options->overwrite = false;
    options->archive_path = nullptr;
    options->output_dir = nullptr;
    if (argc < 2)
        return CMDLINE_RUN;

    int i = 1;
    const char *first = argv[1];
    if (first[0] != '-') {
        // The letter is tested before the byte behind it, which an empty
        // argument does not have.
        char letter = first[0];
        if ((letter != 'l' && letter != 'v' && letter != 't' && letter != 'x') || first[1] != '\0') {
            *error_message = "unknown command";
            return CMDLINE_ERROR;
        }
        options->command = letter == 'v' ? 'l' : letter;
        i = 2;
    }

    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-')
            return take_archive_path(argc, argv, i, options, error_message);
        if (arg[1] == '\0') {
            // A lone "-" makes the next argument the path, whatever it looks like.
            if (i + 1 < argc)
                return take_archive_path(argc, argv, i + 1, options, error_message);
            return CMDLINE_RUN;
        }
        for (const char *p = arg + 1; *p != '\0'; p++) {
            if (*p == 'y') {
                options->overwrite = true;
            } else if (*p == 'e' || *p == 'o') {
                // Either ends the switch: the rest of the argument is its path.
                *(*p == 'e' ? &options->archive_path : &options->output_dir) = p + 1;
                break;
            } else {
                *error_message = "incorrect switch";
                return CMDLINE_ERROR;
            }
        }
    }
    return CMDLINE_RUN;
}
