/*
 * Hands a string in memory to libcurl piece by piece, with one offset that reading advances and
 * seeking sets anew.
 */
#include "relay/upload_cursor.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <curl/curl.h>

namespace engine {

std::size_t UploadCursor::read(char* buffer, std::size_t size, std::size_t count,
                               void* cursor) noexcept {
  auto* at = static_cast<UploadCursor*>(cursor);
  const std::string& data = *at->Data;
  // The inner min keeps the unsigned subtraction from wrapping; with 10 bytes, Offset 8 and room
  // for 4, n is 2.
  const std::size_t n = std::min(size * count, data.size() - std::min(data.size(), at->Offset));
  std::memcpy(buffer, data.data() + at->Offset, n);
  at->Offset += n;
  return n;
}

int UploadCursor::seek(void* cursor, std::int64_t offset, int origin) noexcept {
  auto* at = static_cast<UploadCursor*>(cursor);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > at->Data->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  at->Offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace engine
