/*
 * Tests os_error_text, which turns an errno value into the system's message in two forms. Plain is
 * the message alone. WithNumber, the default, appends " (os error N)". The cases include zero, an
 * unknown positive number and a negative one.
 */
#include "core/fs/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace {

using tavrelin_core::os_error_text;
using tavrelin_core::OsErrorFormat;

TEST(OsError, GivesTheTwoFormsOfTheText) {
    struct Case {
        int number;
        OsErrorFormat format;
        std::string text;
    };
    Case const cases[] = {
        {ENOENT, OsErrorFormat::Plain, "No such file or directory"},
        {ENOENT, OsErrorFormat::WithNumber, "No such file or directory (os error 2)"},
        {EACCES, OsErrorFormat::Plain, "Permission denied"},
        {EACCES, OsErrorFormat::WithNumber, "Permission denied (os error 13)"},
        {EEXIST, OsErrorFormat::WithNumber, "File exists (os error 17)"},
        {EXDEV, OsErrorFormat::Plain, "Invalid cross-device link"},
        {0, OsErrorFormat::Plain, "Success"},
        {0, OsErrorFormat::WithNumber, "Success (os error 0)"},
        {123456, OsErrorFormat::Plain, "Unknown error 123456"},
        {123456, OsErrorFormat::WithNumber, "Unknown error 123456 (os error 123456)"},
        {-1, OsErrorFormat::WithNumber, "Unknown error -1 (os error -1)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Each number is checked in both forms where the table gives both, so the suffix is the
        // only difference between them.
        EXPECT_EQ(os_error_text(c.number, c.format), c.text);
    }
}

// The texts the helpers it replaced gave (the system category's message, strerror) stay the same;
// without a format the text carries the number.
TEST(OsError, MatchesTheSystemCategoryForEveryNumber) {
    // Every number from 0 to 199 must match std::system_category().message, and the call with no
    // format must equal the message with the suffix.
    for (int number = 0; number < 200; ++number) {
        SCOPED_TRACE(number);
        auto message = std::system_category().message(number);
        EXPECT_EQ(os_error_text(number, OsErrorFormat::Plain), message);
        EXPECT_EQ(os_error_text(number), message + " (os error " + std::to_string(number) + ")");
    }
}

}  // namespace
