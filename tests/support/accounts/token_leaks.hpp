#pragma once

// The check of the sign-in tests that no token a fake handed out reached a
// log line, an event payload or a command answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::testing::accounts {

inline void expect_no_token_leaked(const std::vector<std::string>& tokens, const LogCapture& logs,
                                   const RecordingWindow& window, const std::vector<std::string>& answers) {
    ASSERT_FALSE(tokens.empty());
    for (const auto& token : tokens) {
        SCOPED_TRACE(token);
        for (const auto& r : logs.records()) EXPECT_EQ(r.message.find(token), std::string::npos) << r.message;
        for (const auto& [e, payload] : window.events()) EXPECT_EQ(payload.find(token), std::string::npos) << e;
        for (const auto& a : answers) EXPECT_EQ(a.find(token), std::string::npos) << a;
    }
}

}  // namespace wrenfold::testing::accounts
