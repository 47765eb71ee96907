#pragma once

// Small helpers the shell's unit tests share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/window_layer.hpp"

namespace quillory::testing {

// Records the one answer a command gives.
struct CapturedAnswer final : platform::Responder {
  void respond(Result<platform::Answer> a) override { answer = std::move(a); }
  std::optional<Result<platform::Answer>> answer;
};

// An empty directory of the running test's own, so tests never share files.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  const auto dir =
      std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The whole contents of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The records of the log file in `directory`, each as "level target message".
inline std::vector<std::string> log_records(const std::filesystem::path& directory) {
  log::flush();
  std::ifstream file(directory / "quillory.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) {
    // "[time] [level] [target] message" -> "level target message"
    auto level_start = line.find("] [") + 3;
    auto level_end = line.find(']', level_start);
    auto target_end = line.find(']', level_end + 3);
    lines.push_back(line.substr(level_start, level_end - level_start) + " " +
                    line.substr(level_end + 3, target_end - level_end - 3) + " " + line.substr(target_end + 2));
  }
  return lines;
}

// Sets (or, with nullopt, removes) an environment variable for one scope and
// puts back what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quillory::testing
