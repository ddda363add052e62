#pragma once
// Whether the process at the other end of a hub connection is an engine: this very process, or
// another instance of the engine program (the same executable file, or one of the same name: an
// installed package beside a build). An engine dials what its pages name (tunnels, event
// streams, relays), so a connection made by an engine acts for whoever drives that engine, not
// for the engine's user. Pure: the facts come from socket_process.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

/// A file's identity on the machine: its device and inode numbers.
struct FileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

/// What a process runs, as far as /proc tells.
struct ProcessImage {
  int Pid = 0;
  std::optional<FileIdentity> Executable;  ///< the running program's file; absent when unknown
  std::string ExecutableName;              ///< its file name without folders; empty when unknown
};

/// The file name of an executable from the target of /proc/<pid>/exe: the last component, with
/// the kernel's " (deleted)" mark of a replaced file taken off ("/usr/bin/x (deleted)" -> "x").
std::string executableName(std::string_view exeLink);

/// True when `candidate` is `self` (same pid), runs the same file, or runs a file of the same
/// name. Fails closed: a candidate whose program is unknown (neither file nor name) counts as an
/// engine.
bool isEngineProcess(const ProcessImage& candidate, const ProcessImage& self);

}  // namespace engine
