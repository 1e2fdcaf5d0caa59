// Names of table-driven test cases: a case's description with every character that a test name may not hold
// turned into '_'. For INSTANTIATE_TEST_SUITE_P over structs with a `name` member.
#ifndef TOVAK_TESTS_HOST_RUNTIME_CASE_NAME_H
#define TOVAK_TESTS_HOST_RUNTIME_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        std::string name;
        for (const char *p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    }
};

#endif
