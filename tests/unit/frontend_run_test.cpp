// SPDX-License-Identifier: MIT
// The whole run from its arguments: which file is opened when no archive is
// named, also with argc 0, and what the run prints for it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "extractor/run_driver.h"
#include "test_support.h"

namespace {

const std::string BANNER = "Quelmar 9.22+vrd5\n";
const std::string OK_LINE = "\nquelmar OK.\n";
const std::string CANNOT_OPEN = "\nERROR: can not open input archive\n";
const std::string NOT_AN_ARCHIVE = "\nERROR: input file is not a .7z archive\n";

std::string processing(const std::string &path) { return "\nProcessing archive: " + path + "\n\n"; }

// A signature header with no next header: an archive with no files. The
// signature's first byte is kept apart from the rest, as everywhere.
std::string empty_archive()
{
    std::string bytes(32, '\0');
    const uint8_t head[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04,
                            0x8D, 0x9B, 0xD5, 0x0F};  // CRC-32 of 20 zero bytes
    for (size_t k = 0; k < sizeof head; k++)
        bytes[k] = (char)head[k];
    return bytes;
}

// A fresh directory that the test runs in; the previous working directory
// comes back at the end.
struct RunDirectory {
    std::string path;
    std::string previous;
    RunDirectory()
    {
        char tmpl[] = "/tmp/quelmar-run-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            abort();
        path = tmpl;
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr || chdir(path.c_str()) != 0)
            abort();
        previous = cwd;
    }
    ~RunDirectory()
    {
        if (chdir(previous.c_str()) != 0)
            abort();
        std::string command = "rm -rf '" + path + "'";
        if (system(command.c_str()) != 0)
            abort();
    }
    std::string file(const std::string &name, const std::string &bytes) const
    {
        std::string full = path + "/" + name;
        FILE *f = fopen(full.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0)
            abort();
        return full;
    }
};

struct Outcome {
    int status;
    std::string out;
};

// args is the whole argument vector, argv[0] included; empty gives argc 0,
// with argv holding only its terminating null, as the kernel passes it.
Outcome run(const std::vector<std::string> &args, const std::string &own_file)
{
    std::vector<std::string> storage = args;
    std::vector<char *> argv;
    for (std::string &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    StdoutCapture cap;
    int status = run_program((int)storage.size(), argv.data(), own_file.c_str());
    return {status, cap.take()};
}

TEST(OwnFile, WithoutArgumentsTheOwnFileIsReadAndNoNameShown)
{
    RunDirectory dir;
    std::string own = dir.file("own", empty_archive());
    Outcome o = run({}, own);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, BANNER + processing("") + OK_LINE);

    // Without an archive in the own file the usage follows, with no name.
    own = dir.file("own", "no archive in here\n");
    o = run({}, own);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.rfind(BANNER + processing("") + NOT_AN_ARCHIVE + "\nUsage:  [<command>]", 0), 0u) << o.out;
}

TEST(OwnFile, BareProgramNameNeverOpensAFileOfThatName)
{
    RunDirectory dir;
    dir.file("installer", empty_archive());  // planted where the run starts
    std::string payload = dir.file("payload", empty_archive());
    const std::string missing = dir.path + "/no-such-file";

    // The own file is what is read, not the planted file...
    std::string other = dir.file("other", "no archive in here\n");
    Outcome o = run({"installer", "l"}, other);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.rfind(BANNER + processing("installer") + NOT_AN_ARCHIVE, 0), 0u) << o.out;
    // ...and without one a bare name is not taken as a path.
    o = run({"installer", "l"}, missing);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, BANNER + processing("installer") + CANNOT_OPEN);
    o = run({}, missing);
    EXPECT_EQ(o.out, BANNER + processing("") + CANNOT_OPEN);
    // A program name that is a path serves where the own file cannot be opened.
    o = run({payload, "l"}, missing);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, BANNER + processing(payload) + OK_LINE);
    // A named archive is opened whatever the own file is.
    o = run({"installer", "l", payload}, missing);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, BANNER + processing(payload) + OK_LINE);
}

TEST(OwnFile, ProgramNameIsOnlyAFallback)
{
    RunDirectory dir;
    std::string own = dir.file("own", empty_archive());
    std::string planted = dir.file("planted", "no archive in here\n");
    Outcome o = run({planted, "t"}, own);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, BANNER + processing(planted) + OK_LINE);
}

// Every code with a message prints that message, the first and the last of
// the list too; the others print their number, with the usage only for a
// missing archive that no path named. Each output ends in a line feed, which
// flushes the console.
TEST(ReportResult, EachCodePrintsItsOwnLine)
{
    struct Case {
        ResultCode code;
        const char *line;
    };
    const Case cases[] = {
        {RC_ERROR_MEM, "\nERROR: can not allocate memory\n"},
        {RC_ERROR_CRC, "\nERROR: CRC error\n"},
        {RC_ERROR_UNSUPPORTED, "\nERROR: decoder doesn't support this archive\n"},
        {RC_ERROR_WRITE, "\nERROR: can not write output file\n"},
        {RC_BAD_NAME_UTF16, "\nERROR: bad filename (UTF-16 encoding)\n"},
        {RC_UNSAFE_NAME, "\nERROR: unsafe filename\n"},
        {RC_ERROR_NO_ARCHIVE, "\nERROR: input file is not a .7z archive\n"},
        {RC_OUTPUT_EXISTS, "\nERROR: already exists, specify -y to overwrite\n"},
        {RC_OPEN_OUTPUT, "\nERROR: can not open output file\n"},
        {RC_CHMOD_FILE, "\nERROR: can not chmod output file\n"},
        {RC_MKDIR, "\nERROR: can not create output dir\n"},
        {RC_CHMOD_DIR, "\nERROR: can not chmod output dir\n"},
        {RC_SYMLINK, "\nERROR: can not create symlink\n"},
        {RC_ERROR_DATA, "\nERROR #1\n"},
        {RC_ERROR_ARCHIVE, "\nERROR #16\n"},
        {27, "\nERROR #27\n"},
        {RC_SYMLINK + 256, "\nERROR #282\n"},
    };
    RunOptions named = {'t', false, "a.7z", nullptr};
    for (const Case &c : cases) {
        StdoutCapture cap;
        report_result(c.code, &named, "prog");
        EXPECT_EQ(cap.take(), c.line) << c.code;
    }
    RunOptions unnamed = {'t', false, nullptr, nullptr};
    StdoutCapture cap;
    report_result(RC_ERROR_NO_ARCHIVE, &unnamed, "prog");
    EXPECT_EQ(cap.take().rfind(NOT_AN_ARCHIVE + "\nUsage: prog [<command>]", 0), 0u);
}

}  // namespace
