/*
 * Checks on captured stderr that log_line prefixes its text with "[tavrelin] " while error_line
 * writes it unchanged, embedded NUL bytes included, each ending with a newline.
 */
#include "core/base/log.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Log, OwnLinesCarryThePrefixAndQuotedLinesStayExact) {
    testing::internal::CaptureStderr();
    tavrelin_core::log_line("cannot load libx.so: gone");
    tavrelin_core::error_line("Could not open the platform login page");
    tavrelin_core::error_line(std::string("a\0b", 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[tavrelin] cannot load libx.so: gone\nCould not open the platform login page\n" +
                  std::string("a\0b\n", 4));
}

}  // namespace
