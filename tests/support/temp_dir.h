#pragma once
// Temporary folders and whole-file helpers for tests.

#include <filesystem>
#include <string>

namespace tk::testing {

// A unique path under the system temporary folder (nothing is created there).
std::filesystem::path unique_temp_path(const std::string& stem);

// A fresh empty folder under the system's temporary folder, removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tk::testing
