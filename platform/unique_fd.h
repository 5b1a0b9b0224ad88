#pragma once

namespace qv {

// Sole owner of one file descriptor (on Windows: one Winsock socket, whose
// handle fits an int there): closes it on destruction or Reset. Movable, not
// copyable.
//
// Threading: not shared; the owner decides who may touch it.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const noexcept { return m_fd; }
  bool Valid() const noexcept { return m_fd >= 0; }
  // Gives the descriptor up without closing it.
  int Release() noexcept {
    int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1) noexcept;

 private:
  int m_fd = -1;
};

}  // namespace qv
