// Creates directories, regular files and symbolic links below the working
// directory. The name was vetted before it reaches here; what this unit adds
// is that nothing is created through a symbolic link that already exists,
// and that nothing checked can be swapped before it is used: the parents are
// opened one by one, each relative to the descriptor of the one before and
// without following a link, and the entry is made relative to the last one.
// Mode and times go through the new object's own descriptor.
//
// A new file is owner-only until it is written; only then does it get its
// mode. With -y a file or link whose name is taken is made beside the old
// object under a fresh hidden name and renamed over it once it is complete,
// so that a failure or a cut-off run leaves the old object as it was.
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
constexpr uint32_t MODE_ALL_READ_WRITE = 0666;
constexpr uint32_t MODE_ALL_READ = 0444;
constexpr uint32_t MODE_ALL_SEARCH = 0111;
constexpr uint32_t MODE_PLAIN_FILE = 0644;      // a file without attributes, less the umask
constexpr uint32_t MODE_PARENT_DIR = 0700;      // parents made on the way: owner only
constexpr uint32_t MODE_NEW_FILE = 0600;        // until written; the system takes the umask off
constexpr uint32_t MODE_NEW_DIR = 0700;         // until its own mode is set through its descriptor
constexpr uint32_t MODE_UNCHANGED = 0xFFFFFFFF; // no permission bits: nothing to give back
// Most bytes handed to one write call: well below the 0x7ffff000 that Linux
// moves at most, and a positive ssize_t on a 32-bit system.
constexpr uint32_t WRITE_CHUNK_MAX = 1u << 30;
constexpr mode_t UMASK_PROBE = 022;

constexpr int32_t UMASK_UNKNOWN = -1;
constexpr uint32_t ATTRIB_MODE_SHIFT = 16;

// The name through which /proc reaches an open descriptor: the prefix, up to
// ten digits and a NUL.
static const char PROC_FD_PREFIX[] = "/proc/self/fd/";
constexpr uint32_t PROC_FD_PATH_SIZE = sizeof PROC_FD_PREFIX + 10;

// The temporary name of a replacement: the prefix, then two letters from
// 'a' to 'p' (four bits each) for every random byte.
static const char TEMP_NAME_PREFIX[] = ".quelmar.";
constexpr uint32_t TEMP_NAME_RANDOM_BYTES = 8;
constexpr uint32_t TEMP_NAME_SIZE = sizeof TEMP_NAME_PREFIX + 2 * TEMP_NAME_RANDOM_BYTES;
static const char RANDOM_SOURCE[] = "/dev/urandom";

// The directory an entry is made in, and what the writer changed on it.
struct EntryParent {
    int fd;               // AT_FDCWD for the working directory until it needs a descriptor of its own
    uint32_t saved_mode;  // permission bits before the owner-write bit was added, else MODE_UNCHANGED
};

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
    else if (attrib == ATTRIB_NONE)
        mode = MODE_PLAIN_FILE;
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

// A directory is opened for reading where its owner may read it, else for
// search alone, which is all that naming objects below it needs.
static int open_parent(int dir_fd, const char *name)
{
    int fd = fs_open_dir(dir_fd, name, false);
    if (fd < 0 && errno == EACCES)
        fd = fs_open_dir(dir_fd, name, true);
    return fd;
}

// fchmod, or for a descriptor opened for search alone, which fchmod
// refuses, chmod of the name /proc gives that descriptor: it leads to the
// open object itself, so nothing renamed or linked into its place meanwhile
// can redirect it. Without /proc this fails as fchmod did.
static int set_mode(int fd, uint32_t mode)
{
    if (fs_set_mode(fd, mode) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    char path[PROC_FD_PATH_SIZE] = {};
    for (uint32_t i = 0; PROC_FD_PREFIX[i] != '\0'; i++)
        path[i] = PROC_FD_PREFIX[i];
    format_decimal(path + sizeof PROC_FD_PREFIX - 1, (uint32_t)fd, 0);
    return fs_set_mode_path(path, mode);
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

// Adds the owner-write bit to a parent that lacks it and keeps its mode, to
// be given back when the entry is done; the working directory is opened
// first, so that it has a descriptor to take the mode. False when nothing
// was changed.
static bool make_dir_writable(EntryParent *parent)
{
    if (parent->fd == AT_FDCWD) {
        int fd = open_parent(AT_FDCWD, ".");
        if (fd < 0)
            return false;
        parent->fd = fd;
    }
    PathStatus status;
    if (fs_status(parent->fd, &status) != 0 || (status.mode & MODE_OWNER_WRITE) != 0)
        return false;
    uint32_t mode = status.mode & MODE_PERMISSION_BITS;
    if (set_mode(parent->fd, mode | MODE_OWNER_WRITE) != 0)
        return false;
    parent->saved_mode = mode;
    return true;
}

static ResultCode create_directory(int dir_fd, const char *name, uint32_t mode)
{
    // Made owner-only, then given its mode through its own descriptor; an
    // existing directory is used as it is and gets the mode the same way.
    if (fs_make_dir(dir_fd, name, MODE_NEW_DIR) != 0 && errno != EEXIST)
        return RC_MKDIR;
    int fd = open_parent(dir_fd, name);
    if (fd < 0) {
        // Anything but a directory under that name is left as it is.
        int error = errno;
        return refused(dir_fd, name, error, error == EACCES ? RC_CHMOD_DIR : RC_MKDIR);
    }
    ResultCode rc = set_mode(fd, mode) == 0 ? RC_OK : RC_CHMOD_DIR;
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

// A fresh name that no other process can know in advance, from the
// kernel's random source; without it no name is made and the replacement
// fails.
static bool make_temp_name(char *temp)
{
    uint8_t random[TEMP_NAME_RANDOM_BYTES];
    int fd = openat64(AT_FDCWD, RANDOM_SOURCE, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = read(fd, random, sizeof random) == (ssize_t)sizeof random;
    close(fd);
    char *p = temp;
    for (const char *c = TEMP_NAME_PREFIX; *c != '\0'; c++)
        *p++ = *c;
    for (uint8_t byte : random) {
        *p++ = (char)('a' + (byte >> 4));
        *p++ = (char)('a' + (byte & 0xF));
    }
    *p = '\0';
    return ok;
}

// Makes the entry's object under a fresh temporary name in the parent: a
// link (result 0) or a new owner-only file (its descriptor); -1 with errno
// set when it cannot be made. A parent that refuses it for want of the
// owner-write bit gets that bit, to be given back when the entry is done,
// and is asked once more.
static int make_beside(EntryParent *parent, char *temp, bool link, uint8_t *bytes, uint32_t size)
{
    if (!make_temp_name(temp))
        return -1;
    for (bool retried = false;; retried = true) {
        int result = link ? symlink_from_bytes(bytes, size, parent->fd, temp)
                          : fs_create_file(parent->fd, temp, MODE_NEW_FILE);
        if (result >= 0 || errno != EACCES || retried || !make_dir_writable(parent))
            return result;
    }
}

// Renames the complete temporary object over the name; rename replaces a
// link, a fifo or a device without following or opening it, and the other
// names of a hard link keep the old file. When anything failed before or
// in the rename, the temporary name goes and the old object stays as it
// was.
static ResultCode put_in_place(int dir_fd, const char *temp, const char *name, ResultCode rc, ResultCode failure)
{
    if (rc == RC_OK && fs_rename(dir_fd, temp, name) == 0)
        return RC_OK;
    (void)fs_remove(dir_fd, temp);
    return rc != RC_OK ? rc : failure;
}

static ResultCode create_symlink(EntryParent *parent, const char *name, uint8_t *bytes, uint32_t size, bool overwrite)
{
    if (symlink_from_bytes(bytes, size, parent->fd, name) == 0)
        return RC_OK;
    if (errno != EEXIST)
        return RC_SYMLINK;
    if (!overwrite)
        return RC_OUTPUT_EXISTS;
    char temp[TEMP_NAME_SIZE];
    if (make_beside(parent, temp, true, bytes, size) != 0)
        return RC_SYMLINK;
    return put_in_place(parent->fd, temp, name, RC_OK, RC_SYMLINK);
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

// Writes the bytes into the new file, and only then gives it its mode
// (until here it is owner-only, and the write would have cleared the
// set-user-ID and set-group-ID bits of an unprivileged user) and its times.
// A replacement is flushed to storage before it takes the old one's name.
// Closes fd.
static ResultCode fill_file(const OutputState *state, int fd, const FileEntry *entry, const uint8_t *bytes,
                            uint32_t size, uint32_t mode, bool flush)
{
    ResultCode rc = write_all(fd, bytes, size);
    if (rc == RC_OK && fs_set_mode(fd, mode) != 0)
        rc = RC_CHMOD_FILE;
    if (rc == RC_OK) {
        set_file_times(state, fd, entry);
        if (flush && fs_sync(fd) != 0)
            rc = RC_ERROR_WRITE;
    }
    // Some file systems (NFS among them) report a failed write-back only
    // here; the data is then lost.
    if (close(fd) != 0 && rc == RC_OK)
        rc = RC_ERROR_WRITE;
    return rc;
}

static ResultCode create_regular_file(const OutputState *state, EntryParent *parent, const char *name,
                                      const FileEntry *entry, const uint8_t *bytes, uint32_t size, bool overwrite,
                                      uint32_t mode)
{
    // O_EXCL with O_NOFOLLOW: only a new file is ever opened, never an
    // existing one or a link's target.
    int fd = fs_create_file(parent->fd, name, MODE_NEW_FILE);
    if (fd >= 0)
        return fill_file(state, fd, entry, bytes, size, mode, false);
    if (errno != EEXIST)
        return RC_OPEN_OUTPUT;
    if (!overwrite)
        return RC_OUTPUT_EXISTS;
    char temp[TEMP_NAME_SIZE];
    fd = make_beside(parent, temp, false, nullptr, 0);
    if (fd < 0)
        return RC_OPEN_OUTPUT;
    return put_in_place(parent->fd, temp, name, fill_file(state, fd, entry, bytes, size, mode, true),
                        RC_OPEN_OUTPUT);
}

ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes, uint32_t size,
                       bool overwrite)
{
    read_umask(state);
    uint32_t mask = (uint32_t)state->saved_umask;
    uint32_t mode = entry_mode(entry->attrib, entry->is_dir != 0, mask);
    bool link = is_link_entry(entry);
    ResultCode parent_error = entry->is_dir ? RC_MKDIR : link ? RC_SYMLINK : RC_OPEN_OUTPUT;
    EntryParent parent;
    parent.saved_mode = MODE_UNCHANGED;
    char *last;
    ResultCode rc = open_parents(name, mask, parent_error, &parent.fd, &last);
    if (rc != RC_OK)
        return rc;
    if (entry->is_dir)
        rc = create_directory(parent.fd, last, mode);
    else if (link)
        rc = create_symlink(&parent, last, bytes, size, overwrite);
    else
        rc = create_regular_file(state, &parent, last, entry, bytes, size, overwrite, mode);
    // A parent made writable for the entry gets its mode back, whatever
    // became of the entry.
    if (parent.saved_mode != MODE_UNCHANGED && set_mode(parent.fd, parent.saved_mode) != 0 && rc == RC_OK)
        rc = RC_CHMOD_DIR;
    close_dir(parent.fd);
    return rc;
}
