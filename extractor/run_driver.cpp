// SPDX-License-Identifier: MIT
#include "extractor/run_driver.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "archive/archive_open.h"
#include "archive/database.h"
#include "archive/memory.h"
#include "extract/item_extract.h"
#include "extractor/console.h"
#include "extractor/file_names.h"
#include "extractor/listing.h"
#include "extractor/output_writer.h"
#include "extractor/platform.h"

[[nodiscard]] static ResultCode walk_entries(const RunOptions *options, const ArchiveDatabase *db,
                                             ArchiveStream *stream, FolderCache *cache, NameBuffer *names,
                                             OutputState *output)
{
    char command = options->command;
    // What can fail before the first entry is tested or made does so first.
    if (command != 'l') {
        ResultCode rc = extract_prepare(db, stream, cache, command == 'x');
        if (rc == RC_OK && command == 'x')
            rc = plan_run(output, db, names, options->overwrite);
        if (rc != RC_OK)
            return rc;
    }
    for (uint32_t i = 0; i < db->tables.num_files; i++) {
        const FileEntry *entry = &db->tables.files[i];
        uint32_t offset = 0;
        uint32_t size = 0;
        ResultCode item_rc = RC_OK;

        if (command != 'l') {
            // Under x an entry without data comes after the next folder is
            // decoded and checked, so that a damaged folder is found before
            // the entries ahead of it are made; t tests each file in turn.
            uint32_t j = i;
            if (command == 'x') {
                while (j < db->tables.num_files && db->file_to_folder[j] < 0)
                    j++;
            } else if (entry->is_dir) {
                j = db->tables.num_files;
            }
            if (j < db->tables.num_files) {
                // No name buffer is held while another folder is decoded.
                if (db->file_to_folder[j] != cache->block_index)
                    name_buffer_release(names);
                item_rc = extract_item(db, stream, j, cache, &offset, &size);
                if (j != i)
                    offset = size = 0;
            }
        }

        ResultCode rc = convert_name(db, i, names);
        if (rc != RC_OK) {
            // Replacements still queued go in place (or fail) first.
            ResultCode settled = settle_replacements(output);
            return settled != RC_OK ? settled : rc;
        }

        if (command == 'l') {
            print_list_line(entry, names->name_buf);
            console_print("\n");
            continue;
        }

        if (command == 'x') {
            // The writer prints the entry's line: a replacement's only once
            // it is in place.
            rc = item_rc;
            if (rc == RC_OK)
                rc = check_name_safe(names->name_buf);
            if (rc != RC_OK)
                return refuse_entry(output, names->name_buf, entry->is_dir != 0, rc);
            uint8_t *bytes = cache->out_buffer != nullptr ? cache->out_buffer + offset : nullptr;
            rc = write_entry(output, names->name_buf, entry, bytes, size, options->overwrite);
            if (rc != RC_OK)
                return rc;
            continue;
        }

        print_entry_line("Testing    ", names->name_buf, entry->is_dir != 0);
        if (item_rc != RC_OK && !entry->is_dir)
            return item_rc;
        console_print("\n");
    }
    return finish_output(output);
}

// Out of line: inlined into run_program it costs 8 bytes on the device.
__attribute__((noinline)) ResultCode process_archive(const RunOptions *options, ArchiveStream *stream)
{
    ArchiveDatabase db;
    ResultCode rc = archive_open(&db, stream);
    if (rc != RC_OK) {
        archive_free(&db);
        close(stream->fd);
        return rc;
    }

    // The writer's state holds its queue of replacements (some 12 KiB):
    // static storage keeps it off the stack.
    static OutputState output;
    struct timeval now;
    gettimeofday(&now, nullptr);
    output_begin(&output, TimeOfDay{now.tv_sec, (uint32_t)now.tv_usec});
    FolderCache cache = {-1, nullptr, 0, nullptr, 0, 0, 0, 0, {nullptr, 0}, false};
    NameBuffer names = {nullptr, 0};

    rc = walk_entries(options, &db, stream, &cache, &names, &output);
    // A run that failed still holds the new files it has not waited for.
    (void)wait_new_files(&output);

    mem_free(cache.out_buffer);
    mem_free(cache.table.probs);
    archive_free(&db);
    name_buffer_release(&names);
    close(stream->fd);
    return rc;
}

// The result codes with a message of their own; the rest print as a number.
// The messages follow one another in RESULT_TEXTS in the codes' order, each
// ended by its 0: one byte a code where a table of pointers took eight.
static const uint8_t RESULT_CODES[] = {
    RC_ERROR_MEM, RC_ERROR_CRC, RC_ERROR_UNSUPPORTED, RC_ERROR_WRITE, RC_BAD_NAME_UTF16, RC_UNSAFE_NAME,
    RC_ERROR_NO_ARCHIVE, RC_OUTPUT_EXISTS, RC_OPEN_OUTPUT, RC_CHMOD_FILE, RC_MKDIR, RC_CHMOD_DIR, RC_SYMLINK,
};
static const char RESULT_TEXTS[] =
    "can not allocate memory\0"
    "CRC error\0"
    "decoder doesn't support this archive\0"
    "can not write output file\0"
    "bad filename (UTF-16 encoding)\0"
    "unsafe filename\0"
    "input file is not a .7z archive\0"
    "already exists, specify -y to overwrite\0"
    "can not open output file\0"
    "can not chmod output file\0"
    "can not create output dir\0"
    "can not chmod output dir\0"
    "can not create symlink";

void report_result(ResultCode code, const RunOptions *options, const char *argv0)
{
    const char *message = RESULT_TEXTS;
    uint32_t k = 0;
    for (; k < sizeof RESULT_CODES && RESULT_CODES[k] != code; k++) {
        while (*message++ != '\0') {
        }
    }
    if (k == sizeof RESULT_CODES) {
        char number[16];
        format_decimal(number, (uint32_t)code, 0);
        console_print("\nERROR #");
        console_print(number);
        console_print("\n");
        return;
    }
    print_error(message);
    if (code == RC_ERROR_NO_ARCHIVE && options->archive_path == nullptr)
        print_usage(argv0);
}

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILURE_STATUS = 1;

static bool has_slash(const char *path)
{
    for (const char *p = path; *p != '\0'; p++) {
        if (*p == '/')
            return true;
    }
    return false;
}

// Out of line: the three opens share one copy of the open call, where
// link-time optimisation would otherwise inline it into each (24 bytes).
__attribute__((noinline)) static int open_input(const char *path) { return fs_open_read(path); }

// The named archive, or the program's own file. argv[0] is no safe way to
// find that file: started through PATH it is a bare name, which would open
// whatever file of that name lies in the working directory, and with argc 0
// there is none. It serves only where own_file cannot be opened (no /proc),
// and only as a path.
// Out of line: inlined into run_program it costs 48 bytes on the device.
__attribute__((noinline)) static int open_archive(const char *archive_path, const char *argv0, const char *own_file)
{
    if (archive_path != nullptr)
        return open_input(archive_path);
    int fd = open_input(own_file);
    if (fd >= 0 || argv0 == nullptr || !has_slash(argv0))
        return fd;
    return open_input(argv0);
}

// Out of line: inlined twice into run_program it costs 8 bytes on the device.
__attribute__((noinline)) static bool same_text(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

int run_program(int argc, char **argv, const char *own_file)
{
    console_print("Quelmar 9.22+vrd5\n");

    const char *argv0 = argc > 0 ? argv[0] : nullptr;
    const char *first = argc < 2 ? "" : argv[1];
    if (same_text(first, "-h") || same_text(first, "--help")) {
        print_usage(argv0);
        return EXIT_OK;
    }

    RunOptions options;
    const char *error_message = nullptr;
    if (parse_command_line(argc, argv, &options, &error_message) != CMDLINE_RUN) {
        print_error(error_message);
        print_usage(argv0);
        return EXIT_FAILURE_STATUS;
    }

    console_print("\nProcessing archive: ");
    const char *shown = options.archive_path != nullptr ? options.archive_path : argv0;
    if (shown != nullptr)
        console_print(shown);
    console_print("\n");
    console_print("\n");

    int fd = open_archive(options.archive_path, argv0, own_file);
    if (fd < 0) {
        print_error("can not open input archive");
        return EXIT_FAILURE_STATUS;
    }
    // Entered once the archive is open, so that a relative archive path
    // names the same file with -o as without.
    if (options.output_dir != nullptr && fs_enter_dir(options.output_dir) != 0) {
        close(fd);
        print_error("can not open output dir");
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
    report_result(rc, &options, argv0);
    return EXIT_FAILURE_STATUS;
}
