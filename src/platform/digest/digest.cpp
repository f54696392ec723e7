#include "platform/digest/digest.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "platform/text.hpp"

namespace wrenfold::digest {

namespace {

const EVP_MD* evp_of(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::Sha1: return EVP_sha1();
        case Algorithm::Sha256: return EVP_sha256();
        case Algorithm::Sha512: return EVP_sha512();
        case Algorithm::Blake2b512: return EVP_blake2b512();
    }
    return nullptr;
}

[[noreturn]] void refused(std::string_view what) {
    throw DigestError(fmt::format("the {} could not be computed", what));
}

template <class Update>
void read_pieces(const std::filesystem::path& file, Update&& update) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        throw DigestError(fmt::format("cannot read {}: {}", text::quoted(file), text::os_error(code)),
                          kind_of_errno(code));
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            throw DigestError(fmt::format("cannot read {}: {}", text::quoted(file), text::os_error(code)),
                              kind_of_errno(code));
        }
        if (n == 0) break;
        update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
}

}  // namespace

std::string_view name(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::Sha1: return "SHA-1";
        case Algorithm::Sha256: return "SHA-256";
        case Algorithm::Sha512: return "SHA-512";
        case Algorithm::Blake2b512: return "BLAKE2b-512";
    }
    return "digest";
}

std::size_t length(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::Sha1: return 20;
        case Algorithm::Sha256: return 32;
        case Algorithm::Sha512:
        case Algorithm::Blake2b512: return 64;
    }
    return 0;
}

// ---- Hasher ------------------------------------------------------------------

struct Hasher::Context {
    EVP_MD_CTX* ctx = nullptr;
    ~Context() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm algorithm) : algorithm_(algorithm), context_(std::make_unique<Context>()) {
    context_->ctx = EVP_MD_CTX_new();
    if (!context_->ctx || EVP_DigestInit_ex(context_->ctx, evp_of(algorithm), nullptr) != 1)
        refused(name(algorithm));
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) refused(name(algorithm_));
}

std::string Hasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(context_->ctx, out, &n) != 1) refused(name(algorithm_));
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Hasher::finish_hex() {
    return text::hex(finish());
}

// ---- HMAC-SHA-256 --------------------------------------------------------------

struct HmacSha256::Context {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
    ~Context() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
};

HmacSha256::HmacSha256(std::string_view key) : context_(std::make_unique<Context>()) {
    context_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!context_->mac) refused("HMAC-SHA-256");
    context_->ctx = EVP_MAC_CTX_new(context_->mac);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
    static constexpr unsigned char kNoKey = 0;
    const auto* key_bytes = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    if (!context_->ctx || EVP_MAC_init(context_->ctx, key_bytes, key.size(), params) != 1)
        refused("HMAC-SHA-256");
}

HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

void HmacSha256::update(std::string_view bytes) {
    if (EVP_MAC_update(context_->ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        refused("HMAC-SHA-256");
}

std::string HmacSha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t n = 0;
    if (EVP_MAC_final(context_->ctx, out, &n, sizeof out) != 1) refused("HMAC-SHA-256");
    return std::string(reinterpret_cast<const char*>(out), n);
}

std::string HmacSha256::finish_hex() {
    return text::hex(finish());
}

// ---- one-shot forms ------------------------------------------------------------

std::string hash(Algorithm algorithm, std::string_view bytes) {
    Hasher h(algorithm);
    h.update(bytes);
    return h.finish();
}

std::string hash_hex(Algorithm algorithm, std::string_view bytes) {
    return text::hex(hash(algorithm, bytes));
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
    HmacSha256 h(key);
    h.update(bytes);
    return h.finish();
}

std::string hmac_sha256_hex(std::string_view key, std::string_view bytes) {
    return text::hex(hmac_sha256(key, bytes));
}

std::string hash_file(Algorithm algorithm, const std::filesystem::path& file) {
    Hasher h(algorithm);
    read_pieces(file, [&](std::string_view piece) { h.update(piece); });
    return h.finish();
}

std::string hash_file_hex(Algorithm algorithm, const std::filesystem::path& file) {
    return text::hex(hash_file(algorithm, file));
}

std::optional<std::string> normalize_hex(Algorithm algorithm, std::string_view text) {
    if (text.size() != 2 * length(algorithm)) return std::nullopt;
    std::string out(text);
    for (char& c : out) {
        if (text::hex_value(c) < 0) return std::nullopt;
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace wrenfold::digest
