#pragma once

// Small helpers the shell's unit tests share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_layer.hpp"

namespace quillory::testing {

// Records the one answer a command gives.
struct CapturedAnswer final : platform::Responder {
  void respond(Result<platform::Answer> a) override { answer = std::move(a); }
  std::optional<Result<platform::Answer>> answer;
};

// An empty directory of the running test's own, so tests never share files.
inline std::filesystem::path fresh_test_dir(std::string_view prefix) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace quillory::testing
