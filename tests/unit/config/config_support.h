// The fixture of the settings, writer and management tests: a scripted host
// with its base directory, the scripted network, default settings and an empty
// console history.
#ifndef TV_TESTS_CONFIG_SUPPORT_H
#define TV_TESTS_CONFIG_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // in_base - a path in the scripted host's base directory.
    std::string in_base(const std::string &name) const;
    // write_ini - TOLVANE.INI with this content.
    void write_ini(const std::string &content) const;
};

// text_of - a text setting as a string; "<unset>" when unset.
struct TextSetting;
std::string text_of(const TextSetting &setting);

#endif
