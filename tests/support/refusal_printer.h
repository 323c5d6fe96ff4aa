// How a failed expectation shows a check's answer: its rule and its reply
// values, or that the call goes on.
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "feature/reply.h"

namespace companion::feature {

template <typename... Args>
void PrintTo(const Refusal<Args...>& refusal, std::ostream* out) {
    if (!refusal) {
        *out << "(goes on)";
        return;
    }
    *out << (refusal.rule() ? "refused: " + refusal.rule()->text() : std::string("answered at once")) << ", "
         << ::testing::PrintToString(refusal.values());
}

}  // namespace companion::feature
