// Program entry of quelmar.
#include <fcntl.h>
#include <string.h>

#include "archive/archive_stream.h"
#include "extractor/command_line.h"
#include "extractor/console.h"
#include "extractor/run_driver.h"

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

int main(int argc, char **argv)
{
    console_print("Quelmar 9.22+vrd5\n");

    const char *first = argc < 2 ? "" : argv[1];
    if (strcmp(first, "-h") == 0 || strcmp(first, "--help") == 0) {
        print_usage(argv[0]);
        return EXIT_OK;
    }

    RunOptions options;
    const char *error_message = nullptr;
    if (parse_command_line(argc, argv, &options, &error_message) != CMDLINE_RUN) {
        print_error(error_message);
        print_usage(argv[0]);
        return EXIT_FAILURE_STATUS;
    }
    if (options.archive_path == nullptr)
        options.archive_path = argv[0];

    console_print("\nProcessing archive: ");
    console_print(options.archive_path);
    console_print("\n");
    console_print("\n");

    int fd = open64(options.archive_path, O_RDONLY, 0);
    if (fd < 0) {
        print_error("can not open input archive");
        return EXIT_FAILURE_STATUS;
    }

    // The stream's buffer is 16 KiB: static storage keeps it off the stack.
    static ArchiveStream stream;
    stream.fd = fd;
    stream.pos = 0;
    stream.fill = 0;

    ResultCode rc = process_archive(&options, &stream);
    if (rc == RC_OK) {
        console_print("\nquelmar OK.\n");
        return EXIT_OK;
    }
    report_result(rc, &options, argv[0]);
    return EXIT_FAILURE_STATUS;
}
