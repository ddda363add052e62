/*
 * Inflates a compressed body in steps of bounded size. feed() stores one piece, and inflate() is
 * then called until hasWork() is false; zlib's state carries over from piece to piece. The first
 * failure is kept in Failure and ends all further work.
 */
#include "relay/gzip_inflater.hpp"

#include <algorithm>
#include <climits>
#include <utility>

#include <zlib.h>

namespace engine {

namespace {

std::string unencodingError(const char* reason) {
  return std::string("Error while processing content unencoding: ") + reason;
}

}  // namespace

struct GzipInflater::Stream {
  z_stream Z{};
  bool Ready = false;
};

GzipInflater::GzipInflater() : State(std::make_unique<Stream>()) {
  // 32 added to the window bits: the gzip header or a zlib one, whichever the body begins with.
  State->Ready = inflateInit2(&State->Z, MAX_WBITS + 32) == Z_OK;
  if (!State->Ready) {
    Failure = unencodingError("out of memory");
  }
}

GzipInflater::~GzipInflater() {
  if (State->Ready) {
    inflateEnd(&State->Z);
  }
}

void GzipInflater::feed(std::string piece) {
  Input = std::move(piece);
  Used = 0;
}

bool GzipInflater::hasWork() const noexcept {
  // Used-up input is not enough to stop: zlib may have read every byte and still hold output that
  // did not fit into the last step.
  return Failure.empty() && (Used < Input.size() || (OutputWaiting && !Ended));
}

InflateStep GzipInflater::inflate(std::size_t maxBytes) {
  InflateStep step;
  if (!Failure.empty()) {
    step.Error = Failure;
    return step;
  }
  if (Ended) {
    if (Used < Input.size()) {
      Failure = unencodingError("data after the end of the gzip stream");
      step.Error = Failure;
    }
    return step;
  }
  z_stream& z = State->Z;
  // zlib counts in 32-bit uInt, so larger sizes are cut here; input beyond the cut stays for the
  // next step.
  const std::size_t inBytes = std::min<std::size_t>(Input.size() - Used, UINT_MAX);
  const std::size_t outBytes = std::min<std::size_t>(maxBytes, UINT_MAX);
  step.Output.resize(outBytes);
  // zlib's interface is not const-correct; it only reads through next_in.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Input.data() + Used));
  z.avail_in = static_cast<uInt>(inBytes);
  z.next_out = reinterpret_cast<Bytef*>(step.Output.data());
  z.avail_out = static_cast<uInt>(outBytes);
  const int status = ::inflate(&z, Z_SYNC_FLUSH);
  // avail_in is what zlib left unread: of 100 bytes given with 30 left, Used moves on by 70.
  Used += inBytes - z.avail_in;
  step.Output.resize(outBytes - z.avail_out);
  OutputWaiting = z.avail_out == 0;
  if (status == Z_STREAM_END) {
    Ended = true;
    // Output produced before the end stays in the step, so one step can carry both bytes and an
    // error.
    if (Used < Input.size()) {
      Failure = unencodingError("data after the end of the gzip stream");
      step.Error = Failure;
    }
  } else if (status != Z_OK && status != Z_BUF_ERROR) {
    // Z_BUF_ERROR only means that no progress was possible, as when the previous step filled its
    // output exactly and nothing was left. More input can follow, so it is no failure.
    Failure = unencodingError(z.msg != nullptr ? z.msg
                                               : "Unknown failure within decompression software.");
    step.Error = Failure;
  }
  if (Used == Input.size()) {
    // Swapping with an empty string gives the piece's memory back, where clear() would usually
    // keep the capacity.
    std::string().swap(Input);
    Used = 0;
  }
  return step;
}

}  // namespace engine
