// Runs a table of cases on both paths: the reference loop alone and whatever dispatch picks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "kernels/dispatch"

namespace vexa::testutil {

// Parameter (case, referenceOnly); the reference-only switch is restored after every test.
template <typename Case>
class CaseOnBothPaths : public ::testing::TestWithParam<std::tuple<Case, bool>> {
protected:
    void SetUp() override { vexa::kernels::setReferenceOnly(std::get<1>(this->GetParam())); }
    void TearDown() override { vexa::kernels::setReferenceOnly(false); }
};

// "<case name>_reference" or "<case name>_dispatch".
template <typename Case>
std::string caseAndPathName(const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_reference" : "_dispatch");
}

}  // namespace vexa::testutil
