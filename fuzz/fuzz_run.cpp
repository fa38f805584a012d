// Fuzz target: the whole run of l, t and x over an archive given as bytes.
// The bytes live in a memory file, so the archive stream reads them through
// the same read and lseek64 calls as a file on disk; x writes below a
// scratch directory that is emptied after every input.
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
#include "extractor/command_line.h"
#include "extractor/run_driver.h"

static int archive_fd = -1;
static int scratch_fd = -1;
static int start_dir_fd = -1;
static char scratch_path[] = "/tmp/quelmar-fuzz-run-XXXXXX";
static ArchiveStream stream;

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
    RunOptions options = {command, overwrite, "archive"};
    ResultCode rc = process_archive(&options, &stream);
    if (rc != RC_OK)
        report_result(rc, &options, "quelmar");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    load_archive(data, size);
    // x writes below the working directory; libFuzzer's own files are
    // named relative to the one it started in.
    if (fchdir(scratch_fd) != 0)
        fail("fchdir");
    run_command('l', false);
    run_command('t', false);
    run_command('x', false);
    // Again over what the first extraction left: existing outputs, -y.
    run_command('x', true);
    empty_dir(scratch_fd);
    if (fchdir(start_dir_fd) != 0)
        fail("fchdir");
    return 0;
}
