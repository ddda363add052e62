#pragma once
// FormMime: libcurl's MIME form (curl_mime) for a multipart/form-data body, built from the parts
// the hop sends and owned by one transfer. libcurl writes the boundary, each part's
// Content-Disposition (name and filename escaped its way) and Content-Type, and the body's own
// Content-Type; it reads each part's bytes straight from the shared parts, so the data is
// neither copied per hop nor per part, and rewinds them when it sends the body again.
//
// Threads: built on any thread before the easy handle is added; read by libcurl on the pool's
// strand. Free it only after the easy handle has been given back (reset or cleaned up).
#include "relay/hop_request.hpp"
#include "relay/upload_cursor.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace engine {

class FormMime {
 public:
  /// The form of `parts` on the easy handle `easy` (a CURL*), set as its CURLOPT_MIMEPOST. Null
  /// when libcurl cannot build it (out of memory).
  static std::unique_ptr<FormMime> attach(void* easy, FormParts parts);
  ~FormMime();
  FormMime(const FormMime&) = delete;
  FormMime& operator=(const FormMime&) = delete;

 private:
  explicit FormMime(FormParts parts);

  FormParts Parts;
  std::vector<UploadCursor> Cursors;  ///< one per part, sized once (libcurl keeps their addresses)
  void* Mime = nullptr;               ///< curl_mime*
};

}  // namespace engine
