// SPDX-License-Identifier: MIT
// Fuzz target: the whole run of l, t and x over an archive given as bytes.
// The bytes live in a memory file, so the archive stream reads them through
// the same read and lseek64 calls as a file on disk; x writes below a
// scratch directory that is emptied after every input.
//
// Most changes to an archive break the CRCs of its signature header and
// next header and end at their check. So the input also runs with those
// two CRCs made right, which takes its changes on into the header parser.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_stream.h"
#include "extract/crc32.h"
#include "extractor/command_line.h"
#include "extractor/run_driver.h"

static int archive_fd = -1;
static int scratch_fd = -1;
static int start_dir_fd = -1;
static char scratch_path[4096];
static ArchiveStream stream;

constexpr size_t SIGNATURE_HEADER_SIZE = 32;
constexpr size_t START_CRC_AT = 8;    // CRC of bytes 12..31
constexpr size_t NEXT_OFFSET_AT = 12;  // next header: offset behind the signature header,
constexpr size_t NEXT_SIZE_AT = 20;    // its size
constexpr size_t NEXT_CRC_AT = 28;     // and its CRC
static const uint8_t SIGNATURE[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
static uint8_t repaired[1 << 20];

static uint64_t get_u64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

static void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

// Copies an archive that starts at offset 0 into repaired with both CRCs
// made right; false when there is nothing to repair.
static bool repair_crcs(const uint8_t *data, size_t size)
{
    if (size < SIGNATURE_HEADER_SIZE || size > sizeof repaired || memcmp(data, SIGNATURE, sizeof SIGNATURE) != 0)
        return false;
    memcpy(repaired, data, size);
    uint64_t offset = get_u64(repaired + NEXT_OFFSET_AT);
    uint64_t next_size = get_u64(repaired + NEXT_SIZE_AT);
    uint64_t room = size - SIGNATURE_HEADER_SIZE;
    if (offset <= room && next_size <= room - offset)
        put_u32(repaired + NEXT_CRC_AT,
                crc32_calc(repaired + SIGNATURE_HEADER_SIZE + offset, (uint32_t)next_size));
    put_u32(repaired + START_CRC_AT,
            crc32_calc(repaired + NEXT_OFFSET_AT, (uint32_t)(SIGNATURE_HEADER_SIZE - NEXT_OFFSET_AT)));
    return memcmp(repaired, data, size) != 0;
}

static void fail(const char *what)
{
    perror(what);
    abort();
}

// Removes everything below the directory dir_fd; entries the archive made
// unreadable or unsearchable are opened up first.
static void empty_dir(int dir_fd)
{
    int list_fd = dup(dir_fd);
    if (list_fd < 0)
        fail("dup");
    DIR *dir = fdopendir(list_fd);
    if (dir == nullptr)
        fail("fdopendir");
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("fstatat");
        if (S_ISDIR(st.st_mode)) {
            fchmodat(dir_fd, e->d_name, 0700, 0);
            int sub = openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub < 0)
                fail("openat");
            empty_dir(sub);
            close(sub);
            if (unlinkat(dir_fd, e->d_name, AT_REMOVEDIR) != 0)
                fail("rmdir");
        } else if (unlinkat(dir_fd, e->d_name, 0) != 0) {
            fail("unlink");
        }
    }
    closedir(dir);
}

static void remove_scratch()
{
    empty_dir(scratch_fd);
    rmdir(scratch_path);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    archive_fd = memfd_create("archive", 0);
    if (archive_fd < 0)
        fail("memfd_create");
    // libFuzzer ends a timed run without the exit handlers, so the runner
    // names a directory of its own for the scratch directory (TMPDIR).
    const char *tmp = getenv("TMPDIR");
    snprintf(scratch_path, sizeof scratch_path, "%s/quelmar-fuzz-run-XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (mkdtemp(scratch_path) == nullptr)
        fail("mkdtemp");
    scratch_fd = open(scratch_path, O_RDONLY | O_DIRECTORY);
    start_dir_fd = open(".", O_RDONLY | O_DIRECTORY);
    if (scratch_fd < 0 || start_dir_fd < 0)
        fail("open scratch");
    atexit(remove_scratch);
    // The program's text goes to standard output; libFuzzer reports on the
    // error stream, which stays.
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        fail("/dev/null");
    close(null_fd);
    return 0;
}

static void load_archive(const uint8_t *data, size_t size)
{
    if (ftruncate(archive_fd, 0) != 0)
        fail("ftruncate");
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(archive_fd, data + done, size - done, (off_t)done);
        if (n <= 0)
            fail("pwrite");
        done += (size_t)n;
    }
}

// One run as the program makes it after opening the archive: a fresh
// descriptor (process_archive closes it), the stream at offset 0.
static void run_command(char command, bool overwrite)
{
    int fd = dup(archive_fd);
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0)
        fail("dup archive");
    stream.fd = fd;
    stream.pos = 0;
    stream.fill = 0;
    RunOptions options = {command, overwrite, "archive", nullptr};
    ResultCode rc = process_archive(&options, &stream);
    if (rc != RC_OK)
        report_result(rc, &options, "quelmar");
}

static void run_all(const uint8_t *data, size_t size)
{
    load_archive(data, size);
    run_command('l', false);
    run_command('t', false);
    run_command('x', false);
    // Again over what the first extraction left: existing outputs, -y.
    run_command('x', true);
    empty_dir(scratch_fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // x writes below the working directory; libFuzzer's own files are
    // named relative to the one it started in.
    if (fchdir(scratch_fd) != 0)
        fail("fchdir");
    run_all(data, size);
    if (repair_crcs(data, size))
        run_all(repaired, size);
    if (fchdir(start_dir_fd) != 0)
        fail("fchdir");
    return 0;
}
