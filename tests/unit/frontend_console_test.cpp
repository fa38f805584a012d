// SPDX-License-Identifier: MIT
// Console writer: what reaches file descriptor 1, and when.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "extractor/console.h"
#include "test_support.h"

namespace {

TEST(ConsoleWriter, TextWithoutLineFeedStaysBufferedUntilOneArrives)
{
    StdoutCapture cap;
    console_print("Extracting ");
    console_print("d/f");
    EXPECT_EQ(cap.take(), "");
    console_print("a\nb");
    EXPECT_EQ(cap.take(), "Extracting d/fa\nb");
    console_print("");
    EXPECT_EQ(cap.take(), "");
}

TEST(ConsoleWriter, FullBufferIsWrittenInTheMiddleOfALongText)
{
    StdoutCapture cap;
    std::string text(5000, 'x');
    console_print(text.c_str());
    EXPECT_EQ(cap.take().size(), 4096u);
    console_print("\n");
    EXPECT_EQ(cap.take(), std::string(904, 'x') + "\n");
}

TEST(ConsoleWriter, ErrorIsOnALineOfItsOwn)
{
    StdoutCapture cap;
    console_print("Testing    a");
    print_error("CRC error");
    EXPECT_EQ(cap.take(), "Testing    a\nERROR: CRC error\n");
}

TEST(ConsoleWriter, NamesShowControlCharactersAsQuestionMarks)
{
    const struct {
        const char *name;
        const char *shown;
    } cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"a\rquelmar OK.\n", "a?quelmar OK.?"},
        {"\x1b[2J\x1b]0;title\x07x", "?[2J?]0;title?x"},
        {"\x01\x1f\x7f \x7e", "??? ~"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        // C1 controls, one '?' each: U+0080, CSI U+009B, U+009F, NEL U+0085.
        {"\xc2\x80\xc2\x9b" "2J\xc2\x9f\xc2\x85z", "??2J??z"},
        // Their neighbours are printable: U+007E, U+00A0, U+00BF, U+0100,
        // and 80..9F as continuation bytes of other characters.
        {"~\xc2\xa0\xc2\xbf\xc4\x80\xe2\x80\x9b\xf0\x9f\x98\x80",
         "~\xc2\xa0\xc2\xbf\xc4\x80\xe2\x80\x9b\xf0\x9f\x98\x80"},
        // A lone C2 at the end is not a C1 control (and the NUL is not passed).
        {"a\xc2", "a\xc2"},
    };
    StdoutCapture cap;
    for (const auto &c : cases) {
        console_print_name(c.name);
        // A line feed inside a name is no line feed: nothing is written yet.
        EXPECT_EQ(cap.take(), "") << c.shown;
        console_print("\n");
        EXPECT_EQ(cap.take(), std::string(c.shown) + "\n");
    }
}

struct DecimalCase {
    uint32_t value;
    int32_t width;
    const char *text;
};

TEST(FormatDecimal, PadsToTheWidthAndNeverCuts)
{
    const DecimalCase cases[] = {
        {0, 0, "0"}, {7, 2, "07"}, {12345, 4, "12345"}, {4294967295u, 0, "4294967295"},
        {5, 12, "000000000005"}, {16, -3, "16"},
    };
    for (const DecimalCase &c : cases) {
        char buf[32];
        char *end = format_decimal(buf, c.value, c.width);
        EXPECT_STREQ(buf, c.text) << c.value << " width " << c.width;
        EXPECT_EQ(end, buf + strlen(c.text));
        EXPECT_EQ(*end, '\0');
    }
}

}  // namespace
