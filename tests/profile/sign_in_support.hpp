#pragma once

// Shared set-up of the sign-in tests: the four fakes, a recording main
// window, captured logs and the listener.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "config/origins.hpp"
#include "profile/auth/oauth.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/recording_window.hpp"
#include "support/http/environment.hpp"
#include "support/http/socket.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::profile::testing_support {

class SignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        fakes.point_origins();
        static const bool started = [] {
            auth::oauth::start_server();
            return true;
        }();
        (void)started;
    }
    void TearDown() override { config::origins::reset(); }

    static std::uint16_t port() { return auth::oauth::PORT.copy(); }

    // Sends `request` to the listener as it is and reads the whole answer.
    static std::string raw(std::string_view request) {
        return testing::http::socket::exchange("127.0.0.1", port(), request);
    }
    static std::string get(std::string_view target) {
        return raw(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", target));
    }
    // The state of an authorize address.
    static std::string state_of(const std::string& url) {
        const auto at = url.find("&state=") + 7;
        return url.substr(at, url.find('&', at) - at);
    }

    testing::http::NetworkReset network;
    testing::accounts::MicrosoftFakes fakes;
    testing::ScopedRecordingWindow window;
    testing::LogCapture logs;
};

}  // namespace wrenfold::profile::testing_support
