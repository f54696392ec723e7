/*
 * Folds what can go wrong in a check, such as a malformed digest, a file that cannot be hashed or
 * a job that threw, into Failed, so a caller only has to look at the status.
 */
#include "game/downloader/verify.hpp"

#include "platform/digest/digest.hpp"
#include "platform/runtime/blocking.hpp"

namespace wrenfold::game::downloader::verify {

std::string_view verify_word(VerifyStatus status) {
    switch (status) {
        case VerifyStatus::Unverified: return "unverified";
        case VerifyStatus::Failed: return "FAILED";
        case VerifyStatus::Ok: return "Ok";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unverified";
}

VerifyStatus check_file_sha1(const std::filesystem::path& path, std::string_view sha1) {
    // Manifests write digests in lower case; an upper-case one is the same digest.
    const auto expected = digest::normalize_hex(digest::Algorithm::Sha1, sha1);
    // A digest that does not normalize fails before the file is read.
    if (!expected) return VerifyStatus::Failed;
    try {
        return digest::hash_file_hex(digest::Algorithm::Sha1, path) == *expected ? VerifyStatus::Ok
                                                                                   : VerifyStatus::Failed;
    } catch (const std::exception&) {
        return VerifyStatus::Failed;
    }
}

boost::asio::awaitable<VerifyStatus> verify_file(std::filesystem::path path, std::string sha1) {
    // The job carries its own path and digest, so it holds no reference to this coroutine's
    // parameters.
    const auto job = [path = std::move(path), sha1 = std::move(sha1)] { return check_file_sha1(path, sha1); };
    try {
        co_return co_await runtime::spawn_blocking(job);
    } catch (const std::exception&) {
        co_return VerifyStatus::Failed;
    }
}

}  // namespace wrenfold::game::downloader::verify
