#pragma once

// A certificate authority made at run time for TLS fakes: its certificate in
// a PEM file that clients trust, and a server certificate it signed for
// "localhost" and 127.0.0.1.

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace wrenfold::testing::websocket {

class TestCa {
  public:
    // Throws std::runtime_error when OpenSSL fails.
    TestCa();

    // The CA certificate, for ClientBuilder::ca_file.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    // The server's certificate chain and private key, PEM.
    const std::string& server_certificate() const { return server_certificate_; }
    const std::string& server_key() const { return server_key_; }

  private:
    TempDir dir_{"test-ca"};
    std::filesystem::path ca_file_;
    std::string server_certificate_, server_key_;
};

}  // namespace wrenfold::testing::websocket
