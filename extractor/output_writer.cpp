// SPDX-License-Identifier: MIT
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
// Those replacements wait in a queue, so that one flush of the file system
// brings the data of many to storage before any is renamed (a flush per
// file costs more than writing a small file). While replacements wait, a
// new file or link in a directory that exists waits with them: it is made
// beside its name too and renamed onto it in turn, so that an update that
// adds files keeps its batches. The queue is settled, in archive order,
// before anything that could make a waiting rename fail or change what it
// means: a directory entry, a name whose directories are still to be
// made, a walk that a waiting name's old object refuses, a parent's mode
// given back, a failure, the end of the run. (A later entry of a waiting
// name is renamed after it, as it would have been at once.) That keeps
// what a run shows and leaves the same as when each entry was made at
// once: the progress line of a waiting entry is
// printed when it is in place, and when one fails, the later ones are
// dropped (their temporary names removed), so the run ends at the entry
// that failed with the entries before it in place and nothing after it
// made.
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
constexpr uint32_t MODE_SET_GROUP_ID = 02000;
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

// Calls a parent refuses for want of the owner-write bit are made this many
// times at most, the parent made writable before each further one: another
// run replacing in the same directory gives it its mode back whenever one
// of its entries is done, also between this run's change and its call.
constexpr uint32_t WRITABLE_TRIES = 4;

// Longest link target the kernel takes (PATH_MAX, its NUL included).
constexpr uint32_t LINK_TARGET_MAX = 4096;
// No device has this number.
constexpr uint32_t NO_DEVICE = ~0u;

// The name through which /proc reaches an open descriptor: the prefix, up to
// ten digits and a NUL.
static const char PROC_FD_PREFIX[] = "/proc/self/fd/";
constexpr uint32_t PROC_FD_PATH_SIZE = sizeof PROC_FD_PREFIX + 10;

// The temporary name of a replacement: the prefix, then two letters from
// 'a' to 'p' (four bits each) for every random byte.
static const char TEMP_NAME_PREFIX[] = ".quelmar.";
constexpr uint32_t TEMP_NAME_RANDOM_BYTES = 8;
static_assert(TEMP_NAME_SIZE == sizeof TEMP_NAME_PREFIX + 2 * TEMP_NAME_RANDOM_BYTES);
static const char RANDOM_SOURCE[] = "/dev/urandom";

// The directory an entry is made in, and what the writer changed on it.
struct EntryParent {
    int fd;               // AT_FDCWD for the working directory until it needs a descriptor of its own
    uint32_t saved_mode;  // permission bits before the owner-write bit was added, else MODE_UNCHANGED
    bool new_name;        // a new name made beside its place: the parent is not made writable for it
};

void output_begin(OutputState *state, TimeOfDay start_time)
{
    state->saved_umask = UMASK_UNKNOWN;
    state->start_time = start_time;
    // Settling empties the queue whole (count, bytes, names), and every run
    // ends with it settled.
    state->queue.count = 0;
    PathStatus here;
    state->wrote = false;
    state->flush_all = fs_status(AT_FDCWD, &here) != 0;
    state->here_dev = here.dev;
}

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

void print_entry_line(const char *prefix, const char *name, bool is_dir)
{
    console_print(prefix);
    console_print_name(name);
    if (is_dir)
        console_print("/");
}

static const char EXTRACTING[] = "Extracting ";

// An entry's progress line, ended as rc says. Not inlined: a queued
// entry's and one made at once share it.
__attribute__((noinline)) static ResultCode entry_line(OutputState *state, const char *name, bool is_dir,
                                                       ResultCode rc, bool time_note)
{
    print_entry_line(EXTRACTING, name, is_dir);
    if (rc != RC_OK) {
        state->failure_shown = true;
        return rc;
    }
    if (time_note)
        print_error("can not set mtime");
    console_print("\n");
    return RC_OK;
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
    if (fd < 0 && fs_error() == EACCES)
        fd = fs_open_dir(dir_fd, name, true);
    return fd;
}

// fchmod, or for a descriptor opened for search alone, which fchmod
// refuses, chmod of the name /proc gives that descriptor: it leads to the
// open object itself, so nothing renamed or linked into its place meanwhile
// can redirect it. That holds only for the kernel's /proc: anything else
// mounted there (links to other objects, say) is not used. Without it this
// fails as fchmod did.
static int set_mode(int fd, uint32_t mode)
{
    if (fs_set_mode(fd, mode) == 0)
        return 0;
    if (fs_error() != EBADF || !fs_is_procfs(PROC_FD_PREFIX))
        return -1;
    char path[PROC_FD_PATH_SIZE];
    char *p = path;
    for (const char *c = PROC_FD_PREFIX; *c != '\0'; c++)
        *p++ = *c;
    format_decimal(p, (uint32_t)fd, 0);
    return fs_set_mode_path(path, mode);
}

// Adds the owner-write bit to a parent that lacks it and keeps its mode, to
// be given back when the entry is done; the working directory is opened
// first, so that it has a descriptor to take the mode. False when the
// parent cannot be made writable. A set-group-ID parent whose group is none
// of the process's is left alone: chmod would clear the bit, and it could
// not be put back.
static bool make_dir_writable(EntryParent *parent)
{
    if (parent->fd == AT_FDCWD) {
        int fd = open_parent(AT_FDCWD, ".");
        if (fd < 0)
            return false;
        parent->fd = fd;
    }
    // Writable already (another run made it so since), it is simply asked
    // once more.
    PathStatus status;
    if (fs_status(parent->fd, &status) != 0)
        return false;
    if ((status.mode & MODE_OWNER_WRITE) != 0)
        return true;
    if ((status.mode & MODE_SET_GROUP_ID) != 0 && !fs_in_group(status.gid))
        return false;
    // While the parent is writable for this run, the signals that would
    // end it there are held back: once for the parent, however often it is
    // made writable again (its first mode is the one given back).
    uint32_t mode = status.mode & MODE_PERMISSION_BITS;
    bool first = parent->saved_mode == MODE_UNCHANGED;
    if (first)
        hold_signals(true);
    if (set_mode(parent->fd, mode | MODE_OWNER_WRITE) != 0) {
        if (first)
            hold_signals(false);
        return false;
    }
    if (first)
        parent->saved_mode = mode;
    return true;
}

// Gives a parent made writable its mode back; false when that failed.
// Inlined: at each of its three callers the test of a saved mode takes
// fewer bytes than a call.
__attribute__((always_inline)) inline static bool give_mode_back(EntryParent *parent)
{
    if (parent->saved_mode == MODE_UNCHANGED)
        return true;
    bool ok = set_mode(parent->fd, parent->saved_mode) == 0;
    parent->saved_mode = MODE_UNCHANGED;
    hold_signals(false);
    return ok;
}

// renameat of from over to in the parent, or with to null, unlinkat of
// from. Refused with EACCES, because another run gave the parent its mode
// back since the temporary name was made there, it is tried again with the
// parent writable for the step.
static int rename_or_remove(int dir_fd, const char *from, const char *to)
{
    EntryParent parent = {dir_fd, MODE_UNCHANGED, false};
    int result;
    for (uint32_t tries = 1;; tries++) {
        result = to != nullptr ? fs_rename(parent.fd, from, to) : fs_remove(parent.fd, from);
        if (result == 0 || fs_error() != EACCES || tries == WRITABLE_TRIES || !make_dir_writable(&parent))
            break;
    }
    give_mode_back(&parent);
    if (parent.fd != dir_fd)
        close(parent.fd);
    return result;
}

// A temporary name removed: the replacement made under it failed or was
// dropped; the hold taken when it was made is released.
static void drop_temp(int dir_fd, const char *temp)
{
    (void)rename_or_remove(dir_fd, temp, nullptr);
    hold_signals(false);
}

// Whether the queued link, read back through its name, holds the target
// written: an inode number freed by another's link can come back with
// theirs. Inlined into its one caller (its buffer would otherwise keep the
// compiler from it), which takes fewer bytes than the call.
__attribute__((always_inline)) inline static bool holds_target(const QueuedReplacement *r)
{
    char target[LINK_TARGET_MAX];
    if (fs_read_link(r->dir_fd, r->last, target, sizeof target) != (int)r->target_size)
        return false;
    for (uint32_t i = 0; i < r->target_size; i++) {
        if (target[i] != r->target[i])
            return false;
    }
    return true;
}

// Renames one queued replacement over its name (rc: what became of it so
// far); rename replaces a link, a fifo or a device without following or
// opening it, and the other names of a hard link keep the old file. The
// name must then lead to the object written, and a link hold its target:
// whoever else may write the directory could have put an object of its own
// under the temporary name meanwhile. When anything failed before or in the
// rename, the temporary name goes and the old object stays as it was.
static ResultCode put_in_place(const QueuedReplacement *r, ResultCode rc)
{
    ResultCode failure = r->file_fd >= 0 ? RC_OPEN_OUTPUT : RC_SYMLINK;
    if (rc == RC_OK && rename_or_remove(r->dir_fd, r->temp, r->last) != 0)
        rc = failure;
    if (rc != RC_OK) {
        drop_temp(r->dir_fd, r->temp);
        return rc;
    }
    PathStatus status;
    if (fs_status_at(r->dir_fd, r->last, &status) != 0 || status.dev != r->dev || status.ino != r->ino ||
        (r->file_fd < 0 && !holds_target(r)))
        rc = failure;
    // A rename between two names of one inode (someone linked the
    // temporary name onto the name) leaves both: the temporary one goes.
    else if (status.links > 1)
        (void)fs_remove(r->dir_fd, r->temp);
    hold_signals(false);
    return rc;
}

ResultCode settle_replacements(OutputState *state)
{
    ReplacementQueue *queue = &state->queue;
    ResultCode rc = RC_OK;
    uint32_t synced_dev = NO_DEVICE;
    for (uint32_t i = 0; i < queue->count; i++) {
        QueuedReplacement *r = &queue->entries[i];
        ResultCode own = rc;  // once one failed, the rest are dropped
        if (r->file_fd >= 0) {
            // One flush per file system brings every queued file on it to
            // storage. Some file systems (NFS among them) report a failed
            // write-back only at close; the data is then lost.
            if (own == RC_OK && r->dev != synced_dev) {
                synced_dev = r->dev;
                if (fs_sync_fs(r->file_fd) != 0)
                    own = RC_ERROR_WRITE;
            }
            if (close(r->file_fd) != 0 && own == RC_OK)
                own = RC_ERROR_WRITE;
        }
        own = put_in_place(r, own);
        EntryParent parent = {r->dir_fd, r->saved_mode, false};
        if (!give_mode_back(&parent) && own == RC_OK)
            own = RC_CHMOD_DIR;
        close_dir(r->dir_fd);
        if (rc == RC_OK) {
            rc = entry_line(state, r->name, false, own, r->time_note);
        }
    }
    queue->count = 0;
    queue->bytes = 0;
    queue->names_used = 0;
    return rc;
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

// Copies length bytes of text and a NUL into the queue's names: the copy,
// or text itself when they lack the room (*alone is then set: the entry is
// settled at once, while text lasts). Not inlined: two copies cost more
// than the calls.
__attribute__((noinline)) static const char *keep_text(ReplacementQueue *queue, const char *text, uint32_t length, bool *alone)
{
    if (length >= QUEUE_NAME_BYTES - queue->names_used) {
        *alone = true;
        return text;
    }
    char *copy = queue->names + queue->names_used;
    for (uint32_t i = 0; i < length; i++)
        copy[i] = text[i];
    copy[length] = '\0';
    queue->names_used += length + 1;
    return copy;
}

static uint32_t text_length(const char *text, uint32_t most)
{
    uint32_t length = 0;
    while (length < most && text[length] != '\0')
        length++;
    return length;
}

// Queues a complete replacement (target: a link's, else null), which takes
// over the parent's descriptor and the mode to give back. It is settled at
// once (with those before it) when its parent has a mode to get back, when
// the queue is full by entries or bytes, or when its name or target does
// not fit the queue's names and only the caller's copy lasts. (A queue that
// holds too many descriptors is settled when an open meets the limit.)
static ResultCode queue_replacement(OutputState *state, EntryParent *parent, const char *name, const char *last,
                                    int file_fd, uint32_t size, bool time_note, const char *target)
{
    ReplacementQueue *queue = &state->queue;
    QueuedReplacement *r = &queue->entries[queue->count++];  // its temp, dev and ino filled by make_beside
    r->dir_fd = parent->fd;
    r->saved_mode = parent->saved_mode;
    r->file_fd = file_fd;
    r->time_note = time_note;
    bool alone = false;
    r->name = keep_text(queue, name, text_length(name, ~0u), &alone);
    r->last = r->name + (last - name);
    if (target != nullptr) {
        r->target_size = text_length(target, size);
        r->target = keep_text(queue, target, r->target_size, &alone);
    }
    bool full = size >= QUEUE_MAX_BYTES - queue->bytes;
    queue->bytes += size;
    if (full || alone || r->saved_mode != MODE_UNCHANGED || queue->count == QUEUE_MAX_ENTRIES)
        return settle_replacements(state);
    return RC_OK;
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

// symlinkat with the entry's bytes as target, terminated in place in the
// spare byte behind them; the byte is put back before returning.
static int symlink_from_bytes(uint8_t *bytes, uint32_t size, int dir_fd, const char *name)
{
    if (bytes == nullptr)
        return fs_make_symlink("", dir_fd, name);
    uint8_t saved = bytes[size];
    bytes[size] = 0;
    int result = fs_make_symlink((const char *)bytes, dir_fd, name);
    bytes[size] = saved;
    return result;
}

// A fresh name that no other process can know in advance, from the
// kernel's random source; without it no name is made and the replacement
// fails.
static bool make_temp_name(char *temp)
{
    uint8_t random[TEMP_NAME_RANDOM_BYTES];
    int fd = fs_open_read(RANDOM_SOURCE);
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

// The queue's next entry, where a replacement is made ready before it is
// queued: the queue is never left full.
static QueuedReplacement *next_slot(OutputState *state) { return &state->queue.entries[state->queue.count]; }

// Makes the entry's object under a fresh temporary name in the parent: a
// link (result 0) or a new owner-only file (its descriptor), the name and
// which object it is noted in slot; -1 when it cannot be made or known. A
// parent that refuses it for want of the owner-write bit gets that bit, to
// be given back when the entry is done, and is asked again.
static int make_beside(EntryParent *parent, QueuedReplacement *slot, bool link, uint8_t *bytes, uint32_t size)
{
    char *temp = slot->temp;
    // From before the temporary name is made until it is gone again, the
    // signals that would end the run and leave it behind are held back.
    hold_signals(true);
    if (!make_temp_name(temp)) {
        hold_signals(false);
        return -1;
    }
    for (uint32_t tries = 1;; tries++) {
        int result = link ? symlink_from_bytes(bytes, size, parent->fd, temp)
                          : fs_create_file(parent->fd, temp, MODE_NEW_FILE);
        if (result >= 0) {
            // A link has no descriptor: it is known by its name, just after
            // it was made, and must be a link still.
            PathStatus made;
            if (link ? fs_status_at(parent->fd, temp, &made) == 0 && S_ISLNK(made.mode)
                     : fs_status(result, &made) == 0) {
                slot->dev = made.dev;
                slot->ino = made.ino;
                return result;
            }
            if (!link)
                close(result);
            drop_temp(parent->fd, temp);
            return -1;
        }
        if (fs_error() != EACCES || tries == WRITABLE_TRIES || parent->new_name || !make_dir_writable(parent)) {
            hold_signals(false);
            return result;
        }
    }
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
    // A file made in place is filled and closed here; one made beside its
    // name is filled the same way and queued, or on failure closed and its
    // temporary name removed. One fill for both keeps a single copy of it.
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
    if (slot == nullptr || rc != RC_OK) {
        // Some file systems (NFS among them) report a failed write-back
        // only here; the data is then lost.
        if (close(fd) != 0 && rc == RC_OK)
            rc = RC_ERROR_WRITE;
        if (slot != nullptr)
            drop_temp(parent->fd, slot->temp);
        return rc;
    }
    *queued = true;
    return queue_replacement(state, parent, name, last, fd, size, *time_note, nullptr);
}

// The status of what is in the place of the directory that name's last
// component is to go in, its link not followed (the working directory for a
// name without "/"); the name is cut at its last "/" for the look-up and
// made whole again.
static int parent_status(char *name, PathStatus *status)
{
    char *slash = nullptr;
    for (char *p = name; *p != 0; p++) {
        if (*p == '/')
            slash = p;
    }
    if (slash == nullptr)
        return fs_status(AT_FDCWD, status);
    *slash = 0;
    int result = fs_status_at(AT_FDCWD, name, status);
    *slash = '/';
    return result;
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
// or descriptors while replacements wait: the caller puts those in place,
// which gives back the room of their old objects and their descriptors,
// and makes the entry once more on its own, as it would have been made
// with nothing waiting.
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
    // Behind a waiting queue, the replacement of a taken name waits too, and
    // so does a new file or link whose directory exists: made beside its
    // place and renamed onto it, it is not there before the entries ahead
    // of it, nor left behind when one of them fails. Its directory is not
    // made writable for it, as it would not be for a file made in place.
    // Anything else is made after the queue is settled: a directory entry
    // may change the mode of a queued entry's parent, and a directory made
    // on the way must not stay behind when a queued replacement fails. The
    // name is looked up as a whole here only to choose (a taken one is
    // then not tried in place); it is opened as always, a parent at a time.
    // A later entry of a queued name is renamed after it, as it would be at
    // once.
    bool taken = false;
    EntryParent parent = {AT_FDCWD, MODE_UNCHANGED, false};
    if (state->queue.count != 0) {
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
    // A queued name on the way still holds its old object, which may be a
    // link that refuses the walk where a file or link is to come: then the
    // walk is made again over the tree as it is once they are in place.
    // (Through an old object of any other kind the walk fails or goes as
    // it would have: through an old directory it finds what a failure in
    // the queue would leave.)
    ResultCode rc;
    while ((rc = open_parents(name, mask, parent_error, &parent.fd, &last)) == RC_UNSAFE_NAME &&
           state->queue.count != 0) {
        rc = settle_replacements(state);
        if (rc != RC_OK)
            return rc;
    }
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
    bool waited = state->queue.count != 0;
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
        rc = settle_replacements(state);
        if (rc == RC_OK)
            rc = make_entry(state, name, entry, bytes, size, overwrite, &again);
    }
    return rc;
}

ResultCode finish_output(OutputState *state)
{
    ResultCode rc = settle_replacements(state);
    if (rc != RC_OK || !state->wrote)
        return rc;
    int fd = fs_open_read(".");
    if (state->flush_all || fd < 0)
        fs_sync_all();
    else if (fs_sync_fs(fd) != 0)
        rc = RC_ERROR_WRITE;
    close(fd);
    return rc;
}

// The update's need is counted in bytes: each file's whole blocks (its
// last partial block may share storage or live in the inode), against the
// storage of the old file a name holds when that is its only name (freed
// once replaced; with other names it stays and its new file takes an inode
// more), and one inode for each name that is new.
ResultCode check_room(const ArchiveDatabase *db, NameBuffer *names)
{
    FreeSpace space;
    PathStatus here;
    if (fs_free_space(&space) != 0 || fs_status(AT_FDCWD, &here) != 0)
        return RC_OK;
    uint64_t block_mask = ~(space.block_size - 1);
    uint64_t need = 0;
    uint64_t freed = 0;
    uint32_t inodes = 0;
    for (uint32_t i = 0; i < db->tables.num_files; i++) {
        const FileEntry *entry = &db->tables.files[i];
        if (convert_name(db, i, names) != RC_OK || check_name_safe(names->name_buf) != RC_OK)
            continue;
        PathStatus status;
        bool exists = fs_status_at(AT_FDCWD, names->name_buf, &status) == 0;
        // A name whose directory is still to be made is made here.
        if (!exists && parent_status(names->name_buf, &status) != 0)
            status.dev = here.dev;
        if (status.dev != here.dev)
            continue;
        if (!entry->is_dir)
            need += entry->size & block_mask;
        if (!exists || (!S_ISDIR(status.mode) && status.links > 1))
            inodes++;
        else if (!S_ISDIR(status.mode))
            freed += status.bytes;
    }
    if (need > space.bytes + freed || inodes > space.inodes)
        return RC_ERROR_WRITE;
    return RC_OK;
}
