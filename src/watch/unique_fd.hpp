#pragma once
// UniqueFd: a file descriptor closed on every way out of the scope that owns it.
#include <unistd.h>

namespace engine {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : Fd(fd) {}
  ~UniqueFd() {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : Fd(other.Fd) { other.Fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (Fd >= 0) {
        ::close(Fd);
      }
      Fd = other.Fd;
      other.Fd = -1;
    }
    return *this;
  }

  int get() const { return Fd; }
  bool isOpen() const { return Fd >= 0; }

 private:
  int Fd;
};

}  // namespace engine
