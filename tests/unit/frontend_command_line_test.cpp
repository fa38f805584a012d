// SPDX-License-Identifier: MIT
// Command line parsing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extractor/command_line.h"

namespace {

struct Case {
    std::vector<std::string> args;  // after the program name
    const char *error;              // null when the line is accepted
    char command;
    bool overwrite;
    const char *archive;            // null: none named
    const char *output = nullptr;   // null: no o switch
};

TEST(CommandLine, ParsesCommandsSwitchesAndPaths)
{
    const Case cases[] = {
        {{}, nullptr, 'x', false, nullptr},
        {{"x", "a.7z"}, nullptr, 'x', false, "a.7z"},
        {{"l", "-ea.7z"}, nullptr, 'l', false, "a.7z"},
        {{"v", "a.7z"}, nullptr, 'l', false, "a.7z"},
        {{"t"}, nullptr, 't', false, nullptr},
        {{"-y", "a.7z"}, nullptr, 'x', true, "a.7z"},
        {{"-yea.7z"}, nullptr, 'x', true, "a.7z"},
        {{"-yyy", "-y"}, nullptr, 'x', true, nullptr},
        {{"t", "-", "-odd.7z"}, nullptr, 't', false, "-odd.7z"},
        {{"x", "-"}, nullptr, 'x', false, nullptr},
        {{"x", "-e"}, nullptr, 'x', false, ""},
        {{"x", "-ea", "-eb"}, nullptr, 'x', false, "b"},
        {{"x", "-eyq"}, nullptr, 'x', false, "yq"},
        {{"x", "-o/opt/app", "a.7z"}, nullptr, 'x', false, "a.7z", "/opt/app"},
        {{"-yo/opt"}, nullptr, 'x', true, nullptr, "/opt"},
        {{"l", "-o"}, nullptr, 'l', false, nullptr, ""},
        {{"-oa", "-ob"}, nullptr, 'x', false, nullptr, "b"},
        {{"-oye"}, nullptr, 'x', false, nullptr, "ye"},
        {{"-yeo"}, nullptr, 'x', true, "o"},
        {{"-ob", "-yea.7z"}, nullptr, 'x', true, "a.7z", "b"},
        {{"x", "-", "-o"}, nullptr, 'x', false, "-o"},
        {{"x", "-qo"}, "incorrect switch", 0, false, nullptr},
        {{"x", "a.7z", "-o/tmp"}, "too many arguments", 0, false, nullptr},
        {{"x", "a.7z", "-y"}, "too many arguments", 0, false, nullptr},
        {{"x", "-ea.7z", "b.7z"}, "archive specified multiple times", 0, false, nullptr},
        {{"x", "-ea.7z", "-", "b.7z"}, "archive specified multiple times", 0, false, nullptr},
        {{"x", "-", "a", "b"}, "too many arguments", 0, false, nullptr},
        {{"x", "-q"}, "incorrect switch", 0, false, nullptr},
        {{"x", "-yq"}, "incorrect switch", 0, false, nullptr},
        {{"x", "-h"}, "incorrect switch", 0, false, nullptr},
        {{"q"}, "unknown command", 0, false, nullptr},
        {{""}, "unknown command", 0, false, nullptr},
        {{"xl"}, "unknown command", 0, false, nullptr},
        {{"a.7z"}, "unknown command", 0, false, nullptr},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage = {"quelmar"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        RunOptions options;
        const char *error = nullptr;
        CommandLineResult result = parse_command_line((int)storage.size(), argv.data(), &options, &error);
        std::string label = "args:";
        for (const std::string &a : c.args)
            label += " [" + a + "]";
        if (c.error != nullptr) {
            EXPECT_EQ(result, CMDLINE_ERROR) << label;
            EXPECT_STREQ(error, c.error) << label;
            continue;
        }
        ASSERT_EQ(result, CMDLINE_RUN) << label << " error " << (error ? error : "");
        EXPECT_EQ(options.command, c.command) << label;
        EXPECT_EQ(options.overwrite, c.overwrite) << label;
        if (c.archive == nullptr) {
            EXPECT_EQ(options.archive_path, nullptr) << label;
        } else {
            ASSERT_NE(options.archive_path, nullptr) << label;
            EXPECT_STREQ(options.archive_path, c.archive) << label;
        }
        if (c.output == nullptr) {
            EXPECT_EQ(options.output_dir, nullptr) << label;
        } else {
            ASSERT_NE(options.output_dir, nullptr) << label;
            EXPECT_STREQ(options.output_dir, c.output) << label;
        }
    }
}

// The path is never copied: it points into the argument strings.
TEST(CommandLine, ArchivePathPointsIntoTheArguments)
{
    char prog[] = "quelmar", sw[] = "-yea.7z";
    char *argv[] = {prog, sw, nullptr};
    RunOptions options;
    const char *error = nullptr;
    ASSERT_EQ(parse_command_line(2, argv, &options, &error), CMDLINE_RUN);
    EXPECT_EQ(options.archive_path, sw + 3);

    char out[] = "-yo/opt";
    argv[1] = out;
    ASSERT_EQ(parse_command_line(2, argv, &options, &error), CMDLINE_RUN);
    EXPECT_EQ(options.output_dir, out + 3);
}

// An empty first argument is one byte, its NUL, in a block of its own, so
// that the sanitizer reports any read behind it.
TEST(CommandLine, EmptyFirstArgumentIsReadNoFurtherThanItsEnd)
{
    char prog[] = "quelmar";
    std::unique_ptr<char[]> empty(new char[1]{'\0'});
    char *argv[] = {prog, empty.get(), nullptr};
    RunOptions options;
    const char *error = nullptr;
    // An empty argument still counts as a command, unlike an absent one, which defaults to 'x'.
    EXPECT_EQ(parse_command_line(2, argv, &options, &error), CMDLINE_ERROR);
    EXPECT_STREQ(error, "unknown command");
}

}  // namespace
