#pragma once

// A minisign key pair made by the test, writing key and signature files in
// the public minisign text format, so the verifier is checked against
// signatures it did not make itself.

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/digest/digest.hpp"
#include "platform/base64/base64.hpp"

namespace wrenfold::updater_support::testing {

inline std::string base64(std::string_view bytes) {
    return wrenfold::base64::encode(bytes);
}

class TestKey {
  public:
    // A new Ed25519 key; `key_id` when given, else a random one.
    static TestKey generate(std::string key_id = {}) {
        TestKey k;
        EVP_PKEY* raw = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
            throw std::runtime_error("key generation failed");
        k.pkey_.reset(raw);
        if (key_id.empty()) {
            key_id.resize(8);
            RAND_bytes(reinterpret_cast<unsigned char*>(key_id.data()), 8);
        }
        k.key_id_ = key_id;
        return k;
    }

    const std::string& key_id() const { return key_id_; }

    std::string public_key_text() const {
        std::string pk(32, '\0');
        std::size_t len = pk.size();
        EVP_PKEY_get_raw_public_key(pkey_.get(), reinterpret_cast<unsigned char*>(pk.data()), &len);
        return "untrusted comment: minisign public key\n" + base64("Ed" + key_id_ + pk) + "\n";
    }

    // A signature file for `data`: over its BLAKE2b-512 hash ("ED") or over
    // the data itself ("Ed").
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted = "timestamp:1700000000\tfile:Wrenfold.AppImage") const {
        std::string message(data);
        if (prehashed) {
            message = digest::hash(digest::Algorithm::Blake2b512, data);
        }
        const std::string sig = raw_sign(message);
        const std::string global = raw_sign(sig + trusted);
        return "untrusted comment: signature from a test key\n" +
               base64((prehashed ? "ED" : "Ed") + key_id_ + sig) + "\ntrusted comment: " + trusted + "\n" +
               base64(global) + "\n";
    }

    // A release's signature: its trusted comment names `version`.
    std::string sign_release(std::string_view data, std::string_view version, bool prehashed = true) const {
        return sign(data, prehashed, "timestamp:1700000000\tfile:Wrenfold.AppImage\tversion:" + std::string(version));
    }

  private:
    std::string raw_sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            throw std::runtime_error("signing failed");
        return sig;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey_{nullptr, EVP_PKEY_free};
    std::string key_id_;
};

}  // namespace wrenfold::updater_support::testing
