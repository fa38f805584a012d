// SPDX-License-Identifier: MIT
// The output writer on a real filesystem: every case runs in a fresh
// temporary directory holding "work" (the working directory of the writer)
// and "outside" (what links point at, which must never change).

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extractor/console.h"
#include "extractor/output_writer.h"
#include "extractor/platform.h"
#include "extractor/platform_seam.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t SPARE = 0xA5;  // the byte behind an entry's data
// Seconds from 1601-01-01 to 1970-01-01. Entry times count ticks of 100 ns from the earlier date,
// Unix times count seconds from the later one.
constexpr int64_t EPOCH_1601 = 11644473600;
constexpr uint64_t TICKS = 10000000;

// The Unix mode sits in the upper 16 bits and the flag says that it is there: 0100644 is 0x81A4,
// so the attribute is 0x81A40000 with the flag added.
uint32_t unix_attrib(uint32_t st_mode) { return (st_mode << 16) | ATTRIB_UNIX_MODE; }

FileEntry file_entry(uint32_t attrib = ATTRIB_NONE)
{
    // The zeroed fields mean a plain file without a stored time; the helpers below switch on what
    // they need.
    FileEntry e{};
    e.attrib = attrib;
    return e;
}

FileEntry dir_entry(uint32_t attrib = ATTRIB_NONE)
{
    FileEntry e = file_entry(attrib);
    e.is_dir = 1;
    return e;
}

// The type bits 0120000 in the mode make the entry a symbolic link, and its data then holds the
// target.
FileEntry link_entry() { return file_entry(unix_attrib(0120777)); }

// unix_seconds may be negative, down to the year 1601, because the offset is added before the
// conversion to unsigned.
FileEntry timed_entry(int64_t unix_seconds, uint32_t ticks_in_second)
{
    FileEntry e = file_entry();
    e.mtime_defined = 1;
    e.mtime = (uint64_t)(unix_seconds + EPOCH_1601) * TICKS + ticks_in_second;
    return e;
}

// A file that cannot be opened reads as an empty string, so a test that expects empty contents
// must check separately that the file exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << data;
    // Set by chmod after the data is written, so that the umask has no say and a read-only mode
    // does not hinder the writing.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Uses lstat so that a link is described itself and not what it points at. On failure the test is
// marked failed and a zeroed structure comes back.
struct stat lstat_of(const std::string &path)
{
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Keeps the setuid, setgid and sticky bits besides the nine permission bits.
uint32_t mode_of(const std::string &path) { return lstat_of(path).st_mode & 07777; }

// A dangling link counts as existing, because lstat does not follow it.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink does not terminate what it stores, so the string is built from the returned length.
    return n < 0 ? std::string("<not a link>") : std::string(buf, (size_t)n);
}

// Every object below root with what could change: type and mode, content or
// link target, modification time.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> result;
    // The iterator does not descend through links to directories, so a link to the outside tree
    // appears as one entry with its target.
    for (const auto &item : fs::recursive_directory_iterator(root)) {
        std::string p = item.path().string();
        struct stat st = lstat_of(p);
        std::ostringstream s;
        // The access time is left out, since reading the contents for the snapshot may itself
        // change it.
        s << std::oct << st.st_mode << " " << std::dec << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ";
        if (S_ISREG(st.st_mode))
            s << read_file(p);
        else if (S_ISLNK(st.st_mode))
            s << link_target(p);
        // Keys are paths relative to root and start with a slash, such as "/work/d"; tests use
        // them to drop single entries.
        result[p.substr(root.size())] = s.str();
    }
    return result;
}

// The writer works on relative names, so the fixture changes the process's working directory and
// umask and must put both back. state lives across several write calls, which then act as entries
// of one run, until new_run starts another.
class WriterTest : public ::testing::Test {
protected:
    std::string tmp, outside;
    // -1 tells TearDown that SetUp stopped before the old directory was opened.
    int old_cwd = -1;
    mode_t old_umask = 0;
    OutputState state{};

    void SetUp() override
    {
        // tmpfs keeps every time the writer sets; /tmp is the fallback.
        std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/quelmar-writer-XXXXXX";
        // mkdtemp fills in the X characters in place, so it needs a writable buffer with its own
        // terminator.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        tmp = buf.data();
        outside = tmp + "/outside";
        ASSERT_EQ(mkdir((tmp + "/work").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        write_file(outside + "/secret", "secret", 0600);
        // Held as a descriptor, so that TearDown can go back with fchdir without knowing the path.
        old_cwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(old_cwd, 0);
        ASSERT_EQ(chdir((tmp + "/work").c_str()), 0);
        // A fixed umask makes the expected modes independent of the shell that starts the tests.
        old_umask = umask(022);
        new_run();
    }

    void TearDown() override
    {
        umask(old_umask);
        if (old_cwd >= 0) {
            // Leaves the temporary tree before it is removed.
            EXPECT_EQ(fchdir(old_cwd), 0);
            close(old_cwd);
        }
        std::error_code ignored;
        fs::remove_all(tmp, ignored);
    }

    // The start time has a fraction of 654321 microseconds, so a test can tell the writer's use of
    // it from a time set by the kernel.
    void new_run() { output_begin(&state, TimeOfDay{1600000000, 654321}); }

    // Runs write_entry on a copy of name and of data with a spare byte behind
    // it, then settles the queue, so that a replacement is in place; checks
    // that name and data are handed back whole and that the entry's progress
    // line was printed, and returns the code. What else was printed (after
    // the line, before its line feed) goes to *printed (else there must be
    // nothing).
    ResultCode write(const std::string &name, const FileEntry &entry, const std::string &data = "",
                     bool overwrite = false, std::string *printed = nullptr, bool no_buffer = false)
    {
        // The writer gets private, writable copies, which are compared with the originals after
        // the call to show that any change it made was undone.
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        std::vector<uint8_t> bytes(data.begin(), data.end());
        bytes.push_back(SPARE);
        testing::internal::CaptureStdout();
        // The size passed leaves out the spare byte. Without a buffer the data must be empty, so
        // that a null pointer goes with size 0.
        ResultCode rc = write_entry(&state, n.data(), &entry, no_buffer ? nullptr : bytes.data(),
                                    (uint32_t)data.size(), overwrite);
        // Settling happens only after success, so the code of a failed entry is not replaced by a
        // later one.
        if (rc == RC_OK)
            rc = settle_replacements(&state);
        // A failing entry's line waits for the error message to end it.
        if (rc != RC_OK)
            console_print("\n");
        std::string out = testing::internal::GetCapturedStdout();
        // The copy is read up to its first zero byte, so a separator left cut in the name would
        // show up as a shorter string.
        EXPECT_EQ(std::string(n.data()), name) << "name not restored";
        EXPECT_EQ(std::string(bytes.begin(), bytes.end() - 1), data) << "data changed";
        EXPECT_EQ(bytes.back(), SPARE) << "spare byte not restored";
        std::string line = "Extracting " + name + (entry.is_dir ? "/" : "");
        EXPECT_EQ(out.substr(0, line.size()), line) << "no progress line";
        out.erase(0, std::min(line.size(), out.size()));
        // The final line feed is checked and taken off; the rest after the progress line is the
        // extra output. For a time that cannot be set, "\nERROR: can not set mtime\n" remains.
        EXPECT_TRUE(!out.empty() && out.back() == '\n') << "a line without its line feed";
        if (!out.empty())
            out.pop_back();
        if (printed != nullptr)
            *printed = out;
        else
            EXPECT_EQ(out, "");
        return rc;
    }
};

// One entry written under the umask mask, with the permission bits it should end up with.
struct ModeCase {
    const char *what;
    mode_t mask;
    FileEntry entry;
    uint32_t expected;
};

// Unix bits arrive whole, whatever the umask. Windows attributes start from 0666 for files and
// 0777 for directories, lose the write bits when read-only, and then lose the umask: a read-only
// file under 077 gets 0444 less 077, which is 0400. A file without attributes starts from 0644
// instead, which shows when the umask is 0.
TEST_F(WriterTest, ModesFollowUnixBitsExactlyAndWindowsAttributesLessTheUmask)
{
    const ModeCase cases[] = {
        {"unix 0755 file", 077, file_entry(unix_attrib(0100755)), 0755},
        {"unix 04755 file", 077, file_entry(unix_attrib(0104755)), 04755},
        {"unix 0666 file", 022, file_entry(unix_attrib(0100666)), 0666},
        {"unix 02750 dir", 077, dir_entry(unix_attrib(042750)), 02750},
        {"unix 01777 dir", 022, dir_entry(unix_attrib(041777)), 01777},
        {"no flags file 022", 022, file_entry(0x20), 0644},
        {"no flags file 077", 077, file_entry(0x20), 0600},
        {"no flags file 002", 002, file_entry(0), 0664},
        {"read-only file 022", 022, file_entry(ATTRIB_READ_ONLY), 0444},
        {"read-only file 077", 077, file_entry(ATTRIB_READ_ONLY | 0x20), 0400},
        {"no attributes file 022", 022, file_entry(), 0644},
        {"no attributes file 077", 077, file_entry(), 0600},
        {"no attributes file keeps its creation mode", 0, file_entry(), 0644},
        {"dir 022", 022, dir_entry(0x10), 0755},
        {"dir 077", 077, dir_entry(0x10), 0700},
        {"read-only dir 022", 022, dir_entry(0x10 | ATTRIB_READ_ONLY), 0555},
        {"no attributes dir 022", 022, dir_entry(), 0755},
        {"no attributes dir 077", 077, dir_entry(), 0700},
        {"no attributes dir is not read-only", 0, dir_entry(), 0777},
    };
    int i = 0;
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The run's state holds the umask, as the last check of the loop shows, so a different
        // mask needs a fresh state.
        new_run();
        umask(c.mask);
        // A new name per case keeps one case from meeting the output of another.
        std::string name = "e" + std::to_string(i++);
        ASSERT_EQ(write(name, c.entry, c.entry.is_dir ? "" : "data"), RC_OK);
        struct stat st = lstat_of(name);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.entry.is_dir != 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << (st.st_mode & 07777);
        // umask returns the previous value, so setting the same mask again is the way to read it
        // without changing it.
        EXPECT_EQ(umask(c.mask), c.mask) << "process umask changed";
        EXPECT_EQ(state.saved_umask, (int32_t)c.mask);
    }
}

// A file's contents go by the entry's size, so a zero byte inside them survives. The empty file is
// written from a null pointer, and a link's target is stored as given, with its ".." left
// unresolved.
TEST_F(WriterTest, CreatesEachKind)
{
    ASSERT_EQ(write("dir", dir_entry()), RC_OK);
    EXPECT_TRUE(S_ISDIR(lstat_of("dir").st_mode));
    ASSERT_EQ(write("file", file_entry(), std::string("a\0b", 3)), RC_OK);
    EXPECT_EQ(read_file("file"), std::string("a\0b", 3));
    ASSERT_EQ(write("empty", file_entry(), "", false, nullptr, true), RC_OK);
    EXPECT_TRUE(S_ISREG(lstat_of("empty").st_mode));
    EXPECT_EQ(lstat_of("empty").st_size, 0);
    ASSERT_EQ(write("link", link_entry(), "dir/../file"), RC_OK);
    EXPECT_EQ(link_target("link"), "dir/../file");
    // A link keeps the mode the system gives links; its mode bits are not applied.
    ASSERT_EQ(write("link2", file_entry(unix_attrib(0120600)), "x"), RC_OK);
    EXPECT_EQ(link_target("link2"), "x");
}

// Unlike file contents, a target is a C string: of the five bytes given, the link keeps the two
// before the zero.
TEST_F(WriterTest, LinkTargetEndsAtTheFirstZeroByte)
{
    ASSERT_EQ(write("l", link_entry(), std::string("ab\0cd", 5)), RC_OK);
    EXPECT_EQ(link_target("l"), "ab");
}

// Linux refuses an empty target with ENOENT, the same error that a missing parent causes. The
// parents are therefore made first, and the second refusal is the one reported; q is left behind
// as a directory.
TEST_F(WriterTest, LinkWithoutDataHasTheEmptyTargetAndFails)
{
    // With and without a buffer behind the entry; the parents are made on the
    // way before the one retry.
    EXPECT_EQ(write("p/l", link_entry(), "", false, nullptr, true), RC_SYMLINK);
    EXPECT_EQ(write("q/l", link_entry(), ""), RC_SYMLINK);
    EXPECT_FALSE(exists("p/l"));
    EXPECT_FALSE(exists("q/l"));
    EXPECT_TRUE(S_ISDIR(lstat_of("q").st_mode));
}

// A parent made on the way is private until its own entry arrives. Here d and d/e start at 0700;
// the later entries give d/e its Unix mode 0751, and d, without attributes, 0777 less 022, which
// is 0755.
TEST_F(WriterTest, MissingParentsGetOwnerOnlyModeAndLaterDirectoryEntriesSetTheirOwn)
{
    umask(022);
    ASSERT_EQ(write("d/e/f", file_entry(unix_attrib(0100640)), "x"), RC_OK);
    EXPECT_EQ(mode_of("d"), 0700u);
    EXPECT_EQ(mode_of("d/e"), 0700u);
    EXPECT_EQ(mode_of("d/e/f"), 0640u);
    ASSERT_EQ(write("d/e", dir_entry(unix_attrib(040751))), RC_OK);
    ASSERT_EQ(write("d", dir_entry()), RC_OK);
    EXPECT_EQ(mode_of("d/e"), 0751u);
    EXPECT_EQ(mode_of("d"), 0755u);

    // Under a stricter umask the parents lose what it masks.
    new_run();
    umask(0277);
    ASSERT_EQ(write("g/h", dir_entry(unix_attrib(040700))), RC_OK);
    // 0700 less 0277 leaves 0500: the owner's write bit is masked as well.
    EXPECT_EQ(mode_of("g"), 0500u);
    umask(022);

    new_run();
    ASSERT_EQ(write("s/t/l", link_entry(), "target"), RC_OK);
    EXPECT_EQ(mode_of("s/t"), 0700u);
    EXPECT_EQ(link_target("s/t/l"), "target");
}

// Tries both a file and a link entry against a file, a link to an existing file and a dangling
// link. Each case must stop before the name, or what it points at, is touched.
TEST_F(WriterTest, ExistingOutputStopsWithoutOverwriteAndIsLeftUnchanged)
{
    write_file("f", "old");
    EXPECT_EQ(write("f", file_entry(), "new"), RC_OUTPUT_EXISTS);
    EXPECT_EQ(write("f", link_entry(), "elsewhere"), RC_OUTPUT_EXISTS);
    EXPECT_EQ(read_file("f"), "old");
    EXPECT_TRUE(S_ISREG(lstat_of("f").st_mode));

    // Opening this name for writing would follow the link and change the secret outside.
    ASSERT_EQ(symlink("../outside/secret", "l"), 0);
    EXPECT_EQ(write("l", file_entry(), "new"), RC_OUTPUT_EXISTS);
    EXPECT_EQ(write("l", link_entry(), "elsewhere"), RC_OUTPUT_EXISTS);
    EXPECT_EQ(link_target("l"), "../outside/secret");

    // A dangling link counts as existing: opening it would create its target.
    ASSERT_EQ(symlink("../outside/made", "dangling"), 0);
    EXPECT_EQ(write("dangling", file_entry(), "new"), RC_OUTPUT_EXISTS);
    EXPECT_FALSE(exists(outside + "/made"));
    EXPECT_EQ(read_file(outside + "/secret"), "secret");
}

// An existing directory is reused with its contents, with or without overwrite, and takes the mode
// of the entry.
TEST_F(WriterTest, ExistingDirectoriesNeverStopTheRunAndGetTheEntryMode)
{
    ASSERT_EQ(mkdir("d", 0700), 0);
    write_file("d/keep", "kept");
    // The second round starts with the mode already at 0751, so it shows that overwrite neither
    // empties the directory nor fails on it.
    for (bool overwrite : {false, true}) {
        ASSERT_EQ(write("d", dir_entry(unix_attrib(040751)), "", overwrite), RC_OK);
        EXPECT_EQ(mode_of("d"), 0751u);
        EXPECT_EQ(read_file("d/keep"), "kept");
    }
}

// Replacing a name needs write permission on the directory, not on the old file, so mode 0444 is
// no obstacle. An old link gives way itself, and the file it points at keeps its contents and
// mode.
TEST_F(WriterTest, OverwriteReplacesReadOnlyFilesAndLinksButNeverTheirTargets)
{
    write_file("ro", "old contents", 0444);
    ASSERT_EQ(write("ro", file_entry(unix_attrib(0100600)), "new", true), RC_OK);
    EXPECT_EQ(read_file("ro"), "new");
    EXPECT_EQ(mode_of("ro"), 0600u);

    ASSERT_EQ(symlink("../outside/secret", "l"), 0);
    ASSERT_EQ(write("l", file_entry(), "new", true), RC_OK);
    EXPECT_TRUE(S_ISREG(lstat_of("l").st_mode));
    EXPECT_EQ(read_file("l"), "new");

    ASSERT_EQ(symlink("../outside/secret", "l2"), 0);
    ASSERT_EQ(write("l2", link_entry(), "new-target", true), RC_OK);
    EXPECT_EQ(link_target("l2"), "new-target");

    // The kinds may also change the other way round: here a regular file gives way to a link.
    write_file("f", "old");
    ASSERT_EQ(write("f", link_entry(), "f-target", true), RC_OK);
    EXPECT_EQ(link_target("f"), "f-target");

    EXPECT_EQ(read_file(outside + "/secret"), "secret");
    EXPECT_EQ(mode_of(outside + "/secret"), 0600u);

    // A directory in the way of a link cannot be unlinked.
    ASSERT_EQ(mkdir("d", 0755), 0);
    EXPECT_EQ(write("d", link_entry(), "t", true), RC_SYMLINK);
    EXPECT_TRUE(S_ISDIR(lstat_of("d").st_mode));
}

// All cases of this type expect RC_UNSAFE_NAME, so there is no field for the result.
struct UnsafeCase {
    const char *name;
    FileEntry entry;
    bool overwrite;
};

// The link may be the first part of the name, a middle part behind a real directory, or, for a
// directory entry, the last part. Overwrite makes no difference, because it replaces the final
// name and is no permission to follow a link on the way.
TEST_F(WriterTest, NothingIsWrittenThroughAnExistingLink)
{
    ASSERT_EQ(symlink("../outside", "out"), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    ASSERT_EQ(symlink("../../outside", "a/out"), 0);
    ASSERT_EQ(symlink("../outside/missing", "dangling"), 0);
    const UnsafeCase cases[] = {
        {"out/f", file_entry(), false},
        {"out/f", file_entry(), true},
        {"out/secret", file_entry(), true},
        {"out/new/f", file_entry(), true},
        {"out/d", dir_entry(), false},
        {"out/l", link_entry(), true},
        {"a/out/f", file_entry(), true},
        {"a/out/x/y", dir_entry(), true},
        {"dangling/f", file_entry(), true},
        {"dangling/d", dir_entry(), true},
        {"out", dir_entry(unix_attrib(040777)), false},
        {"out", dir_entry(), true},
        {"a/out", dir_entry(), true},
    };
    // Taken of the whole tree, so that a parent such as out/new, made before the refusal, would be
    // noticed too.
    auto before = snapshot(tmp);
    for (const UnsafeCase &c : cases) {
        SCOPED_TRACE(c.name);
        new_run();
        EXPECT_EQ(write(c.name, c.entry, c.entry.is_dir ? "" : "payload", c.overwrite), RC_UNSAFE_NAME);
    }
    EXPECT_EQ(snapshot(tmp), before);
}

// Here the link comes from the same run: the first entry plants it and the next ones try to write
// through it. There is no new_run in between, so whatever the writer remembers about d is put to
// the test as well.
TEST_F(WriterTest, LinkFollowedByAFileBelowItIsRefused)
{
    auto before = snapshot(outside);
    ASSERT_EQ(write("d", link_entry(), "../outside"), RC_OK);
    EXPECT_EQ(write("d/f", file_entry(), "payload", true), RC_UNSAFE_NAME);
    EXPECT_EQ(write("d/secret", file_entry(), "payload", true), RC_UNSAFE_NAME);
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(link_target("d"), "../outside");
}

struct ParentErrorCase {
    const char *name;
    FileEntry entry;
    ResultCode expected;
};

// The parent f is a regular file, so no entry can be placed below it. The code follows the kind of
// the entry and not the step that failed: f/x/g already fails while its parent is being made, yet
// reports RC_OPEN_OUTPUT like f/g.
TEST_F(WriterTest, AParentThatIsAFileGivesTheKindsOwnError)
{
    write_file("f", "file");
    const ParentErrorCase cases[] = {
        {"f/g", file_entry(), RC_OPEN_OUTPUT},
        {"f/x/g", file_entry(), RC_OPEN_OUTPUT},
        {"f/d", dir_entry(), RC_MKDIR},
        {"f/l", link_entry(), RC_SYMLINK},
    };
    for (const ParentErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write(c.name, c.entry, c.entry.is_dir ? "" : "t", true), c.expected);
    }
    EXPECT_EQ(read_file("f"), "file");
}

// 1234567 ticks are 0.1234567 s; the last digit is below a microsecond and is dropped, which
// leaves 123456000 ns. An entry without a stored time gets the run's start time for both times.
TEST_F(WriterTest, FileGetsStoredTimeToTheMicrosecondAndStartTimeAsAccessTime)
{
    ASSERT_EQ(write("f", timed_entry(1700000000, 1234567), "x"), RC_OK);
    struct stat st = lstat_of("f");
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 654321000);

    ASSERT_EQ(write("g", file_entry(), "x"), RC_OK);
    st = lstat_of("g");
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 654321000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 654321000);
}

TEST_F(WriterTest, ShortWriteIsAWriteErrorAndThePartialFileStays)
{
    // A file size limit makes the kernel cut the first write short and
    // refuse the next (with SIGXFSZ ignored, so that the refusal is seen).
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // Lowers the soft limit alone; with the hard limit unchanged, the old value can be set again
    // without privileges.
    limit.rlim_cur = 4096;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // Of the 10000 bytes the first 4096 fit; the next write is refused, and the entry ends with
    // RC_ERROR_WRITE.
    ResultCode rc = write("f", timed_entry(1700000000, 0), std::string(10000, 'x'));
    // Restored before the checks, because the limit holds for the whole process, including files
    // the test framework writes.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, RC_ERROR_WRITE);
    EXPECT_EQ(lstat_of("f").st_size, 4096);
    EXPECT_NE(lstat_of("f").st_mtim.tv_sec, 1700000000) << "no time is set on a failed file";
    // 0600 is the mode the file was created with; the entry's time and mode are applied after the
    // data, so a failed write does not get that far.
    EXPECT_EQ(mode_of("f"), 0600u) << "nor its mode";
}

// Sets a file size limit for one write_entry call, with SIGXFSZ ignored.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit_), 0);
        struct rlimit limit = old_limit_;
        // The hard limit stays as it was, so the destructor may raise the soft one again.
        limit.rlim_cur = bytes;
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit()
    {
        // The limit goes first, so that SIGXFSZ is still ignored as long as a write could run into
        // it.
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit_), 0);
        signal(SIGXFSZ, old_handler_);
    }

private:
    struct rlimit old_limit_;
    void (*old_handler_)(int);
};

// The hook's view while one entry is written: new regular files in the
// working directory (inodes not there before) must have no group or other
// bits until the writer's first mode call, before which the hook runs.
struct PrivacyWatch {
    std::vector<ino_t> old_inodes;
    bool mode_set;
    std::vector<std::string> leaks;
};

// fs_call_hook is a plain function without a context argument, so the active watch is reached
// through this pointer. It must be set before the hook is installed and stay valid until the hook
// is removed.
PrivacyWatch *privacy_watch = nullptr;

void watch_privacy(FsCall call, int, const char *)
{
    PrivacyWatch *w = privacy_watch;
    if (w->mode_set)
        return;
    for (const auto &item : fs::directory_iterator(".")) {
        struct stat st = lstat_of(item.path().string());
        // Compared by inode and not by name, so that the old 0644 file, which keeps its name until
        // the rename, is not taken for a leak.
        bool old = std::find(w->old_inodes.begin(), w->old_inodes.end(), st.st_ino) != w->old_inodes.end();
        if (S_ISREG(st.st_mode) && !old && (st.st_mode & 077) != 0)
            w->leaks.push_back(item.path().string());
    }
    // Set after the scan, so the files are looked at once more just before the first mode call
    // takes effect.
    w->mode_set = call == FS_CALL_SET_MODE;
}

struct PrivacyCase {
    const char *what;
    FileEntry entry;
    bool replace;
    uint32_t expected;
};

// With the umask at 0 nothing hides a file created with too wide a mode. The hook looks at the
// working directory before each call, and the final mode must still come out right: 0666 for
// Windows attributes, 0644 for none.
TEST_F(WriterTest, NewFilesAreOwnerOnlyUntilWrittenAndThenGetTheirMode)
{
    const PrivacyCase cases[] = {
        {"0644", file_entry(unix_attrib(0100644)), false, 0644},
        {"04755", file_entry(unix_attrib(0104755)), false, 04755},
        {"0666 replacing", file_entry(unix_attrib(0100666)), true, 0666},
        {"windows attributes", file_entry(0x20), false, 0666},
        {"no attributes", file_entry(), false, 0644},
        {"no attributes replacing", file_entry(), true, 0644},
    };
    for (const PrivacyCase &c : cases) {
        SCOPED_TRACE(c.what);
        new_run();
        umask(0);
        // The previous case left its f behind, which would make a plain creation stop with
        // RC_OUTPUT_EXISTS.
        unlink("f");
        if (c.replace)
            write_file("f", "old", 0644);
        PrivacyWatch watch{{}, false, {}};
        if (c.replace)
            watch.old_inodes.push_back(lstat_of("f").st_ino);
        privacy_watch = &watch;
        fs_call_hook = watch_privacy;
        ResultCode rc = write("f", c.entry, std::string(20000, 's'), c.replace);
        // Removed before the checks, as watch is a local variable that the hook must not outlive.
        fs_call_hook = nullptr;
        privacy_watch = nullptr;
        umask(022);
        ASSERT_EQ(rc, RC_OK);
        // Without a mode call the watch would have proved nothing about when the wider bits
        // appear.
        EXPECT_TRUE(watch.mode_set);
        EXPECT_EQ(watch.leaks, std::vector<std::string>{});
        EXPECT_EQ(mode_of("f"), c.expected);
        EXPECT_EQ(read_file("f"), std::string(20000, 's'));
    }
}

// What the hook sees of a replacement: the calls in order, and just before
// the rename the old object and the complete temporary one.
struct ReplaceWatch {
    std::vector<FsCall> calls;
    std::string temp;       // the name renamed
    std::string old_view;   // what the name held then
    std::string temp_view;  // what the temporary name held then
};

// Reached by the hook in the same way as privacy_watch.
ReplaceWatch *replace_watch = nullptr;

// A view is the mode in octal, the time in whole seconds and the contents or target, such as
// "100751 1700000000 new". A missing object gives a text of its own, so it cannot pass for an
// empty file.
std::string view_of(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "<missing>";
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_mtim.tv_sec << " ";
    s << (S_ISLNK(st.st_mode) ? link_target(path) : S_ISREG(st.st_mode) ? read_file(path) : "");
    return s.str();
}

void watch_replace(FsCall call, int, const char *name)
{
    ReplaceWatch *w = replace_watch;
    w->calls.push_back(call);
    // The hook runs before the call, so at this point both names exist. The temporary name comes
    // without its directory, hence the "d/" put before it.
    if (call == FS_CALL_RENAME) {
        w->temp = name;
        w->old_view = view_of("d/t");
        w->temp_view = view_of("d/" + w->temp);
    }
}

// Runs file, link, file, with a new run for each, so that the list of temporary names also shows
// that the third does not reuse the first one's name.
TEST_F(WriterTest, AReplacementIsMadeCompleteBesideTheOldObjectAndRenamedOverIt)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    FileEntry file = timed_entry(1700000000, 0);
    file.attrib = unix_attrib(0100751);
    std::vector<std::string> temps;
    for (bool link : {false, true, false}) {
        SCOPED_TRACE(link ? "link" : "file");
        new_run();
        // The last round left the new object here, and it may be a link, which write_file would
        // follow.
        unlink("d/t");
        write_file("d/t", "old", 0640);
        std::string old_view = view_of("d/t");
        ReplaceWatch watch;
        replace_watch = &watch;
        fs_call_hook = watch_replace;
        ResultCode rc = write("d/t", link ? link_entry() : file, "new", true);
        fs_call_hook = nullptr;
        replace_watch = nullptr;
        ASSERT_EQ(rc, RC_OK);
        EXPECT_EQ(watch.old_view, old_view);
        // The temporary object already has its final mode, time and contents before the rename, so
        // whoever opens the name finds either the old object or the finished new one.
        EXPECT_EQ(watch.temp_view, view_of("d/t"));
        if (link)
            EXPECT_EQ(link_target("d/t"), "new");
        else
            EXPECT_EQ(view_of("d/t"), "100751 1700000000 new");
        // A file is on storage before it takes the name.
        auto sync = std::find(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC);
        auto rename = std::find(watch.calls.begin(), watch.calls.end(), FS_CALL_RENAME);
        ASSERT_NE(rename, watch.calls.end());
        // For a file this demands a flush before the rename; for a link it demands that none came
        // before it.
        EXPECT_EQ(sync != watch.calls.end() && sync < rename, !link);
        EXPECT_EQ(watch.temp.substr(0, 9), ".quelmar.");
        // Nine characters of prefix leave 16 for the part that differs from one name to the next.
        EXPECT_EQ(watch.temp.size(), 25u);
        EXPECT_EQ(std::find(temps.begin(), temps.end(), watch.temp), temps.end()) << "a name used before";
        temps.push_back(watch.temp);
        std::vector<std::string> names;
        for (const auto &item : fs::directory_iterator("d"))
            names.push_back(item.path().filename().string());
        // The temporary name must be gone after the rename, which leaves d with its single entry.
        EXPECT_EQ(names, std::vector<std::string>{"t"});
    }

    // A new name is written in place, and not flushed.
    ReplaceWatch watch;
    replace_watch = &watch;
    fs_call_hook = watch_replace;
    EXPECT_EQ(write("d/new", file, "new", true), RC_OK);
    EXPECT_EQ(write("d/newlink", link_entry(), "new", true), RC_OK);
    fs_call_hook = nullptr;
    replace_watch = nullptr;
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_RENAME), 0);
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC), 0);
}

// Calls seen by the hook while replacements are queued and settled, and
// before each rename how many of d/t0.. lead the run of names already
// replaced.
struct BatchWatch {
    std::vector<FsCall> calls;
    std::vector<int> replaced_before;
};

// Reached by the hook in the same way as the other watches.
BatchWatch *batch_watch = nullptr;

void watch_batch(FsCall call, int, const char *)
{
    batch_watch->calls.push_back(call);
    if (call != FS_CALL_RENAME)
        return;
    int replaced = 0;
    // A view ending in " old" belongs to a name not yet replaced. Counting stops at the first such
    // name, so before the third rename the result is 2, provided that t0 and t1 were done first.
    while (replaced < 5 && view_of("d/t" + std::to_string(replaced)).find(" old") == std::string::npos)
        replaced++;
    batch_watch->replaced_before.push_back(replaced);
}

TEST_F(WriterTest, QueuedReplacementsReachStorageWithOneFlushAndAreRenamedInOrder)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    for (int i = 0; i < 5; i++)
        write_file("d/t" + std::to_string(i), "old", 0644);
    BatchWatch watch;
    batch_watch = &watch;
    fs_call_hook = watch_batch;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; i++) {
        std::string name = "d/t" + std::to_string(i);
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        std::string data = "new" + std::to_string(i);
        data.push_back((char)SPARE);
        FileEntry entry = i == 2 ? link_entry() : file_entry();
        ASSERT_EQ(write_entry(&state, n.data(), &entry, (uint8_t *)data.data(), 4, true), RC_OK);
    }
    std::string waiting = testing::internal::GetCapturedStdout();
    // Nothing renamed, flushed or shown yet; every name holds its old file.
    EXPECT_EQ(waiting, "");
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_RENAME), 0);
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC), 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(read_file("d/t" + std::to_string(i)), "old");
    watch.calls.clear();
    testing::internal::CaptureStdout();
    ASSERT_EQ(settle_replacements(&state), RC_OK);
    std::string shown = testing::internal::GetCapturedStdout();
    fs_call_hook = nullptr;
    batch_watch = nullptr;
    EXPECT_EQ(shown, "Extracting d/t0\nExtracting d/t1\nExtracting d/t2\nExtracting d/t3\nExtracting d/t4\n");
    // Each file's write-back waited for (the link has none), then one
    // flush, before the first rename; then the renames in archive order.
    ASSERT_GE(watch.calls.size(), 5u);
    EXPECT_EQ(std::vector<FsCall>(watch.calls.begin(), watch.calls.begin() + 5),
              (std::vector<FsCall>{FS_CALL_WRITEBACK, FS_CALL_WRITEBACK, FS_CALL_WRITEBACK, FS_CALL_WRITEBACK,
                                   FS_CALL_SYNC}));
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC), 1);
    EXPECT_EQ(watch.replaced_before, (std::vector<int>{0, 1, 2, 3, 4}));
    for (int i = 0; i < 5; i++) {
        std::string name = "d/t" + std::to_string(i);
        if (i == 2)
            EXPECT_EQ(link_target(name), "new2");
        else
            EXPECT_EQ(read_file(name), "new" + std::to_string(i));
    }
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator("d"))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
}

// Behind queued replacements a new name in a directory that exists waits
// with them and takes its place in turn; one whose directory is still to
// be made settles the queue first.
TEST_F(WriterTest, NewNamesWaitBehindQueuedReplacementsUnlessADirectoryIsToBeMade)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/t0", "old", 0644);
    write_file("d/t2", "old", 0644);
    BatchWatch watch;
    batch_watch = &watch;
    fs_call_hook = watch_batch;
    // Queues one entry without settling. The data carries the name, so a mix-up between queued
    // entries would show in the contents, and the size leaves out the spare byte.
    auto put = [&](const std::string &name, bool link) {
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        std::string data = "new " + name;
        data.push_back((char)SPARE);
        FileEntry entry = link ? link_entry() : file_entry();
        return write_entry(&state, n.data(), &entry, (uint8_t *)data.data(), (uint32_t)data.size() - 1, true);
    };
    testing::internal::CaptureStdout();
    ASSERT_EQ(put("d/t0", false), RC_OK);
    ASSERT_EQ(put("d/n1", false), RC_OK);
    ASSERT_EQ(put("d/t2", false), RC_OK);
    ASSERT_EQ(put("d/n3", true), RC_OK);
    std::string waiting = testing::internal::GetCapturedStdout();
    EXPECT_EQ(waiting, "");
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_RENAME), 0);
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC), 0);
    EXPECT_EQ(read_file("d/t0"), "old");
    // symlink_status does not follow links. That matters for d/n3, whose target does not exist: a
    // check that followed the link would miss it if it had been made too early.
    EXPECT_FALSE(fs::exists(fs::symlink_status("d/n1")));
    EXPECT_FALSE(fs::exists(fs::symlink_status("d/n3")));
    testing::internal::CaptureStdout();
    // Directory e is missing, so this entry first settles the four waiting ones and is then
    // written in place.
    ASSERT_EQ(put("e/n4", false), RC_OK);
    ASSERT_EQ(settle_replacements(&state), RC_OK);
    std::string shown = testing::internal::GetCapturedStdout();
    fs_call_hook = nullptr;
    batch_watch = nullptr;
    EXPECT_EQ(shown, "Extracting d/t0\nExtracting d/n1\nExtracting d/t2\nExtracting d/n3\nExtracting e/n4\n");
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_SYNC), 1);
    // Four renames for the queued entries in d, new names included; e/n4 needs none.
    EXPECT_EQ(std::count(watch.calls.begin(), watch.calls.end(), FS_CALL_RENAME), 4);
    EXPECT_EQ(read_file("d/t0"), "new d/t0");
    EXPECT_EQ(read_file("d/n1"), "new d/n1");
    EXPECT_EQ(read_file("d/t2"), "new d/t2");
    EXPECT_EQ(link_target("d/n3"), "new d/n3");
    EXPECT_EQ(read_file("e/n4"), "new e/n4");
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator("d"))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"n1", "n3", "t0", "t2"}));
}

// Covers failures at two points: while the new data is written, under the size limit, and at the
// rename, where a directory holds the name. In both the old object, a link included, keeps its
// contents, mode and time, and the temporary file is gone.
TEST_F(WriterTest, AFailedReplacementLeavesTheOldObjectAsItWasAndNoOtherName)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/f", "old contents", 0640);
    // A time well in the past, so that a change to the old file's time could not go unnoticed.
    struct timeval old_times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimes("d/f", old_times), 0);
    ASSERT_EQ(symlink("../../outside/secret", "d/l"), 0);
    ASSERT_EQ(mkdir("d/dir", 0755), 0);
    auto before = snapshot(tmp);
    before.erase("/work/d");  // its time changes with every name made in it
    {
        // The inner scope ends the limit before the cases that should fail for another reason.
        FileSizeLimit limit(4096);
        EXPECT_EQ(write("d/f", timed_entry(1700000000, 0), std::string(10000, 'n'), true), RC_ERROR_WRITE);
        EXPECT_EQ(write("d/l", file_entry(), std::string(10000, 'n'), true), RC_ERROR_WRITE);
    }
    // A directory in the way stays an error, found at the rename.
    EXPECT_EQ(write("d/dir", file_entry(), "new", true), RC_OPEN_OUTPUT);
    EXPECT_EQ(write("d/dir", link_entry(), "new", true), RC_SYMLINK);
    auto after = snapshot(tmp);
    after.erase("/work/d");
    EXPECT_EQ(after, before);
}

struct TimeCase {
    const char *what;
    int64_t seconds;
    bool settable;  // on any platform whose time_t holds the value
};

// The accepted range runs from -2^32 to 2^32 - 1 seconds, and the cases sit on both sides of each
// end: -4294967297 fails and -4294967296 is set, 4294967295 is set and 4294967296 fails. A time
// that cannot be set is reported, but the entry still counts as written.
TEST_F(WriterTest, TimesOutsideTheRangeOrTheTimeTypeAreReportedAndTheFileStays)
{
    const bool wide_time = sizeof(time_t) >= 8;
    const TimeCase cases[] = {
        {"1800", -5364662400, false},
        {"just before 1833-11-24 17:31:44", -4294967297, false},
        {"1833-11-24 17:31:44", -4294967296, true},
        {"1901-12-13 20:45:52", INT32_MIN, true},
        {"1950", -631152000, true},
        {"2038-01-19 03:14:07", INT32_MAX, true},
        {"2038-01-19 03:14:08", (int64_t)INT32_MAX + 1, true},
        {"2106-02-07 06:28:15", 4294967295, true},
        {"2106-02-07 06:28:16", 4294967296, false},
        {"2500", 16725225600, false},
    };
    int i = 0;
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "t" + std::to_string(i++);
        std::string printed;
        // The 70 ticks are 7 microseconds, which the check below expects as 7000 ns, for times
        // before 1970 too.
        ASSERT_EQ(write(name, timed_entry(c.seconds, 70), "kept", false, &printed), RC_OK);
        EXPECT_EQ(read_file(name), "kept");
        // With a 32-bit time_t only times within its range can be stored, so the other settable
        // cases then expect the message.
        bool fits = wide_time || (c.seconds >= INT32_MIN && c.seconds <= INT32_MAX);
        if (c.settable && fits) {
            EXPECT_EQ(printed, "");
            struct stat st = lstat_of(name);
            EXPECT_EQ(st.st_mtim.tv_sec, c.seconds);
            EXPECT_EQ(st.st_mtim.tv_nsec, 7000);
        } else {
            EXPECT_EQ(printed, "\nERROR: can not set mtime\n");
        }
    }
}

// Whether SIGTERM is blocked in this thread now.
bool term_blocked()
{
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    return sigismember(&now, SIGTERM) == 1;
}

// What another user who may write the directory does at one moment of a
// replacement: the hook fires before the given call on a temporary name.
struct Meddling {
    FsCall call;
    int times;       // how many such calls it meddles with
    void (*act)(const std::string &temp);
    int seen;
};

Meddling *meddling = nullptr;

void meddle(FsCall call, int, const char *name)
{
    Meddling *m = meddling;
    if (call != m->call || name == nullptr || std::string(name).rfind(".quelmar.", 0) != 0 || m->seen >= m->times)
        return;
    m->seen++;
    m->act(name);
}

std::vector<std::string> hidden_names(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &item : fs::directory_iterator(dir)) {
        if (item.path().filename().string()[0] == '.')
            names.push_back(item.path().filename().string());
    }
    return names;
}

// The writer's own view of the run as an ordinary user: root passes every
// permission check. Switched back on leaving the scope.
struct AsNobody {
    bool switched = false;
    explicit AsNobody(const std::vector<std::string> &paths)
    {
        if (geteuid() != 0)
            return;
        for (const std::string &p : paths) {
            EXPECT_EQ(lchown(p.c_str(), 65534, 65534), 0) << p;
        }
        switched = seteuid(65534) == 0;
        EXPECT_TRUE(switched);
    }
    ~AsNobody()
    {
        if (switched) {
            EXPECT_EQ(seteuid(0), 0);
        }
    }
};

// The temporary name of a replacement exists from before it is made until
// it is renamed or removed, and the signals that would leave it behind are
// held for exactly that long: once, however often a parent that another run
// keeps giving its mode back is made writable again.
TEST_F(WriterTest, SignalsAreHeldWhileATemporaryNameExistsAndReleasedOnce)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/t", "old", 0644);
    ASSERT_FALSE(term_blocked());
    testing::internal::CaptureStdout();
    std::vector<char> name{'d', '/', 't', '\0'};
    std::string data = "new";
    data.push_back((char)SPARE);
    FileEntry file = file_entry();
    ASSERT_EQ(write_entry(&state, name.data(), &file, (uint8_t *)data.data(), 3, true), RC_OK);
    EXPECT_TRUE(term_blocked()) << "released while the replacement waits";
    ASSERT_EQ(settle_replacements(&state), RC_OK);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(term_blocked());

    for (FsCall call : {FS_CALL_CREATE_FILE, FS_CALL_RENAME}) {
        SCOPED_TRACE(call == FS_CALL_RENAME ? "rename refused twice" : "create refused twice");
        new_run();
        ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
        std::error_code ignored;
        fs::remove_all("r", ignored);
        ASSERT_EQ(mkdir("r", 0755), 0);
        write_file("r/t", "old", 0644);
        ResultCode rc;
        {
            AsNobody nobody({".", "r", "r/t"});
            ASSERT_EQ(chmod("r", 0555), 0);
            Meddling m{call, 2, [](const std::string &) { EXPECT_EQ(chmod("r", 0555), 0); }, 0};
            meddling = &m;
            fs_call_hook = meddle;
            rc = write("r/t", file_entry(), "new", true);
            fs_call_hook = nullptr;
            meddling = nullptr;
            EXPECT_EQ(m.seen, 2);
        }
        EXPECT_EQ(rc, RC_OK);
        EXPECT_EQ(read_file("r/t"), "new");
        EXPECT_EQ(mode_of("r"), 0555u);
        EXPECT_FALSE(term_blocked()) << "a hold never released";
        ASSERT_EQ(chmod("r", 0755), 0);
        EXPECT_EQ(hidden_names("r"), std::vector<std::string>{});
    }
    ASSERT_EQ(chmod(tmp.c_str(), 0700), 0);
}

// The hold is one begin and one end: begun when the run's first temporary
// name or writable parent comes into being, ended when the last is gone,
// never begun twice or ended without a begin, and ended after every path:
// a replacement placed, one whose write fails, a batch settled with a
// failure in it, a parent made writable for the entry.
struct HoldWatch {
    int begins = 0;
    int ends = 0;
    bool taken = false;
    int misuses = 0;
};

HoldWatch *hold_watch = nullptr;

void watch_hold(FsCall call, int, const char *)
{
    HoldWatch *w = hold_watch;
    if (call == FS_CALL_HOLD_BEGIN) {
        w->misuses += w->taken;
        w->taken = true;
        w->begins++;
    } else if (call == FS_CALL_HOLD_END) {
        w->misuses += !w->taken;
        w->taken = false;
        w->ends++;
    }
}

TEST_F(WriterTest, TheSignalHoldIsOneBeginAndOneEndOnEveryPath)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(mkdir("d/dir", 0755), 0);
    for (const char *f : {"d/a", "d/b", "d/c"})
        write_file(f, "old", 0644);
    HoldWatch w;
    hold_watch = &w;
    fs_call_hook = watch_hold;
    EXPECT_EQ(write("d/a", file_entry(), "new", true), RC_OK);
    EXPECT_GE(w.begins, 1);
    {
        FileSizeLimit limit(4096);
        EXPECT_EQ(write("d/b", file_entry(), std::string(10000, 'n'), true), RC_ERROR_WRITE);
    }
    EXPECT_FALSE(w.taken) << "a failed write left it taken";
    // A batch of two, the second refused at its rename: the first placed,
    // the second dropped, the hold ended once for both.
    testing::internal::CaptureStdout();
    std::vector<char> c{'d', '/', 'c', '\0'};
    std::vector<char> dir{'d', '/', 'd', 'i', 'r', '\0'};
    uint8_t data[4] = {'n', 'e', 'w', SPARE};
    FileEntry file = file_entry();
    int begins = w.begins;
    ASSERT_EQ(write_entry(&state, c.data(), &file, data, 3, true), RC_OK);
    ASSERT_EQ(write_entry(&state, dir.data(), &file, data, 3, true), RC_OK);
    EXPECT_TRUE(w.taken);
    EXPECT_EQ(settle_replacements(&state), RC_OPEN_OUTPUT);
    console_print("\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Extracting d/c\nExtracting d/dir\n");
    EXPECT_EQ(w.begins, begins + 1) << "begun again while taken";
    EXPECT_FALSE(w.taken);
    // A parent made writable for the entry, as an unprivileged user.
    ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir("r", 0755), 0);
    write_file("r/t", "old", 0644);
    {
        AsNobody nobody({".", "r", "r/t"});
        ASSERT_EQ(chmod("r", 0555), 0);
        EXPECT_EQ(write("r/t", file_entry(), "new", true), RC_OK);
        EXPECT_EQ(write("r/u", file_entry(), "new", true), RC_OPEN_OUTPUT);
        ASSERT_EQ(chmod("r", 0755), 0);
    }
    ASSERT_EQ(chmod(tmp.c_str(), 0700), 0);
    EXPECT_EQ(finish_output(&state), RC_OK);
    fs_call_hook = nullptr;
    hold_watch = nullptr;
    EXPECT_EQ(w.misuses, 0);
    EXPECT_EQ(w.begins, w.ends);
    EXPECT_FALSE(w.taken);
    EXPECT_FALSE(term_blocked());
}

// Objects slipped in by another user between the writer's calls: a link
// of theirs put under the temporary name just after the writer made its
// own there (its inode number may even be the one freed) is caught by its
// target after the rename; a hard link of the temporary file onto a new
// name waiting behind a replacement makes the rename a no-op, and the
// temporary name is then removed.
TEST_F(WriterTest, ObjectsSlippedUnderATemporaryNameAreCaughtAfterTheRename)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink("old", "d/l"), 0);
    Meddling swap{FS_CALL_STATUS_AT, 1, [](const std::string &temp) {
                      std::string path = "d/" + temp;
                      EXPECT_EQ(unlink(path.c_str()), 0);
                      EXPECT_EQ(symlink("../../outside/secret", path.c_str()), 0);
                  }, 0};
    meddling = &swap;
    fs_call_hook = meddle;
    std::string printed;
    EXPECT_EQ(write("d/l", link_entry(), "new", true, &printed), RC_SYMLINK);
    fs_call_hook = nullptr;
    EXPECT_EQ(swap.seen, 1);
    EXPECT_EQ(hidden_names("d"), std::vector<std::string>{});

    new_run();
    write_file("d/t", "old", 0644);
    testing::internal::CaptureStdout();
    Meddling hard_link{FS_CALL_RENAME, 2, [](const std::string &temp) {
                           if (temp.size() != 25 || exists("d/n"))
                               return;
                           std::string path = "d/" + temp;
                           // Only the new name's temporary file: the second rename.
                           if (read_file(path) == "fresh") {
                               EXPECT_EQ(link(path.c_str(), "d/n"), 0);
                           }
                       }, 0};
    meddling = &hard_link;
    fs_call_hook = meddle;
    for (const char *n : {"d/t", "d/n"}) {
        std::vector<char> name(n, n + strlen(n) + 1);
        std::string data = std::string(n) == "d/t" ? "new" : "fresh";
        data.push_back((char)SPARE);
        FileEntry file = file_entry();
        ASSERT_EQ(write_entry(&state, name.data(), &file, (uint8_t *)data.data(), (uint32_t)data.size() - 1, true),
                  RC_OK);
    }
    ASSERT_EQ(settle_replacements(&state), RC_OK);
    fs_call_hook = nullptr;
    meddling = nullptr;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Extracting d/t\nExtracting d/n\n");
    EXPECT_TRUE(exists("d/n"));
    EXPECT_EQ(read_file("d/n"), "fresh");
    EXPECT_EQ(lstat_of("d/n").st_nlink, 1u);
    EXPECT_EQ(hidden_names("d"), std::vector<std::string>{});
}

// Races, made deterministic through the platform layer's seam: just before
// the writer's k-th output-tree call, one name on the entry's path is
// swapped for a link into a sentinel tree outside, as a second process
// could do at that moment. For every k the sentinel must stay as it was,
// whatever the writer then reports.

struct RaceSwap {
    int fire_at;         // index of the call before which the swap is made
    int calls;           // calls seen so far
    bool fired;
    std::string path;    // name below work/ to swap
    std::string target;  // absolute target of the planted link
};

// Reached by the hook in the same way as the other watches.
RaceSwap *race_swap = nullptr;

void swap_before_call(FsCall, int, const char *)
{
    RaceSwap *r = race_swap;
    // Counts the calls and acts at one of them. A fire_at of -1 matches none, which turns the hook
    // into a plain counter.
    if (r->calls++ != r->fire_at)
        return;
    r->fired = true;
    // A directory is moved aside (it stays inside work/); a missing name is
    // planted as it stands.
    (void)rename(r->path.c_str(), (r->path + ".moved").c_str());
    // The target is absolute, so the planted link leads to the sentinel from whatever depth it
    // sits at.
    EXPECT_EQ(symlink(r->target.c_str(), r->path.c_str()), 0) << r->path;
}

struct RaceCase {
    const char *name;
    FileEntry entry;
    bool overwrite;
    const char *swap;    // the name on the path that is swapped
    const char *target;  // below the sentinel tree
};

class WriterRaceTest : public WriterTest {
protected:
    std::string sentinel;

    // work/a/b/{f, d/, l}; the sentinel tree has the same names and more.
    void lay_out_trees()
    {
        std::error_code ignored;
        // Empties work instead of removing it, because it is the current directory. remove_all
        // deletes a planted link itself and leaves its target alone.
        for (const auto &item : fs::directory_iterator("."))
            fs::remove_all(item.path(), ignored);
        fs::remove_all(outside, ignored);
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        // One level below outside, so that a snapshot of outside also shows anything created
        // beside the sentinel.
        sentinel = outside + "/m";
        // The empty string makes the sentinel itself, and parents come before what lies in them.
        for (const char *d : {"", "/b", "/b/d", "/b/c", "/d", "/c", "/n"})
            ASSERT_EQ(mkdir((sentinel + d).c_str(), 0700), 0);
        for (const char *f : {"/f", "/b/f", "/b/c/f", "/c/f", "/secret"})
            write_file(sentinel + f, "sentinel", 0600);
        ASSERT_EQ(symlink("f", (sentinel + "/l").c_str()), 0);
        ASSERT_EQ(mkdir("a", 0755), 0);
        ASSERT_EQ(mkdir("a/b", 0755), 0);
        ASSERT_EQ(mkdir("a/b/d", 0755), 0);
        write_file("a/b/f", "old", 0644);
        ASSERT_EQ(symlink("f", "a/b/l"), 0);
    }
};

// A first pass without a swap counts the calls the entry needs; the entry is then repeated with
// the swap placed before call 0, 1, 2 and so on. The modes carry setuid and setgid bits, so even a
// mode change that lands outside appears in the snapshot.
TEST_F(WriterRaceTest, NoSwapBetweenTwoCallsRedirectsAnyEntryOutside)
{
    const RaceCase cases[] = {
        {"a/b/new", file_entry(unix_attrib(0106777)), false, "a", ""},
        {"a/b/new", file_entry(unix_attrib(0106777)), false, "a/b", ""},
        {"a/b/f", file_entry(unix_attrib(0106777)), true, "a", ""},
        {"a/b/f", file_entry(unix_attrib(0106777)), true, "a/b", ""},
        {"a/b/f", file_entry(unix_attrib(0106777)), true, "a/b/f", "/f"},
        {"a/b/c/f", file_entry(), true, "a/b", ""},
        {"a/b/c/f", file_entry(), true, "a/b/c", "/c"},
        {"a/b/l", link_entry(), true, "a/b", ""},
        {"a/b/c/l", link_entry(), false, "a/b/c", "/c"},
        {"a/b/d", dir_entry(unix_attrib(046777)), false, "a/b", ""},
        {"a/b/d", dir_entry(unix_attrib(046777)), true, "a/b/d", "/d"},
        {"a/b/n", dir_entry(unix_attrib(046777)), false, "a/b/n", "/n"},
        {"a/b", dir_entry(unix_attrib(046777)), false, "a/b", ""},
        {"a/b/c/n", dir_entry(unix_attrib(046777)), true, "a/b/c", "/c"},
    };
    for (const RaceCase &c : cases) {
        lay_out_trees();
        new_run();
        // The counting pass: fire_at -1 leaves the trees alone.
        RaceSwap count{-1, 0, false, c.swap, ""};
        race_swap = &count;
        fs_call_hook = swap_before_call;
        (void)write(c.name, c.entry, c.entry.is_dir ? "" : "payload", c.overwrite);
        fs_call_hook = nullptr;
        // With no call seen the loop below would test next to nothing, so the hook must have been
        // reached.
        ASSERT_GT(count.calls, 0);
        // The last k is one past the final call, so its swap does not happen and the entry runs
        // undisturbed.
        for (int k = 0; k <= count.calls; k++) {
            SCOPED_TRACE(std::string(c.name) + (c.overwrite ? " -y" : "") + ", " + c.swap + " swapped before call " +
                         std::to_string(k));
            // Fresh trees and a fresh state make the calls up to the swap the same as in the
            // counting pass.
            lay_out_trees();
            // Taken anew for every k, as laying out the trees gives the files new times.
            auto before = snapshot(outside);
            new_run();
            RaceSwap swap{k, 0, false, c.swap, sentinel + c.target};
            race_swap = &swap;
            fs_call_hook = swap_before_call;
            (void)write(c.name, c.entry, c.entry.is_dir ? "" : "payload", c.overwrite);
            fs_call_hook = nullptr;
            // Shows that the swap took place for each k that names a real call; otherwise an
            // unchanged sentinel would mean nothing.
            EXPECT_EQ(swap.fired, k < count.calls);
            EXPECT_EQ(snapshot(outside), before);
        }
    }
    race_swap = nullptr;
}

}  // namespace
