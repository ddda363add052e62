#pragma once
// UploadCursor: the read position in bytes that libcurl sends as a request body (a whole body or
// one part of a form), with the read and seek callbacks libcurl is given for it. libcurl seeks
// back to the start when it sends the body again (a retried request, an authentication round).
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

struct UploadCursor {
  const std::string* Data = nullptr;  ///< the bytes sent; they outlive the transfer's use
  std::size_t Offset = 0;             ///< bytes handed to libcurl so far

  /// libcurl's read callback: copies the next bytes, 0 at the end. `cursor` is an UploadCursor*.
  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* cursor) noexcept;
  /// libcurl's seek callback: only absolute positions within the data (SEEK_SET).
  static int seek(void* cursor, std::int64_t offset, int origin) noexcept;
};

}  // namespace engine
