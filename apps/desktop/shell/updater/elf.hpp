#pragma once

// Which machine a program is built for, as its ELF header says. A release
// built for another processor unpacks and verifies like any other, and then
// leaves an app that no longer starts, nor updates itself back: its
// executables must be for the machine this very program runs on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quillory::updater {

struct ElfMachine {
  unsigned char elf_class = 0;   // ELFCLASS32 or ELFCLASS64
  unsigned char byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine = 0;     // e_machine
  friend bool operator==(const ElfMachine&, const ElfMachine&) = default;
};

// The machine of the ELF executable (or position-independent executable)
// at `path`, read without following a link; an error when the file is no
// such thing.
Result<ElfMachine> read_elf_machine(const std::filesystem::path& path);

// The machine this process runs as, from its own executable's header.
Result<ElfMachine> own_elf_machine();

// "x86-64 (64-bit)", "AArch64 (64-bit)"; the byte order is added when
// `byte_order_matters` (two machines that differ only in it).
std::string describe_machine(const ElfMachine& machine, bool byte_order_matters = false);

// Refuses the executable at `path`, shown as `shown` ("bin/quillory"), unless
// it is an ELF executable this process's machine runs: the same e_machine,
// class and byte order, and made for Linux (the OS/ABI byte says System V or
// GNU/Linux; FreeBSD's programs, say, share the rest).
Status check_runs_here(const std::filesystem::path& path, std::string_view shown);

// The version an executable says it is, from its ELF section `section`
// (config::kVersionSection): the section's text up to its first NUL.
// Nothing when the file has no such section (builds from before it); an
// error when it is no ELF file or cannot be read.
Result<std::optional<std::string>> read_stated_version(const std::filesystem::path& path, std::string_view section);

}  // namespace quillory::updater
