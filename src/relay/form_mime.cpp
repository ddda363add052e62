/*
 * Hands a multipart body to libcurl as read and seek callbacks over the caller's parts. attach()
 * ties each part to one cursor, passes the cursor's address to libcurl, and sets the form on the
 * handle only once every part is in place.
 */
#include "relay/form_mime.hpp"

#include <utility>

#include <curl/curl.h>

namespace engine {

FormMime::FormMime(FormParts parts) : Parts(std::move(parts)), Cursors(Parts->size()) {}

FormMime::~FormMime() {
  curl_mime_free(static_cast<curl_mime*>(Mime));
}

std::unique_ptr<FormMime> FormMime::attach(void* easy, FormParts parts) {
  auto* handle = static_cast<CURL*>(easy);
  std::unique_ptr<FormMime> form(new FormMime(std::move(parts)));
  auto* mime = curl_mime_init(handle);
  if (mime == nullptr) {
    return nullptr;
  }
  // Stored before any part is added, so that each early return below frees the half-built form
  // through the destructor.
  form->Mime = mime;
  for (std::size_t i = 0; i < form->Parts->size(); ++i) {
    const FormPart& part = (*form->Parts)[i];
    UploadCursor& cursor = form->Cursors[i];
    cursor.Data = &part.Data;
    curl_mimepart* added = curl_mime_addpart(mime);
    // The null argument is the free callback: Cursors owns the cursor, so libcurl has nothing to
    // release.
    if (added == nullptr || curl_mime_name(added, part.Name.c_str()) != CURLE_OK ||
        curl_mime_data_cb(added, static_cast<curl_off_t>(part.Data.size()), &UploadCursor::read,
                          &UploadCursor::seek, nullptr, &cursor) != CURLE_OK) {
      return nullptr;
    }
    if (!part.Filename.empty() && curl_mime_filename(added, part.Filename.c_str()) != CURLE_OK) {
      return nullptr;
    }
    if (!part.ContentType.empty() && curl_mime_type(added, part.ContentType.c_str()) != CURLE_OK) {
      return nullptr;
    }
  }
  if (curl_easy_setopt(handle, CURLOPT_MIMEPOST, mime) != CURLE_OK) {
    return nullptr;
  }
  return form;
}

}  // namespace engine
