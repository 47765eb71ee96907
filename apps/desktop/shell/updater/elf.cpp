#include "updater/elf.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/unique_fd.hpp"
#include "updater/archive.hpp"

namespace quillory::updater {

namespace {

constexpr std::size_t kHeaderBytes = sizeof(Elf64_Ehdr);

std::uint16_t read_half(const unsigned char* bytes, unsigned char byte_order) {
  return byte_order == ELFDATA2LSB ? static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8))
                                   : static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The machine of an executable's header, or nothing when it is not one.
std::optional<ElfMachine> machine_of(const unsigned char* header, std::size_t size) {
  if (size < EI_NIDENT || std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  const unsigned char elf_class = header[EI_CLASS];
  const unsigned char byte_order = header[EI_DATA];
  if ((elf_class != ELFCLASS32 && elf_class != ELFCLASS64) ||
      (byte_order != ELFDATA2LSB && byte_order != ELFDATA2MSB) || header[EI_VERSION] != EV_CURRENT) {
    return std::nullopt;
  }
  // A header cut short is no program either.
  if (size < (elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr))) return std::nullopt;
  // e_type and e_machine sit at the same offsets in both classes.
  const std::uint16_t type = read_half(header + offsetof(Elf64_Ehdr, e_type), byte_order);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  return ElfMachine{elf_class, byte_order, read_half(header + offsetof(Elf64_Ehdr, e_machine), byte_order)};
}

Result<ElfMachine> read_from(int fd, std::string_view shown) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(fmt::format("{}: {}", shown, os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", shown));
  std::array<unsigned char, kHeaderBytes> header{};
  std::size_t filled = 0;
  while (filled < header.size()) {
    const ssize_t n = ::pread(fd, header.data() + filled, header.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{}: {}", shown, os_error_text(errno)));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  auto machine = machine_of(header.data(), filled);
  if (!machine) return fail(fmt::format("{} is not an ELF executable", shown));
  return *machine;
}

std::string_view machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_386:
      return "x86";
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_ARM:
      return "ARM";
    case EM_RISCV:
      return "RISC-V";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "PowerPC64";
    case EM_S390:
      return "S/390";
    case EM_MIPS:
      return "MIPS";
    case EM_SPARCV9:
      return "SPARC V9";
    case 258:  // EM_LOONGARCH, newer than some elf.h
      return "LoongArch";
    default:
      return {};
  }
}

}  // namespace

Result<ElfMachine> read_elf_machine(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the install.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  return read_from(fd.get(), path.string());
}

Result<ElfMachine> own_elf_machine() {
  // The running image, even when its file has been replaced since.
  static const Result<ElfMachine> own = []() -> Result<ElfMachine> {
    platform::UniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(fmt::format("this program's own machine type cannot be read: {}", os_error_text(errno)));
    auto machine = read_from(fd.get(), "/proc/self/exe");
    if (!machine) return fail(fmt::format("this program's own machine type cannot be read: {}", machine.error()));
    return machine;
  }();
  return own;
}

std::string describe_machine(const ElfMachine& machine, bool byte_order_matters) {
  const std::string_view name = machine_name(machine.machine);
  std::string text = name.empty() ? fmt::format("machine type {}", machine.machine) : std::string(name);
  text += machine.elf_class == ELFCLASS64 ? " (64-bit" : " (32-bit";
  if (byte_order_matters) text += machine.byte_order == ELFDATA2LSB ? ", little-endian" : ", big-endian";
  return text + ")";
}

Status check_runs_here(const std::filesystem::path& path, std::string_view shown) {
  auto own = own_elf_machine();
  if (!own) return fail(own.error());
  auto found = read_elf_machine(path);
  if (!found) {
    return fail(
        fmt::format("the archive's {} is not an ELF executable this computer can run; nothing was changed", shown));
  }
  if (*found == *own) return {};
  const bool byte_order_matters = found->byte_order != own->byte_order;
  return fail(fmt::format("the archive's {} is built for {}, but this computer runs {}; nothing was changed", shown,
                          describe_machine(*found, byte_order_matters), describe_machine(*own, byte_order_matters)));
}

}  // namespace quillory::updater
