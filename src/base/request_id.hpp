#pragma once
// Request identifiers taken by every relay when it starts: "req-<ms>-<n>", where <ms> is the wall
// clock in milliseconds since the Unix epoch modulo 100000 and <n> a process-wide counter that
// starts at 1. The counter alone makes identifiers unique within a process run.
#include <string>

namespace engine {

/// A new request identifier. Safe to call from any thread: one atomic fetch-and-add, no lock.
std::string nextRequestID();

}  // namespace engine
