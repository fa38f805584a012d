// Creates directories, regular files and symbolic links below the working
// directory. The name was vetted before it reaches here; what this unit adds
// is that nothing is created through a symbolic link that already exists.
//
// The path helpers cut the name into its parent prefixes in place: they put
// a NUL over one "/" at a time and put the "/" back right after the system
// call, so the name is whole again whenever they return.

#include "extractor/output_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "extractor/console.h"
#include "extractor/platform.h"

constexpr uint64_t TICKS_PER_MICROSECOND = 10;

constexpr uint32_t MODE_PERMISSION_BITS = 07777;
constexpr uint32_t MODE_FILE_TYPE_BITS = 0xF000;
constexpr uint32_t MODE_FILE_TYPE_LINK = 0xA000;
constexpr uint32_t MODE_OWNER_WRITE = 0200;
constexpr uint32_t MODE_SET_ID_BITS = 06000;
constexpr uint32_t MODE_ALL_READ_WRITE = 0666;
constexpr uint32_t MODE_ALL_READ = 0444;
constexpr uint32_t MODE_ALL_SEARCH = 0111;
constexpr uint32_t MODE_PARENT_DIR = 0700;      // parents made on the way: owner only
constexpr mode_t MODE_NEW_FILE = 0644;          // the system takes the umask off
constexpr mode_t UMASK_PROBE = 022;

constexpr int32_t UMASK_UNKNOWN = -1;
constexpr uint32_t ATTRIB_MODE_SHIFT = 16;

// True when the entry carries a Unix st_mode in the attribute word.
static bool has_unix_mode(uint32_t attrib)
{
    return attrib != ATTRIB_NONE && (attrib & ATTRIB_UNIX_MODE) != 0;
}

static bool is_link_entry(const FileEntry *entry)
{
    return !entry->is_dir && has_unix_mode(entry->attrib) &&
           ((entry->attrib >> ATTRIB_MODE_SHIFT) & MODE_FILE_TYPE_BITS) == MODE_FILE_TYPE_LINK;
}

// umask can only be read by setting it, so set the usual value and put the
// old one back when it differs.
static void read_umask(OutputState *state)
{
    if (state->saved_umask != UMASK_UNKNOWN)
        return;
    mode_t old = umask(UMASK_PROBE);
    if (old != UMASK_PROBE)
        umask(old);
    state->saved_umask = (int32_t)old;
}

static uint32_t entry_mode(uint32_t attrib, bool is_dir, uint32_t mask)
{
    // A Unix mode is taken exactly, special bits included, without the umask.
    if (has_unix_mode(attrib))
        return (attrib >> ATTRIB_MODE_SHIFT) & MODE_PERMISSION_BITS;
    uint32_t mode = (attrib != ATTRIB_NONE && (attrib & ATTRIB_READ_ONLY) != 0) ? MODE_ALL_READ : MODE_ALL_READ_WRITE;
    if (is_dir)
        mode |= MODE_ALL_SEARCH;
    return mode & ~mask;
}

static bool path_is_link(const char *path)
{
    PathStatus status;
    return path_lstat(path, &status) == 0 && S_ISLNK(status.mode);
}

static ResultCode check_no_link_parents(char *path)
{
    for (char *p = path; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        bool link = path_is_link(path);
        *p = '/';
        if (link)
            return RC_UNSAFE_NAME;
    }
    return RC_OK;
}

static ResultCode make_parent_dirs(char *path, uint32_t mask)
{
    mode_t mode = (mode_t)(MODE_PARENT_DIR & ~mask);
    for (char *p = path; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        int failed = mkdir(path, mode);
        int error = errno;
        *p = '/';
        if (failed != 0 && error != EEXIST)
            return RC_MKDIR;
    }
    return RC_OK;
}

static void make_parents_writable(char *path)
{
    for (char *p = path; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        PathStatus status;
        if (path_lstat(path, &status) == 0 && S_ISDIR(status.mode) && (status.mode & MODE_OWNER_WRITE) == 0)
            (void)chmod(path, (mode_t)((status.mode & MODE_PERMISSION_BITS) | MODE_OWNER_WRITE));
        *p = '/';
    }
}

// Returns 1 when adding the owner-write bit was refused with EACCES, else 0.
static int make_file_writable(const char *path)
{
    PathStatus status;
    if (path_lstat(path, &status) != 0 || !S_ISREG(status.mode) || (status.mode & MODE_OWNER_WRITE) != 0)
        return 0;
    if (chmod(path, (mode_t)((status.mode & MODE_PERMISSION_BITS) | MODE_OWNER_WRITE)) == 0)
        return 0;
    return errno == EACCES ? 1 : 0;
}

static ResultCode create_directory(char *name, uint32_t mode, uint32_t mask)
{
    if (mkdir(name, (mode_t)mode) != 0) {
        if (errno == ENOENT) {
            ResultCode rc = make_parent_dirs(name, mask);
            if (rc != RC_OK)
                return rc;
            if (mkdir(name, (mode_t)mode) != 0)
                return RC_MKDIR;
        } else if (errno == EEXIST) {
            // An existing object is used as it is, unless it is a link:
            // the chmod below would change the link's target.
            if (path_is_link(name))
                return RC_UNSAFE_NAME;
        } else {
            return RC_MKDIR;
        }
    }
    if (chmod(name, (mode_t)mode) != 0)
        return RC_CHMOD_DIR;
    return RC_OK;
}

// symlink with the entry's bytes as target, terminated in place in the spare
// byte behind them; the byte is put back before returning. errno is kept.
static int symlink_from_bytes(uint8_t *bytes, uint32_t size, const char *name)
{
    if (bytes == nullptr)
        return symlink("", name);
    uint8_t saved = bytes[size];
    bytes[size] = 0;
    int result = symlink((const char *)bytes, name);
    int error = errno;
    bytes[size] = saved;
    errno = error;
    return result;
}

static ResultCode create_symlink(char *name, uint8_t *bytes, uint32_t size, bool overwrite, uint32_t mask)
{
    for (bool retry = false;; retry = true) {
        if (symlink_from_bytes(bytes, size, name) == 0)
            return RC_OK;
        int error = errno;
        if (retry)
            return RC_SYMLINK;
        if (error == ENOENT) {
            ResultCode rc = make_parent_dirs(name, mask);
            if (rc != RC_OK)
                return rc;
            continue;
        }
        if (error != EEXIST)
            return RC_SYMLINK;
        if (!overwrite)
            return RC_OUTPUT_EXISTS;
        if (unlink(name) != 0) {
            if (errno != EACCES)
                return RC_SYMLINK;
            make_parents_writable(name);
            if (unlink(name) != 0)
                return RC_SYMLINK;
        }
    }
}

// Seconds and microseconds of the entry's stored time, or false when they
// cannot be set: outside 1833-11-24 .. 2106-02-07, or outside what the
// platform's time_t holds (1901-12-13 .. 2038-01-19 where it has 32 bits).
static bool stored_mtime(const FileEntry *entry, struct timeval *tv)
{
    uint64_t ticks = entry->mtime;
    int64_t seconds = (int64_t)(ticks / TICKS_PER_SECOND) - UNIX_EPOCH_OFFSET;
    uint32_t high = (uint32_t)((uint64_t)seconds >> 32);
    if (high != 0 && high != 0xFFFFFFFFu)
        return false;
    tv->tv_sec = (time_t)seconds;
    if ((int64_t)tv->tv_sec != seconds)
        return false;
    tv->tv_usec = (suseconds_t)((ticks % TICKS_PER_SECOND) / TICKS_PER_MICROSECOND);
    return true;
}

static void set_file_times(const OutputState *state, const char *name, const FileEntry *entry)
{
    struct timeval times[2];  // access, modification
    times[0].tv_sec = (time_t)state->start_time.seconds;
    times[0].tv_usec = (suseconds_t)state->start_time.microseconds;
    if (entry->mtime_defined) {
        if (!stored_mtime(entry, &times[1])) {
            print_error("can not set mtime");
            return;
        }
    } else {
        times[1] = times[0];
    }
    if (utimes(name, times) != 0)
        print_error("can not set mtime");
}

static ResultCode create_regular_file(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes,
                                      uint32_t size, bool overwrite, uint32_t mode)
{
    // Replace a link by removing it; opening it would write to its target.
    if (overwrite && path_is_link(name) && unlink(name) != 0)
        return RC_OPEN_OUTPUT;
    // Without overwrite, O_EXCL also refuses an existing link.
    int flags = O_WRONLY | O_CREAT | O_TRUNC | (overwrite ? 0 : O_EXCL);
    int fd;
    for (bool retry = false;; retry = true) {
        fd = open64(name, flags, MODE_NEW_FILE);
        if (fd >= 0)
            break;
        int error = errno;
        if (error == EEXIST)
            return RC_OUTPUT_EXISTS;
        if (retry)
            return RC_OPEN_OUTPUT;
        if (error == ENOENT) {
            ResultCode rc = make_parent_dirs(name, (uint32_t)state->saved_umask);
            if (rc != RC_OK)
                return rc;
        } else if (error == EACCES) {
            if (make_file_writable(name) == 1) {
                make_parents_writable(name);
                (void)make_file_writable(name);
            }
        } else {
            return RC_OPEN_OUTPUT;
        }
    }
    // The mode goes on the open descriptor before writing, so a read-only
    // file is still filled.
    if (entry->attrib != ATTRIB_NONE && fchmod(fd, (mode_t)mode) != 0) {
        close(fd);
        return RC_CHMOD_FILE;
    }
    static const uint8_t no_bytes[1] = {0};
    ssize_t written = write(fd, bytes != nullptr ? bytes : no_bytes, size);
    if (written < 0 || (uint64_t)written != size) {
        close(fd);
        return RC_ERROR_WRITE;
    }
    // For a user without the right to keep them, the kernel clears the
    // set-user-ID and set-group-ID bits on that write; set them again.
    if (entry->attrib != ATTRIB_NONE && (mode & MODE_SET_ID_BITS) != 0 && fchmod(fd, (mode_t)mode) != 0) {
        close(fd);
        return RC_CHMOD_FILE;
    }
    close(fd);
    set_file_times(state, name, entry);
    return RC_OK;
}

ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes, uint32_t size,
                       bool overwrite)
{
    read_umask(state);
    uint32_t mask = (uint32_t)state->saved_umask;
    uint32_t mode = entry_mode(entry->attrib, entry->is_dir != 0, mask);
    ResultCode rc = check_no_link_parents(name);
    if (rc != RC_OK)
        return rc;
    if (entry->is_dir)
        return create_directory(name, mode, mask);
    if (is_link_entry(entry))
        return create_symlink(name, bytes, size, overwrite, mask);
    return create_regular_file(state, name, entry, bytes, size, overwrite, mode);
}
