#pragma once
// An open file of the operating system, owned: closed when the object goes away, whichever way
// the code that holds it ends. Moving hands the file over; it cannot be copied.

#include <utility>

namespace tk {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            (void)close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { (void)close(); }

    bool is_open() const { return fd_ >= 0; }
    // The system's descriptor, for the system calls; -1 when closed.
    int get() const { return fd_; }

    // Closes the file now; returns 0 or the system's error number (a write the disk refused
    // can be reported only here). Closing a closed file does nothing.
    int close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace tk
