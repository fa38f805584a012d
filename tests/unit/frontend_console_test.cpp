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

TEST(ConsoleWriter, NamesShowControlBytesAsQuestionMarks)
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
