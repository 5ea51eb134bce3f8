// Checks of a thrown error's type and message.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Runs `statement`, which must throw `type` with exactly `message` as what().
#define EXPECT_THROW_MSG(statement, type, message)                                      \
    do {                                                                                \
        const auto quenmar_caught_ = CaughtError<type>([&] { statement; }, #statement); \
        if (quenmar_caught_) {                                                          \
            EXPECT_EQ(std::string(quenmar_caught_->what()), message) << #statement;     \
        }                                                                               \
    } while (false)

// Runs `statement` and returns the `E` it throws; a failure of the test (naming `text`) and
// nothing when it throws nothing. Another error type passes through to the test.
template <class E, class F>
std::optional<E> CaughtError(F&& statement, const char* text = "the statement") {
    try {
        statement();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << text << " threw nothing";
    return std::nullopt;
}
