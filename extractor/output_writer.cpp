// Creates directories, regular files and symbolic links below the working
// directory. The name was vetted before it reaches here; what this unit adds
// is that nothing is created through a symbolic link that already exists,
// and that nothing checked can be swapped before it is used: the parents are
// opened one by one, each relative to the descriptor of the one before and
// without following a link, and the entry is made relative to the last one.
// Mode and times go through the new object's own descriptor.
//
// The parent walk cuts the name into components in place: it puts a NUL
// over one "/" at a time and puts the "/" back right after the system call,
// so the name is whole again whenever it returns.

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
constexpr uint32_t MODE_NEW_FILE = 0644;        // the system takes the umask off
constexpr uint32_t MODE_NEW_DIR = 0700;         // until its own mode is set through its descriptor
// Most bytes handed to one write call: well below the 0x7ffff000 that Linux
// moves at most, and a positive ssize_t on a 32-bit system.
constexpr uint32_t WRITE_CHUNK_MAX = 1u << 30;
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

// Why an object could not be opened as a directory: a link in that place is
// an unsafe name, anything else the caller's error.
static ResultCode refused(int dir_fd, const char *name, int error, ResultCode other)
{
    PathStatus status;
    if ((error == ELOOP || error == ENOTDIR) && fs_status_at(dir_fd, name, &status) == 0 && S_ISLNK(status.mode))
        return RC_UNSAFE_NAME;
    return other;
}

static void close_dir(int dir_fd)
{
    if (dir_fd != AT_FDCWD)
        close(dir_fd);
}

// A parent is opened for reading where its owner may read it, else for
// search alone, which is all that naming objects below it needs.
static int open_parent(int dir_fd, const char *name)
{
    int fd = fs_open_dir(dir_fd, name, false);
    if (fd < 0 && errno == EACCES)
        fd = fs_open_dir(dir_fd, name, true);
    return fd;
}

// Steps from *dir_fd into the directory name, making it (owner only, less
// the umask) when it is missing; *dir_fd is then that directory.
static ResultCode enter_parent(int *dir_fd, const char *name, uint32_t mask, ResultCode parent_error)
{
    int fd = open_parent(*dir_fd, name);
    if (fd < 0 && errno == ENOENT) {
        if (fs_make_dir(*dir_fd, name, MODE_PARENT_DIR & ~mask) != 0 && errno != EEXIST)
            return RC_MKDIR;
        fd = open_parent(*dir_fd, name);
        if (fd < 0)
            return refused(*dir_fd, name, errno, RC_MKDIR);
    } else if (fd < 0) {
        return refused(*dir_fd, name, errno, parent_error);
    }
    close_dir(*dir_fd);
    *dir_fd = fd;
    return RC_OK;
}

// Opens every parent of path in turn, each relative to the one before, so
// that no name is looked up twice and nothing swapped in after a step can
// redirect the next. On success *dir_fd is the last parent (AT_FDCWD for a
// name without one) and *last the name's last component.
static ResultCode open_parents(char *path, uint32_t mask, ResultCode parent_error, int *dir_fd, char **last)
{
    int fd = AT_FDCWD;
    char *component = path;
    for (char *p = path; *p != '\0'; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        ResultCode rc = enter_parent(&fd, component, mask, parent_error);
        *p = '/';
        if (rc != RC_OK) {
            close_dir(fd);
            return rc;
        }
        component = p + 1;
    }
    *dir_fd = fd;
    *last = component;
    return RC_OK;
}

// Adds the owner-write bit to a directory that lacks it. Failures are not
// reported: the call that needed it fails again and says so.
static void make_dir_writable(int dir_fd)
{
    PathStatus status;
    if (fs_status(dir_fd, &status) == 0 && S_ISDIR(status.mode) && (status.mode & MODE_OWNER_WRITE) == 0)
        (void)fs_set_mode(dir_fd, (status.mode & MODE_PERMISSION_BITS) | MODE_OWNER_WRITE);
}

// Removes whatever non-directory has the name, so that the entry is made
// afresh rather than written into an object that others may share (a hard
// link, a fifo, a device, a running program). A directory that refuses the
// removal gets the owner-write bit and is asked once more.
static ResultCode remove_existing(int dir_fd, const char *name, ResultCode failure)
{
    if (fs_remove(dir_fd, name) == 0 || errno == ENOENT)
        return RC_OK;
    if (errno != EACCES)
        return failure;
    make_dir_writable(dir_fd);
    if (fs_remove(dir_fd, name) == 0 || errno == ENOENT)
        return RC_OK;
    return failure;
}

static ResultCode create_directory(int dir_fd, const char *name, uint32_t mode)
{
    // Made owner-only, then given its mode through its own descriptor; an
    // existing directory is used as it is and gets the mode the same way.
    if (fs_make_dir(dir_fd, name, MODE_NEW_DIR) != 0 && errno != EEXIST)
        return RC_MKDIR;
    int fd = fs_open_dir(dir_fd, name, false);
    if (fd < 0) {
        // Anything but a directory under that name is left as it is; a
        // directory that may not be read cannot be opened to set its mode.
        int error = errno;
        return refused(dir_fd, name, error, error == EACCES ? RC_CHMOD_DIR : RC_MKDIR);
    }
    ResultCode rc = fs_set_mode(fd, mode) == 0 ? RC_OK : RC_CHMOD_DIR;
    close(fd);
    return rc;
}

// symlinkat with the entry's bytes as target, terminated in place in the
// spare byte behind them; the byte is put back before returning. errno is
// kept.
static int symlink_from_bytes(uint8_t *bytes, uint32_t size, int dir_fd, const char *name)
{
    if (bytes == nullptr)
        return fs_make_symlink("", dir_fd, name);
    uint8_t saved = bytes[size];
    bytes[size] = 0;
    int result = fs_make_symlink((const char *)bytes, dir_fd, name);
    int error = errno;
    bytes[size] = saved;
    errno = error;
    return result;
}

static ResultCode create_symlink(int dir_fd, const char *name, uint8_t *bytes, uint32_t size, bool overwrite)
{
    if (overwrite) {
        ResultCode rc = remove_existing(dir_fd, name, RC_SYMLINK);
        if (rc != RC_OK)
            return rc;
    }
    if (symlink_from_bytes(bytes, size, dir_fd, name) == 0)
        return RC_OK;
    return errno == EEXIST && !overwrite ? RC_OUTPUT_EXISTS : RC_SYMLINK;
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

static void set_file_times(const OutputState *state, int fd, const FileEntry *entry)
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
    if (fs_set_times(fd, times) != 0)
        print_error("can not set mtime");
}

// One write call moves at most a little under 2 GiB, and fewer bytes when
// the system says so; only an error or a call that moves nothing fails.
static ResultCode write_all(int fd, const uint8_t *bytes, uint32_t size)
{
    while (size > 0) {
        uint32_t chunk = size < WRITE_CHUNK_MAX ? size : WRITE_CHUNK_MAX;
        ssize_t written = write(fd, bytes, chunk);
        if (written <= 0)
            return RC_ERROR_WRITE;
        bytes += written;
        size -= (uint32_t)written;
    }
    return RC_OK;
}

static ResultCode create_regular_file(OutputState *state, int dir_fd, const char *name, const FileEntry *entry,
                                      const uint8_t *bytes, uint32_t size, bool overwrite, uint32_t mode)
{
    if (overwrite) {
        ResultCode rc = remove_existing(dir_fd, name, RC_OPEN_OUTPUT);
        if (rc != RC_OK)
            return rc;
    }
    // O_EXCL with O_NOFOLLOW: only a new file is ever opened, never an
    // existing one or a link's target.
    int fd = fs_create_file(dir_fd, name, MODE_NEW_FILE);
    if (fd < 0)
        return errno == EEXIST && !overwrite ? RC_OUTPUT_EXISTS : RC_OPEN_OUTPUT;
    // The mode goes on the open descriptor before writing, so a read-only
    // file is still filled.
    if (entry->attrib != ATTRIB_NONE && fs_set_mode(fd, mode) != 0) {
        close(fd);
        return RC_CHMOD_FILE;
    }
    if (write_all(fd, bytes, size) != RC_OK) {
        close(fd);
        return RC_ERROR_WRITE;
    }
    // For a user without the right to keep them, the kernel clears the
    // set-user-ID and set-group-ID bits on that write; set them again.
    if (entry->attrib != ATTRIB_NONE && (mode & MODE_SET_ID_BITS) != 0 && fs_set_mode(fd, mode) != 0) {
        close(fd);
        return RC_CHMOD_FILE;
    }
    set_file_times(state, fd, entry);
    close(fd);
    return RC_OK;
}

ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes, uint32_t size,
                       bool overwrite)
{
    read_umask(state);
    uint32_t mask = (uint32_t)state->saved_umask;
    uint32_t mode = entry_mode(entry->attrib, entry->is_dir != 0, mask);
    bool link = is_link_entry(entry);
    ResultCode parent_error = entry->is_dir ? RC_MKDIR : link ? RC_SYMLINK : RC_OPEN_OUTPUT;
    int dir_fd;
    char *last;
    ResultCode rc = open_parents(name, mask, parent_error, &dir_fd, &last);
    if (rc != RC_OK)
        return rc;
    if (entry->is_dir)
        rc = create_directory(dir_fd, last, mode);
    else if (link)
        rc = create_symlink(dir_fd, last, bytes, size, overwrite);
    else
        rc = create_regular_file(state, dir_fd, last, entry, bytes, size, overwrite, mode);
    close_dir(dir_fd);
    return rc;
}
