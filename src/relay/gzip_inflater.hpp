#pragma once
// GzipInflater: the gzip body of an answer inflated a bounded piece at a time. The engine asks
// targets for gzip and inflates it itself, on the consumer's side of a transfer, rather than
// letting libcurl do it: libcurl 7.88 inflates all of one received buffer inside one call, and
// when the consumer pauses the transfer it holds the rest in a buffer of its own that only ends
// at 64 MiB ("Out of memory") and is copied again at every resume. A few kilobytes of gzip
// inflate to hundreds of megabytes, so that buffer, not the answer cap, decided what happened.
// Here each step yields at most the bytes asked for, so the reader counts every byte against its
// limit as it is produced and stops at once. Pure (zlib only), no I/O.
#include <cstddef>
#include <memory>
#include <string>

namespace engine {

/// One step of inflation: the bytes produced (possibly none: more input is needed) or, once the
/// body cannot be inflated, why.
struct InflateStep {
  std::string Output;
  std::string Error;  ///< "Error while processing content unencoding: ..."; empty when fine
};

class GzipInflater {
 public:
  /// A gzip body (a zlib-wrapped one is taken too, as libcurl's own decoder does).
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  /// Takes the next compressed piece of the body. Only while hasWork() is false: the previous
  /// piece has been inflated completely.
  void feed(std::string piece);

  /// True while the input given still holds bytes to inflate or output may be waiting in the
  /// inflater: call inflate() before feeding more.
  [[nodiscard]] bool hasWork() const noexcept;

  /// Inflates up to `maxBytes` bytes from the input given. Bytes after the end of the gzip
  /// stream, or a body that is not gzip, fail the inflation, and every later step fails the same
  /// way. A body that simply stops early is not an error here (the transfer's end decides).
  InflateStep inflate(std::size_t maxBytes);

 private:
  struct Stream;
  std::unique_ptr<Stream> State;
  std::string Input;
  std::size_t Used = 0;        // bytes of Input inflated
  bool OutputWaiting = false;  // the last step filled its output: more may be waiting
  bool Ended = false;          // the gzip stream's end has been read
  std::string Failure;
};

}  // namespace engine
