/*
 * Checks the helpers behind a desktop autostart entry. They turn a program path into an Exec value
 * and read it back, and an Autostart object writes, recognises and removes its entry file. The
 * tests also cover where the default entry lives. The paths used carry spaces, quotes, dollar
 * signs, backslashes, backticks and percent signs, so an entry written by enable() must be read
 * back by is_enabled() as the same program.
 */
#include "shell/autostart.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs/atomic_file.h"
#include "tests/support/test_env.h"

using test_env::TempDir;

namespace {


}  // namespace

// A plain path is written unchanged. A space, quote, dollar, backtick or backslash puts the whole
// value in double quotes with those characters escaped, and "%" is doubled even without quotes.
// Each case must also read back to its original path through desktop_exec_program.
TEST(Autostart, ExecValueQuotingTable) {
    struct Case {
        const char* path;
        const char* exec;
    };
    const Case cases[] = {
        {"/opt/Pinuva/Pinuva", "/opt/Pinuva/Pinuva"},
        {"/home/a b/Pinuva", "\"/home/a b/Pinuva\""},
        {"/x/\"q\"/P", "\"/x/\\\\\"q\\\\\"/P\""},
        {"/x/$HOME/P", "\"/x/\\\\$HOME/P\""},
        {"/x/back\\slash/P", "\"/x/back\\\\\\\\slash/P\""},
        {"/x/100%/P", "/x/100%%/P"},
        {"/x/a`b/P", "\"/x/a\\\\`b/P\""},
        {"/x/中文/P", "/x/中文/P"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto exec = shell::desktop_exec_value(c.path);
        ASSERT_TRUE(exec.has_value());
        EXPECT_EQ(*exec, c.exec);
        EXPECT_EQ(shell::desktop_exec_program(*exec), std::filesystem::path(c.path));
    }
    // A newline or a byte that is not UTF-8 has no Exec form. Reading an unterminated quote, or
    // two words, gives no program.
    EXPECT_FALSE(shell::desktop_exec_value("/x/line\nbreak").has_value());
    EXPECT_FALSE(shell::desktop_exec_value("/x/\xff").has_value());
    EXPECT_FALSE(shell::desktop_exec_program("\"/unterminated").has_value());
    EXPECT_FALSE(shell::desktop_exec_program("/two args").has_value());
}

// Each program's entry is enabled, found, rejected for another program under the same name,
// removed, and removed again. This shows is_enabled compares the Exec program, not merely whether
// the file exists.
TEST(Autostart, EnableQueryDisableRoundTripWithAwkwardPaths) {
    TempDir dir;
    for (std::string program : {"/opt/Pinuva/Pinuva", "/home/user name/My \"Apps\"/$Pinuva\\bin/50%/Pinuva"}) {
        SCOPED_TRACE(program);
        auto entry = dir.path() / "config" / "autostart" / "com.tavrelin.desktop.fwh.media.desktop";
        shell::Autostart autostart("Pinuva", program, entry);
        EXPECT_EQ(autostart.is_enabled().value(), false);
        ASSERT_TRUE(autostart.enable().has_value());
        EXPECT_EQ(autostart.is_enabled().value(), true);
        auto text = tavrelin_core::read_file(entry).value();
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
        EXPECT_NE(text.find("\nName=Pinuva\n"), std::string::npos);
        // Another program's entry under the same name is not ours.
        EXPECT_EQ(shell::Autostart("Pinuva", "/other/Pinuva", entry).is_enabled().value(), false);
        ASSERT_TRUE(autostart.disable().has_value());
        EXPECT_EQ(autostart.is_enabled().value(), false);
        EXPECT_TRUE(autostart.disable().has_value());  // already gone is fine
    }
}

// An entry that is a link to a file elsewhere is replaced by our own entry; the file it led to keeps
// its content and mode.
TEST(Autostart, EnablingReplacesALinkedEntryAndLeavesItsTargetAlone) {
    // The link's target gets its own text and mode 0600, so the test can show enable() replaced
    // the link itself with a fresh 0644 file instead of writing through it.
    TempDir dir;
    auto const outside = dir.path() / "outside";
    std::ofstream(outside) << "someone's file";
    std::filesystem::permissions(outside, std::filesystem::perms(0600));
    auto const entry = dir.path() / "autostart" / "a.desktop";
    std::filesystem::create_directories(entry.parent_path());
    std::filesystem::create_symlink(outside, entry);
    ASSERT_TRUE(shell::Autostart("P", "/opt/P", entry).enable().has_value());
    EXPECT_FALSE(std::filesystem::is_symlink(entry));
    EXPECT_EQ(std::filesystem::status(entry).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(tavrelin_core::read_file(outside).value(), "someone's file");
    EXPECT_EQ(std::filesystem::status(outside).permissions(), std::filesystem::perms(0600));
}

// Hidden=true makes the entry count as disabled even though its Exec names the same program.
TEST(Autostart, AHiddenEntryIsNotEnabled) {
    TempDir dir;
    auto entry = dir.path() / "a.desktop";
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/opt/P\nHidden=true\n";
    EXPECT_EQ(shell::Autostart("P", "/opt/P", entry).is_enabled().value(), false);
}

// With XDG_CONFIG_HOME set, the entry goes under it; unset, it falls back to
// HOME/.config/autostart, which is checked only when HOME is set and non-empty.
TEST(Autostart, EntryFileFollowsXdgConfigHome) {
    auto* old = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(shell::default_autostart_entry("com.tavrelin.desktop.fwh.media"),
              "/cfg/autostart/com.tavrelin.desktop.fwh.media.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    auto* home = std::getenv("HOME");
    if (home && *home) {
        EXPECT_EQ(shell::default_autostart_entry("x"), std::filesystem::path(home) / ".config/autostart/x.desktop");
    }
    // The earlier value is put back only if there was one; otherwise the variable stays unset, as
    // it began.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}
