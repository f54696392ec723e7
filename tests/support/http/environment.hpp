#pragma once

// Network settings and proxy variables for HTTP tests: every test starts
// direct, with default settings and a fresh shared client.

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "config/common_config.hpp"
#include "util/http/client.hpp"

namespace wrenfold::testing::http {

// Sets or clears environment variables and puts them back when it goes.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnv& set(const std::string& name, const std::string& value) {
        save(name);
        setenv(name.c_str(), value.c_str(), 1);
        return *this;
    }
    ScopedEnv& unset(const std::string& name) {
        save(name);
        unsetenv(name.c_str());
        return *this;
    }
    ScopedEnv& without_proxies() {
        for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unset(n);
        return *this;
    }

  private:
    void save(const std::string& name) {
        if (saved_.contains(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy variables while it lives.
class DirectEnv : public ScopedEnv {
  public:
    DirectEnv() { without_proxies(); }
};

// Default network settings, no proxy variables, a new shared client.
class NetworkReset {
  public:
    NetworkReset() {
        env_.without_proxies();
        reset();
    }
    ~NetworkReset() { reset(); }
    NetworkReset(const NetworkReset&) = delete;
    NetworkReset& operator=(const NetworkReset&) = delete;

    ScopedEnv& env() { return env_; }

    static void set_proxy(config::common_config::ProxySettings proxy) {
        config::common_config::COMMON_CONFIG->lock()->network_settings.proxy_settings = std::move(proxy);
        util::http::replace_http_client();
    }

  private:
    static void reset() {
        config::common_config::COMMON_CONFIG->lock()->network_settings = {};
        util::http::replace_http_client();
    }
    ScopedEnv env_;
};

// The shared client with a low-speed floor a test meets soon: 1000 bytes a
// second over one second instead of the default minute, so a body that sends
// a byte and then stalls fails within seconds. Build it after the proxy
// variables are settled; the settings' client is back when it goes.
class QuickLowSpeed {
  public:
    static constexpr net::LowSpeed kFloor{1000, std::chrono::seconds(1)};

    QuickLowSpeed() { util::http::HTTP_CLIENT.replace(net::ClientBuilder().low_speed(kFloor).build()); }
    ~QuickLowSpeed() { util::http::replace_http_client(); }
    QuickLowSpeed(const QuickLowSpeed&) = delete;
    QuickLowSpeed& operator=(const QuickLowSpeed&) = delete;
};

}  // namespace wrenfold::testing::http
