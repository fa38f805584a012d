// SPDX-License-Identifier: MIT
// The replacement queue: a taken name's new object made beside it under a
// temporary name, the batch that waits under those names, its settling (one
// flush, then the renames in archive order, each checked after its rename)
// or its dropping, the parents made writable for it, and the signal hold
// that covers all of these. The rules are in docs/writing.md.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "extractor/platform.h"
#include "extractor/writer_queue.h"

constexpr uint32_t MODE_SET_GROUP_ID = 02000;

// Calls a parent refuses for want of the owner-write bit are made this many
// times at most, the parent made writable before each further one: another
// run replacing in the same directory gives it its mode back whenever one
// of its entries is done, also between this run's change and its call.
constexpr uint32_t WRITABLE_TRIES = 4;

// Longest link target the kernel takes (PATH_MAX, its NUL included).
constexpr uint32_t LINK_TARGET_MAX = 4096;
// No device has this number.
constexpr uint32_t NO_DEVICE = ~0u;

// The temporary name of a replacement: the prefix, then two letters from
// 'a' to 'p' (four bits each) for every random byte.
static const char TEMP_NAME_PREFIX[] = ".quelmar.";
constexpr uint32_t TEMP_NAME_RANDOM_BYTES = 8;
static_assert(TEMP_NAME_SIZE == sizeof TEMP_NAME_PREFIX + 2 * TEMP_NAME_RANDOM_BYTES);
static const char RANDOM_SOURCE[] = "/dev/urandom";

// Temporary names and writable parents of the run that exist now.
static uint32_t live_objects;

void object_made()
{
    if (live_objects++ == 0)
        hold_signals_begin();
}

void object_gone()
{
    if (--live_objects == 0)
        hold_signals_end();
}

// Adds the owner-write bit to a parent that lacks it and keeps its mode, to
// be given back when the entry is done; the working directory is opened
// first, so that it has a descriptor to take the mode. False when the
// parent cannot be made writable. A set-group-ID parent whose group is none
// of the process's is left alone: chmod would clear the bit, and it could
// not be put back.
bool make_dir_writable(EntryParent *parent)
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
        object_made();
    if (set_mode(parent->fd, mode | MODE_OWNER_WRITE) != 0) {
        if (first)
            object_gone();
        return false;
    }
    if (first)
        parent->saved_mode = mode;
    return true;
}

bool give_mode_back(EntryParent *parent)
{
    if (parent->saved_mode == MODE_UNCHANGED)
        return true;
    bool ok = set_mode(parent->fd, parent->saved_mode) == 0;
    parent->saved_mode = MODE_UNCHANGED;
    object_gone();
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
void drop_temp(int dir_fd, const char *temp)
{
    (void)rename_or_remove(dir_fd, temp, nullptr);
    object_gone();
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
    object_gone();
    return rc;
}

ResultCode settle_replacements(OutputState *state)
{
    ReplacementQueue *queue = &state->queue;
    ResultCode rc = RC_OK;
    // Each file's write-back waited for and its error read, before any
    // rename: one that failed drops the whole batch.
    for (uint32_t i = 0; i < queue->count; i++) {
        int fd = queue->entries[i].file_fd;
        if (fd >= 0 && fs_wait_writeback(fd) != 0)
            rc = RC_ERROR_WRITE;
    }
    uint32_t synced_dev = NO_DEVICE;
    for (uint32_t i = 0; i < queue->count; i++) {
        QueuedReplacement *r = &queue->entries[i];
        ResultCode own = rc;  // once one failed, the rest are dropped
        if (r->file_fd >= 0) {
            // One flush per file system puts what the renames rely on on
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
ResultCode queue_replacement(OutputState *state, EntryParent *parent, const char *name, const char *last,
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

// Makes the entry's object under a fresh temporary name in the parent: a
// link (result 0) or a new owner-only file (its descriptor), the name and
// which object it is noted in slot; -1 when it cannot be made or known. A
// parent that refuses it for want of the owner-write bit gets that bit, to
// be given back when the entry is done, and is asked again.
int make_beside(EntryParent *parent, QueuedReplacement *slot, bool link, uint8_t *bytes, uint32_t size)
{
    char *temp = slot->temp;
    // From before the temporary name is made until it is gone again, the
    // signals that would end the run and leave it behind are held back.
    object_made();
    if (!make_temp_name(temp)) {
        object_gone();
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
            object_gone();
            return result;
        }
    }
}
