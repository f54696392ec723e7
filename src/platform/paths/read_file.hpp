#pragma once

// Reading a whole file at once.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::paths {

// A file that could not be read; what() is the operating system's text for
// the failure ("No such file or directory"), the kind its errno's, and the
// file, when one was named, its subject.
class ReadError : public Error {
  public:
    ReadError(std::string message, int code, const std::filesystem::path& path = {});
    int code() const { return code_; }  // the errno

  private:
    int code_;
};

// Every byte of the file, read with one read(2) into a string of its size
// (more reads only when it grows meanwhile). Blocking: call from blocking
// work. Throws ReadError.
std::string read_file(const std::filesystem::path& path);

// The same, with nothing when the file cannot be opened or read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

// Up to `size` bytes from `fd` into `out`, 0 only at the end, retrying
// interrupted reads: a chunk for a reader that decodes as it goes
// (json::Stream's source). Throws ReadError.
std::size_t read_chunk(int fd, char* out, std::size_t size);

}  // namespace wrenfold::paths
