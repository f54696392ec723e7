#include "updater_support/minisign.hpp"

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/text.hpp"

namespace wrenfold::updater_support::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strict base64: the standard alphabet, padded, no white space.
std::optional<std::string> decode_base64(std::string_view in) {
    const auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    if (in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        std::uint32_t acc = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            int v = 0;
            if (last && j >= 4 - pad) {
                if (in[i + j] != '=') return std::nullopt;
            } else if ((v = value(in[i + j])) < 0) {
                return std::nullopt;
            }
            acc = acc << 6 | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>(acc >> 16));
        if (!last || pad < 2) out.push_back(static_cast<char>(acc >> 8 & 0xFF));
        if (!last || pad < 1) out.push_back(static_cast<char>(acc & 0xFF));
    }
    return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
    for (std::size_t i = 0; i < N; ++i) to[i] = static_cast<std::uint8_t>(from[i]);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_holds(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) throw Error("the signature check could not start");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        throw Error("the signature check could not start");
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void check(const PublicKey& key, const Signature& sig, std::string_view signed_message) {
    if (sig.key_id != key.key_id)
        throw Error(fmt::format("the signature was made with key {}, not with the trusted key {}",
                                key_id_text(sig.key_id), key_id_text(key.key_id)));
    if (!ed25519_holds(key, sig.signature, signed_message))
        throw Error("the signature does not match the file");
    std::string global(sig.signature.begin(), sig.signature.end());
    global += sig.trusted_comment;
    if (!ed25519_holds(key, sig.global_signature, global))
        throw Error("the signature's trusted comment does not match its global signature");
}

// Reads the file piece by piece.
template <class F>
void read_file(const std::filesystem::path& file, F&& each) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("cannot read {}: {}", text::quoted(file), text::last_os_error()));
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            throw Error(fmt::format("cannot read {}: {}", text::quoted(file), text::os_error(code)));
        }
        if (n == 0) break;
        each(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
}

}  // namespace

PublicKey PublicKey::parse(std::string_view text) {
    const auto lines = lines_of(text);
    std::size_t at = 0;
    if (!lines.empty() && lines[0].starts_with(kUntrusted)) at = 1;
    if (lines.size() != at + 1) throw Error("the public key is not a minisign public key");
    const auto raw = decode_base64(lines[at]);
    if (!raw || raw->size() != 42) throw Error("the public key is not a minisign public key");
    if (raw->substr(0, 2) != "Ed")
        throw Error(fmt::format("the public key's algorithm {} is not supported",
                                text::quoted(std::string_view(*raw).substr(0, 2))));
    PublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Signature Signature::parse(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw Error("the signature is not a minisign signature");
    const auto raw = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    if (!raw || raw->size() != 74 || !global || global->size() != 64)
        throw Error("the signature is not a minisign signature");
    Signature sig;
    const std::string_view alg = std::string_view(*raw).substr(0, 2);
    if (alg == "Ed")
        sig.algorithm = Algorithm::Pure;
    else if (alg == "ED")
        sig.algorithm = Algorithm::Prehashed;
    else
        throw Error(fmt::format("the signature's algorithm {} is not supported", text::quoted(alg)));
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(sig.global_signature, *global);
    return sig;
}

std::string key_id_text(const KeyId& id) {
    // Stored little-endian; shown as one 64-bit number.
    std::string out;
    for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
    return out;
}

void verify(const PublicKey& key, const Signature& signature, std::string_view message) {
    if (signature.algorithm == Algorithm::Pure) {
        check(key, signature, message);
        return;
    }
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
        throw Error("the file could not be hashed");
    check(key, signature, std::string_view(reinterpret_cast<const char*>(digest), length));
}

void verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    if (signature.algorithm == Algorithm::Pure) {
        // Ed25519 without a prehash needs the whole message at once.
        std::string contents;
        read_file(file, [&](std::string_view piece) { contents += piece; });
        check(key, signature, contents);
        return;
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
        throw Error("the file could not be hashed");
    read_file(file, [&](std::string_view piece) {
        if (EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
            throw Error("the file could not be hashed");
    });
    unsigned char digest[64];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw Error("the file could not be hashed");
    check(key, signature, std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace wrenfold::updater_support::minisign
