// SPDX-License-Identifier: MIT
// The making of entries: directories, regular files and symbolic links
// below the working directory, with their modes and times, each parent
// opened relative to the one before and never through a link, the entry
// made relative to the last (docs/writing.md). A taken name (and, while
// replacements wait, a new one) goes to the queue (writer_queue.cpp); this
// unit decides which, and prints the progress lines.
//
// The parent walk cuts the name into components in place: it puts a NUL
// over one "/" at a time and puts the "/" back right after the system call,
// so the name is whole again whenever it returns.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "extractor/console.h"
#include "extractor/platform.h"
#include "extractor/writer_calls.h"
#include "extractor/writer_queue.h"

constexpr uint64_t TICKS_PER_MICROSECOND = 10;

constexpr uint32_t MODE_ALL_READ_WRITE = 0666;
constexpr uint32_t MODE_ALL_READ = 0444;
constexpr uint32_t MODE_ALL_SEARCH = 0111;
constexpr uint32_t MODE_PLAIN_FILE = 0644;  // a file without attributes, less the umask
constexpr uint32_t MODE_PARENT_DIR = 0700;  // parents made on the way: owner only
constexpr uint32_t MODE_NEW_DIR = 0700;     // until its own mode is set through its descriptor
// Most bytes handed to one write call: well below the 0x7ffff000 that Linux
// moves at most, and a positive ssize_t on a 32-bit system.
constexpr uint32_t WRITE_CHUNK_MAX = 1u << 30;
constexpr mode_t UMASK_PROBE = 022;

constexpr int32_t UMASK_UNKNOWN = -1;

void output_begin(OutputState *state, TimeOfDay start_time)
{
    state->saved_umask = UMASK_UNKNOWN;
    state->start_time = start_time;
    // Settling empties the queue whole (count, bytes, names), and every run
    // ends with it settled.
    state->queue.count = 0;
    state->pending_count = 0;
    PathStatus here;
    state->wrote = false;
    state->flush_all = fs_status(AT_FDCWD, &here) != 0;
    state->here_dev = here.dev;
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

// The line of an entry that is not queued, once the queued ones before it
// are in place; a failure whose line is already out is passed on as it is.
// Not inlined: make_entry and refuse_entry share one copy.
__attribute__((noinline)) static ResultCode report_entry(OutputState *state, const char *name, bool is_dir,
                                                         ResultCode rc, bool time_note)
{
    if (rc != RC_OK && state->failure_shown)
        return rc;
    ResultCode settled = settle_replacements(state);
    if (settled != RC_OK)
        return settled;
    return entry_line(state, name, is_dir, rc, time_note);
}

ResultCode refuse_entry(OutputState *state, const char *name, bool is_dir, ResultCode rc)
{
    state->failure_shown = false;
    return report_entry(state, name, is_dir, rc, false);
}

// Steps from *dir_fd into the directory name, making it (owner only, less
// the umask) when it is missing; *dir_fd is then that directory.
static ResultCode enter_parent(int *dir_fd, const char *name, uint32_t mask, ResultCode parent_error)
{
    int fd = open_parent(*dir_fd, name);
    if (fd < 0 && fs_error() == ENOENT) {
        if (fs_make_dir(*dir_fd, name, MODE_PARENT_DIR & ~mask) != 0 && fs_error() != EEXIST)
            return RC_MKDIR;
        fd = open_parent(*dir_fd, name);
        if (fd < 0)
            return refused(*dir_fd, name, fs_error(), RC_MKDIR);
    } else if (fd < 0) {
        return refused(*dir_fd, name, fs_error(), parent_error);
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

static ResultCode create_directory(int dir_fd, const char *name, uint32_t mode)
{
    // Made owner-only, then given its mode through its own descriptor; an
    // existing directory is used as it is and gets the mode the same way.
    if (fs_make_dir(dir_fd, name, MODE_NEW_DIR) != 0 && fs_error() != EEXIST)
        return RC_MKDIR;
    int fd = open_parent(dir_fd, name);
    if (fd < 0) {
        // Anything but a directory under that name is left as it is.
        int error = fs_error();
        return refused(dir_fd, name, error, error == EACCES ? RC_CHMOD_DIR : RC_MKDIR);
    }
    ResultCode rc = set_mode(fd, mode) == 0 ? RC_OK : RC_CHMOD_DIR;
    close(fd);
    return rc;
}

// The entry's place in the name's parent: the link made there, or, when
// the name is taken (known to be so, or found so) and overwrite is set,
// made beside it and queued.
static ResultCode create_symlink(OutputState *state, EntryParent *parent, const char *name, const char *last,
                                 uint8_t *bytes, uint32_t size, bool overwrite, bool taken, bool *queued)
{
    if (!taken) {
        if (symlink_from_bytes(bytes, size, parent->fd, last) == 0)
            return RC_OK;
        if (fs_error() != EEXIST)
            return RC_SYMLINK;
        if (!overwrite)
            return RC_OUTPUT_EXISTS;
    }
    if (make_beside(parent, next_slot(state), true, bytes, size) != 0)
        return RC_SYMLINK;
    *queued = true;
    return queue_replacement(state, parent, name, last, -1, size, false, bytes != nullptr ? (const char *)bytes : "");
}

// Seconds and microseconds of the entry's stored time, or false when they
// cannot be set: outside 1833-11-24 .. 2106-02-07, or outside what the
// platform's time_t holds (1901-12-13 .. 2038-01-19 where it has 32 bits).
static bool stored_mtime(const FileEntry *entry, struct timeval *tv)
{
    uint64_t ticks = entry->mtime;
    int64_t seconds = (int64_t)(ticks / TICKS_PER_SECOND) - UNIX_EPOCH_OFFSET;
    // Where time_t has 32 bits, the test after the conversion is the
    // narrower one and covers this range too.
    uint32_t high = (uint32_t)((uint64_t)seconds >> 32);
    if (sizeof(time_t) > sizeof(uint32_t) && high != 0 && high != 0xFFFFFFFFu)
        return false;
    tv->tv_sec = (time_t)seconds;
    if ((int64_t)tv->tv_sec != seconds)
        return false;
    tv->tv_usec = (suseconds_t)((uint32_t)(ticks % TICKS_PER_SECOND) / TICKS_PER_MICROSECOND);  // below 10^7: a 32-bit quotient
    return true;
}

// False when the times could not be set ("can not set mtime" follows the
// entry's line then).
static bool set_file_times(const OutputState *state, int fd, const FileEntry *entry)
{
    struct timeval times[2];  // access, modification
    times[0].tv_sec = (time_t)state->start_time.seconds;
    times[0].tv_usec = (suseconds_t)state->start_time.microseconds;
    if (entry->mtime_defined) {
        if (!stored_mtime(entry, &times[1]))
            return false;
    } else {
        times[1] = times[0];
    }
    return fs_set_times(fd, times) == 0;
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
// set-user-ID and set-group-ID bits of an unprivileged user) and its times
// (*time_note when they could not be set). fd stays open.
static ResultCode fill_file(const OutputState *state, int fd, const FileEntry *entry, const uint8_t *bytes,
                            uint32_t size, uint32_t mode, bool *time_note)
{
    ResultCode rc = write_all(fd, bytes, size);
    // Its write-back starts now, while the next entries are decoded.
    fs_start_writeback(fd);
    if (rc == RC_OK && fs_set_mode(fd, mode) != 0)
        rc = RC_CHMOD_FILE;
    if (rc == RC_OK)
        *time_note = !set_file_times(state, fd, entry);
    return rc;
}

static ResultCode create_regular_file(OutputState *state, EntryParent *parent, const char *name, const char *last,
                                      const FileEntry *entry, const uint8_t *bytes, uint32_t size, bool overwrite,
                                      bool taken, uint32_t mode, bool *queued, bool *time_note)
{
    // A file made in place is filled and kept open until its write-back is
    // waited for (writer_flush.cpp); one made beside its name is filled the
    // same way and queued, or on failure closed and its temporary name
    // removed. One fill for both keeps a single copy of it.
    int fd = -1;
    QueuedReplacement *slot = nullptr;
    if (!taken) {
        // O_EXCL with O_NOFOLLOW: only a new file is ever opened, never an
        // existing one or a link's target.
        fd = fs_create_file(parent->fd, last, MODE_NEW_FILE);
        if (fd < 0) {
            if (fs_error() != EEXIST)
                return RC_OPEN_OUTPUT;
            if (!overwrite)
                return RC_OUTPUT_EXISTS;
        }
    }
    if (fd < 0) {
        slot = next_slot(state);
        fd = make_beside(parent, slot, false, nullptr, 0);
        if (fd < 0)
            return RC_OPEN_OUTPUT;
    }
    ResultCode rc = fill_file(state, fd, entry, bytes, size, mode, time_note);
    if (rc == RC_OK && slot == nullptr)
        return keep_new_file(state, fd);
    if (rc == RC_OK) {
        *queued = true;
        return queue_replacement(state, parent, name, last, fd, size, *time_note, nullptr);
    }
    close(fd);
    if (slot != nullptr)
        drop_temp(parent->fd, slot->temp);
    return rc;
}

static bool directory_exists(char *name)
{
    PathStatus status;
    return parent_status(name, &status) == 0 && S_ISDIR(status.mode);
}

// Notes that the run writes in a directory, and whether it lies on
// another file system than the working directory.
static void note_written(OutputState *state, int dir_fd)
{
    state->wrote = true;
    PathStatus status;
    if (fs_status(dir_fd, &status) != 0 || status.dev != state->here_dev)
        state->flush_all = true;
}

// Makes the entry; *again is set instead when it failed for want of room
// or descriptors while replacements wait: the caller puts those in place
// (their room and descriptors come back) and makes it once more on its own,
// with *again still set.
static ResultCode make_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes, uint32_t size,
                             bool overwrite, bool *again)
{
    state->failure_shown = false;
    read_umask(state);
    uint32_t mask = (uint32_t)state->saved_umask;
    bool is_dir = entry->is_dir != 0;
    uint32_t mode = entry_mode(entry->attrib, is_dir, mask);
    bool link = is_link_entry(entry);
    ResultCode parent_error = is_dir ? RC_MKDIR : link ? RC_SYMLINK : RC_OPEN_OUTPUT;
    bool taken = false;
    EntryParent parent = {AT_FDCWD, MODE_UNCHANGED, false};
    // Behind a waiting queue, a taken name's replacement waits too, and so
    // does a new file or link whose directory exists (made beside its
    // place, its parent not made writable for it); anything else settles
    // the queue first (docs/writing.md, "batches"). The name is looked up
    // as a whole only to choose; it is opened a parent at a time as always.
    // So does an entry made once more after a full file system (retry): a
    // new name whose write fails again leaves no part of it behind.
    bool retry = *again;
    if (state->queue.count != 0 || retry) {
        PathStatus status;
        if (overwrite && !is_dir) {
            taken = fs_status_at(AT_FDCWD, name, &status) == 0;
            if (!taken && fs_error() == ENOENT && directory_exists(name))
                parent.new_name = taken = true;
        }
        ResultCode rc = taken ? RC_OK : settle_replacements(state);
        if (rc != RC_OK)
            return rc;
    }
    char *last;
    bool queued = false;
    bool time_note = false;
    // A link on the way (one the archive made, or one slipped in since the
    // plan looked) is refused as it is.
    ResultCode rc = open_parents(name, mask, parent_error, &parent.fd, &last);
    if (rc == RC_OK) {
        note_written(state, parent.fd);
        if (is_dir)
            rc = create_directory(parent.fd, last, mode);
        else if (link)
            rc = create_symlink(state, &parent, name, last, bytes, size, overwrite, taken, &queued);
        else
            rc = create_regular_file(state, &parent, name, last, entry, bytes, size, overwrite, taken, mode,
                                     &queued, &time_note);
    }
    if (queued)
        return rc;
    int error = fs_error();
    // Kept new files hold descriptors too.
    bool waited = state->queue.count != 0 || state->pending_count != 0;
    // A parent made writable for the entry gets its mode back, whatever
    // became of the entry, once the queue no longer needs it writable.
    ResultCode settled = parent.saved_mode != MODE_UNCHANGED ? settle_replacements(state) : RC_OK;
    if (!give_mode_back(&parent) && rc == RC_OK)
        rc = RC_CHMOD_DIR;
    close_dir(parent.fd);
    if (settled != RC_OK)
        return settled;
    if (rc != RC_OK && waited &&
        (error == ENOSPC || error == EDQUOT || error == EMFILE || error == ENFILE)) {
        *again = true;
        return rc;
    }
    return report_entry(state, name, is_dir, rc, time_note);
}

ResultCode write_entry(OutputState *state, char *name, const FileEntry *entry, uint8_t *bytes, uint32_t size,
                       bool overwrite)
{
    bool again = false;
    ResultCode rc = make_entry(state, name, entry, bytes, size, overwrite, &again);
    if (again) {
        // A failure leaves the kept new files to the end of the run.
        rc = settle_replacements(state);
        if (rc == RC_OK)
            rc = wait_new_files(state);
        if (rc == RC_OK)
            rc = make_entry(state, name, entry, bytes, size, overwrite, &again);
    }
    return rc;
}
