/*
 * Fixes three texts at compile time from the compiler's predefined macros: toolchain, operating
 * system and processor. Each chain takes the first branch that matches, so the order of tests
 * matters wherever one target defines several of the macros. A target that matches no branch gets
 * "unknown" instead of a failed build. The accessors return views of constant text, which stay
 * valid for the whole run.
 */
#include "engine/build_info.hpp"

namespace engine {
namespace {

// Two steps are needed because # turns its operand into text without expanding it. The outer macro
// first expands __GNUC__ to, say, 12, and the inner one makes "12" of that; a single step would
// give "__GNUC__".
#define ENGINE_STRINGIFY_IMPL(x) #x
#define ENGINE_STRINGIFY(x) ENGINE_STRINGIFY_IMPL(x)

// clang also defines __GNUC__ (as 4.2.1), so it has to be recognised first.
#if defined(__clang__)
constexpr std::string_view toolchainText =
    "clang " ENGINE_STRINGIFY(__clang_major__) "." ENGINE_STRINGIFY(
        __clang_minor__) "." ENGINE_STRINGIFY(__clang_patchlevel__);
#elif defined(__GNUC__)
constexpr std::string_view toolchainText = "gcc " ENGINE_STRINGIFY(__GNUC__) "." ENGINE_STRINGIFY(
    __GNUC_MINOR__) "." ENGINE_STRINGIFY(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_FULL_VER)
constexpr std::string_view toolchainText = "msvc " ENGINE_STRINGIFY(_MSC_FULL_VER);
#else
constexpr std::string_view toolchainText = "unknown";
#endif

#if defined(__ANDROID__)
// Android compilers define __linux__ as well, so this test has to come before the Linux one.
constexpr std::string_view osText = "android";
#elif defined(__linux__)
constexpr std::string_view osText = "linux";
#elif defined(__APPLE__)
constexpr std::string_view osText = "darwin";
#elif defined(_WIN32)
constexpr std::string_view osText = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view osText = "freebsd";
#elif defined(__NetBSD__)
constexpr std::string_view osText = "netbsd";
#elif defined(__OpenBSD__)
constexpr std::string_view osText = "openbsd";
#elif defined(__DragonFly__)
constexpr std::string_view osText = "dragonfly";
#elif defined(__sun)
constexpr std::string_view osText = "solaris";
#elif defined(_AIX)
constexpr std::string_view osText = "aix";
#elif defined(__EMSCRIPTEN__) || defined(__wasi__)
constexpr std::string_view osText = "wasip1";
#else
constexpr std::string_view osText = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)
constexpr std::string_view archText = "amd64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view archText = "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view archText = "arm64";
#elif defined(__arm__) || defined(_M_ARM)
constexpr std::string_view archText = "arm";
#elif defined(__riscv) && defined(__riscv_xlen) && __riscv_xlen == 64
// The width test keeps a 32-bit RISC-V target from being named riscv64; it ends as "unknown".
constexpr std::string_view archText = "riscv64";
#elif defined(__loongarch64)
constexpr std::string_view archText = "loong64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// __powerpc64__ is defined for both byte orders, so the little-endian case must be tested before
// the plain one.
constexpr std::string_view archText = "ppc64le";
#elif defined(__powerpc64__)
constexpr std::string_view archText = "ppc64";
#elif defined(__s390x__)
constexpr std::string_view archText = "s390x";
#elif defined(__mips64) && defined(__MIPSEL__)
// 64-bit MIPS compilers define __mips__ too, so both 64-bit tests stand before the 32-bit ones.
constexpr std::string_view archText = "mips64le";
#elif defined(__mips64)
constexpr std::string_view archText = "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
constexpr std::string_view archText = "mipsle";
#elif defined(__mips__)
constexpr std::string_view archText = "mips";
#elif defined(__wasm32__)
constexpr std::string_view archText = "wasm";
#else
constexpr std::string_view archText = "unknown";
#endif

#undef ENGINE_STRINGIFY
#undef ENGINE_STRINGIFY_IMPL

}  // namespace

std::string_view toolchainVersion() {
  return toolchainText;
}

std::string_view targetOS() {
  return osText;
}

std::string_view targetArch() {
  return archText;
}

}  // namespace engine
