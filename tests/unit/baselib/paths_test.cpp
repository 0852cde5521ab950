// The path builder: both prefixes, the fallbacks for "base:", and every refusal.
#include "platform/baselib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Checks how pth_make_path joins a prefix and a relative name into an absolute path, and what it
// refuses. "base:" resolves through an ordered chain: the directory set by call, then the
// TOLVANE_BASE variable, then the current directory; "exe:" uses the program's own directory
// unless one was set. These overrides belong to the whole process, so TearDown clears all three
// after every test, even one that stopped at a failed assertion.
class Paths : public ::testing::Test {
protected:
    void TearDown() override
    {
        pth_set_base_directory(nullptr);
        pth_set_exe_directory(nullptr);
        unsetenv("TOLVANE_BASE");
    }
};

TEST_F(Paths, BaseDirectoryOverrideThenEnvironmentThenCwd)
{
    char out[TV_PATH_MAX];
    // The trailing slash must not be doubled when the name is joined on.
    ASSERT_EQ(pth_set_base_directory("/srv/tolvane/"), 1);
    ASSERT_EQ(pth_make_path(out, "base:", "TOLVANE.INI"), 1);
    EXPECT_STREQ(out, "/srv/tolvane/TOLVANE.INI");
    ASSERT_EQ(pth_make_path(out, "BASE:", "logs/te.log"), 1);
    EXPECT_STREQ(out, "/srv/tolvane/logs/te.log");

    // Null drops the override, which lets the environment variable take effect; while an override
    // is set it would win.
    pth_set_base_directory(nullptr);
    setenv("TOLVANE_BASE", "/var/spool/tv", 1);
    ASSERT_EQ(pth_make_path(out, "base:", "TOLVANEE.ACL"), 1);
    EXPECT_STREQ(out, "/var/spool/tv/TOLVANEE.ACL");

    unsetenv("TOLVANE_BASE");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(pth_make_path(out, "base:", "x"), 1);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/x");
}

TEST_F(Paths, ExeDirectoryIsTheProgramsOwnUnlessOverridden)
{
    char out[TV_PATH_MAX];
    ASSERT_EQ(pth_make_path(out, "exe:", "te_addr.dll"), 1);
    // The program's directory is compared only when the test run supplies it. It goes through
    // realpath first, because the built path has its symbolic links resolved.
    if (const char *bin = std::getenv("TV_BIN_DIR")) {
        char real_bin[PATH_MAX];
        ASSERT_NE(realpath(bin, real_bin), nullptr);
        EXPECT_EQ(std::string(out), std::string(real_bin) + "/te_addr.dll");
    }
    ASSERT_EQ(pth_set_exe_directory("/opt/tv/bin"), 1);
    ASSERT_EQ(pth_make_path(out, "exe:", "te_addr.dll"), 1);
    EXPECT_STREQ(out, "/opt/tv/bin/te_addr.dll");
}

TEST_F(Paths, Refusals)
{
    pth_set_base_directory("/srv/tv");
    const std::string long_name(TV_PATH_MAX - 8, 'n'); // "/srv/tv/" + this + NUL: one too many
    struct Case {
        const char *prefix;
        const char *name;
    } cases[] = {
        {"base:", "/etc/passwd"},
        {"base:", "../TOLVANE.INI"},
        {"base:", "logs/../../x"},
        {"base:", "a/.."},
        {"base:", "..\\x"},
        {"home:", "x"},
        {"", "x"},
        {nullptr, "x"},
        {"base:", nullptr},
        {"base:", long_name.c_str()},
    };
    // The buffer starts as "junk" so that the empty result proves a refusal clears it, and a
    // caller that ignores the 0 does not go on with an old path.
    for (const Case &c : cases) {
        char out[TV_PATH_MAX] = "junk";
        EXPECT_EQ(pth_make_path(out, c.prefix, c.name), 0)
            << (c.prefix ? c.prefix : "(null)") << (c.name ? c.name : "(null)");
        EXPECT_STREQ(out, "");
    }
    // names that only look like climbing are fine, and the longest that fits fits
    char out[TV_PATH_MAX];
    // Only a whole component of two dots counts as climbing, so "..hidden" and "x..y" pass while
    // "a/.." above is refused.
    EXPECT_EQ(pth_make_path(out, "base:", "..hidden/x..y"), 1);
    // Dropping one character gives 8 + (TV_PATH_MAX - 9) = TV_PATH_MAX - 1 characters, which with
    // the NUL fills the buffer exactly.
    EXPECT_EQ(pth_make_path(out, "base:", long_name.substr(1).c_str()), 1);
    EXPECT_EQ(std::string(out).size(), size_t(TV_PATH_MAX - 1));
}

TEST_F(Paths, RelativeBaseIsFixedAgainstCwdWhenSet)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative name is joined to the current directory when it is set, so a later chdir does
    // not move the base.
    ASSERT_EQ(pth_set_base_directory("inst"), 1);
    char out[TV_PATH_MAX];
    ASSERT_EQ(pth_make_path(out, "base:", "TOLVANE.INI"), 1);
    EXPECT_EQ(std::string(out), std::string(cwd) + "/inst/TOLVANE.INI");
    // TV_PATH_MAX characters leave no room for the terminator, so the setter refuses the directory
    // instead of cutting it.
    EXPECT_EQ(pth_set_base_directory(std::string(TV_PATH_MAX, 'd').c_str()), 0);
}

} // namespace
