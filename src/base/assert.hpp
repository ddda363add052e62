#pragma once
// ENGINE_ASSERT(cond, "why"): a state the code rules out. When `cond` is false the process writes
// one line to stderr (file, line, the condition and why it must hold) and aborts, in every build
// type: an impossible state crashes where it is found instead of limping on into a wrong answer.
// Not for anything the network, the page or the file system can cause; those are errors returned
// as values.

#include <cstdio>
#include <cstdlib>

namespace engine::detail {

/// Writes the failure line and aborts. Thread safety: any thread; stderr is unbuffered, so the
/// line goes out in one write.
[[noreturn]] inline void assertionFailed(const char* file, int line, const char* condition,
                                         const char* why) noexcept {
  std::fprintf(stderr, "%s:%d: ENGINE_ASSERT(%s) failed: %s\n", file, line, condition, why);
  std::abort();
}

}  // namespace engine::detail

#define ENGINE_ASSERT(cond, why)                                         \
  do {                                                                   \
    if (!(cond)) [[unlikely]] {                                          \
      ::engine::detail::assertionFailed(__FILE__, __LINE__, #cond, why); \
    }                                                                    \
  } while (false)
