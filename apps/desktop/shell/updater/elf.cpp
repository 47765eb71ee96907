/*
 * Decides from raw ELF headers whether a program matches the machine this process runs on, and
 * pulls the text of a named section out of such a file. Callers open a descriptor; read_from fills
 * a header buffer from it and machine_of judges that buffer, giving class, byte order and machine.
 * The run check compares this result with the one taken from /proc/self/exe, then looks at the
 * OS/ABI byte separately. The version reader uses the same class and byte order to choose field
 * offsets and decode numbers, so the header must be accepted before the section table is walked.
 */
#include "updater/elf.hpp"

#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/unique_fd.hpp"
#include "updater/archive.hpp"

namespace quillory::updater {

namespace {

// The 64-bit header is the larger of the two (64 bytes against 52), so one buffer of this size
// serves both classes.
constexpr std::size_t kHeaderBytes = sizeof(Elf64_Ehdr);

// Builds the value from single bytes, so the host's own byte order plays no part. The bytes 3E 00
// read as little-endian give 0x003E, which is 62, EM_X86_64; a big-endian file stores the same
// value as 00 3E.
std::uint16_t read_half(const unsigned char* bytes, unsigned char byte_order) {
  return byte_order == ELFDATA2LSB ? static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8))
                                   : static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The operating systems an ELF header's OS/ABI byte names, as far as a
// refusal needs to say which.
std::string_view os_abi_name(unsigned char abi) {
  // Linux's own values are absent because check_runs_here accepts them before it asks for a name.
  // An empty answer makes it print the number instead.
  switch (abi) {
    case ELFOSABI_NETBSD:
      return "NetBSD";
    case ELFOSABI_SOLARIS:
      return "Solaris";
    case ELFOSABI_FREEBSD:
      return "FreeBSD";
    case ELFOSABI_OPENBSD:
      return "OpenBSD";
    default:
      return {};
  }
}

// The machine of an executable's header, or nothing when it is not one.
std::optional<ElfMachine> machine_of(const unsigned char* header, std::size_t size) {
  // The length test comes first so that the identification bytes indexed below were really read
  // from the file.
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
  // Position-independent executables carry ET_DYN rather than ET_EXEC, so both pass; object files
  // and core dumps do not.
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  return ElfMachine{elf_class, byte_order, read_half(header + offsetof(Elf64_Ehdr, e_machine), byte_order)};
}

// Reads exactly `size` bytes at `offset`; false when the file is shorter.
bool read_exactly(int fd, void* into, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<unsigned char*>(into);
  std::size_t filled = 0;
  // pread may deliver less than was asked for, so each round asks for the rest, further along. It
  // leaves the descriptor's file position alone, so callers can read offsets in any order.
  while (filled < size) {
    const ssize_t n = ::pread(fd, bytes + filled, size - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end up here; callers cannot tell them apart.
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// An unsigned number of `width` bytes in the file's byte order.
std::uint64_t read_number(const unsigned char* bytes, std::size_t width, unsigned char byte_order) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Takes the most significant byte first, whichever end it lies at. For the little-endian bytes
    // 10 20 00 00, `at` runs 3, 2, 1, 0 and the value grows 0, 0, 0x20, 0x2010.
    const std::size_t at = byte_order == ELFDATA2LSB ? width - 1 - i : i;
    value = (value << 8) | bytes[at];
  }
  return value;
}

// The descriptor stays the caller's to close; `shown` appears only in error messages.
Result<ElfMachine> read_from(int fd, std::string_view shown) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(fmt::format("{}: {}", shown, os_error_text(errno)));
  // Checked on the open descriptor, not on the path, so the file judged is the one read below.
  if (!S_ISREG(info.st_mode)) return fail(fmt::format("{} is not a regular file", shown));
  std::array<unsigned char, kHeaderBytes> header{};
  std::size_t filled = 0;
  while (filled < header.size()) {
    const ssize_t n = ::pread(fd, header.data() + filled, header.size() - filled, static_cast<off_t>(filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("{}: {}", shown, os_error_text(errno)));
    // A short file is not yet an error, which is why read_exactly is not used: a 32-bit header
    // needs only 52 of the 64 bytes. machine_of decides from the count actually filled.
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
    // No O_NOFOLLOW here: /proc/self/exe is itself a link, and the open would fail with it. The
    // result is kept for the life of the process, a failure included.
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
  // A machine without a name is shown by number, as in "machine type 9999 (32-bit)". With a name
  // and the byte order wanted, the text becomes "x86-64 (64-bit, little-endian)".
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
  // All three fields must agree, so a 32-bit x86 program is refused on x86-64 even where the
  // kernel could start it.
  if (*found == *own) {
    // The OS/ABI byte: System V (what most Linux programs say) or GNU/Linux.
    unsigned char abi = ELFOSABI_SYSV;
    // ElfMachine does not carry the OS/ABI byte, so that one byte is fetched from the file
    // separately.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd || !read_exactly(fd.get(), &abi, 1, EI_OSABI)) {
      return fail(
          fmt::format("the archive's {} is not an ELF executable this computer can run; nothing was changed", shown));
    }
    if (abi == ELFOSABI_SYSV || abi == ELFOSABI_GNU) return {};
    const std::string_view system = os_abi_name(abi);
    return fail(fmt::format(
        "the archive's {} is built for {}, not for Linux; nothing was changed", shown,
        system.empty() ? fmt::format("another operating system (ELF OS/ABI {})", abi) : std::string(system)));
  }
  // PowerPC64 exists in both byte orders, for instance; without this, the message would give the
  // same description for both sides.
  const bool byte_order_matters = found->byte_order != own->byte_order;
  return fail(fmt::format("the archive's {} is built for {}, but this computer runs {}; nothing was changed", shown,
                          describe_machine(*found, byte_order_matters), describe_machine(*own, byte_order_matters)));
}

Result<std::optional<std::string>> read_stated_version(const std::filesystem::path& path, std::string_view section) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  auto machine = read_from(fd.get(), path.string());
  if (!machine) return fail(std::move(machine.error()));
  const bool wide = machine->elf_class == ELFCLASS64;
  const unsigned char order = machine->byte_order;
  // read_from hands back only the machine, so the header is read again for the fields that locate
  // the section table.
  std::array<unsigned char, kHeaderBytes> header{};
  if (!read_exactly(fd.get(), header.data(), wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr), 0)) {
    return fail(fmt::format("{} is not an ELF executable", path.string()));
  }
  // Picks a header field by class: e_shoff, for example, is 8 bytes at offset 40 in a 64-bit file
  // and 4 bytes at offset 32 in a 32-bit one.
  auto field = [&](std::size_t offset64, std::size_t offset32, std::size_t width64, std::size_t width32) {
    return wide ? read_number(header.data() + offset64, width64, order)
                : read_number(header.data() + offset32, width32, order);
  };
  const std::uint64_t table = field(offsetof(Elf64_Ehdr, e_shoff), offsetof(Elf32_Ehdr, e_shoff), 8, 4);
  const std::uint64_t entry_size = field(offsetof(Elf64_Ehdr, e_shentsize), offsetof(Elf32_Ehdr, e_shentsize), 2, 2);
  const std::uint64_t count = field(offsetof(Elf64_Ehdr, e_shnum), offsetof(Elf32_Ehdr, e_shnum), 2, 2);
  const std::uint64_t names_index = field(offsetof(Elf64_Ehdr, e_shstrndx), offsetof(Elf32_Ehdr, e_shstrndx), 2, 2);
  const std::size_t wanted_size = wide ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
  // No section table (or one this reader does not follow): nothing stated.
  if (table == 0 || count == 0 || entry_size < wanted_size || names_index >= count) return std::nullopt;

  struct Section {
    std::uint64_t name, offset, size;
  };
  auto section_at = [&](std::uint64_t index) -> std::optional<Section> {
    std::array<unsigned char, sizeof(Elf64_Shdr)> entry{};
    // Entries are spaced by the file's own entry_size, which may exceed the structure known here;
    // only the known leading part is read.
    if (!read_exactly(fd.get(), entry.data(), wanted_size, table + index * entry_size)) return std::nullopt;
    auto number = [&](std::size_t offset64, std::size_t offset32, std::size_t width64, std::size_t width32) {
      return wide ? read_number(entry.data() + offset64, width64, order)
                  : read_number(entry.data() + offset32, width32, order);
    };
    return Section{number(offsetof(Elf64_Shdr, sh_name), offsetof(Elf32_Shdr, sh_name), 4, 4),
                   number(offsetof(Elf64_Shdr, sh_offset), offsetof(Elf32_Shdr, sh_offset), 8, 4),
                   number(offsetof(Elf64_Shdr, sh_size), offsetof(Elf32_Shdr, sh_size), 8, 4)};
  };
  auto broken = [&] { return fail(fmt::format("{} has a damaged ELF section table", path.string())); };
  const auto names = section_at(names_index);
  // Section names are short; a name table past this is no build of ours.
  constexpr std::uint64_t kLargestNames = 1 << 20;
  // The size comes from the file, so it is capped at 1 MiB before it decides an allocation.
  if (!names || names->size > kLargestNames) return broken();
  std::string name_table(static_cast<std::size_t>(names->size), '\0');
  if (!read_exactly(fd.get(), name_table.data(), name_table.size(), names->offset)) return broken();
  for (std::uint64_t index = 0; index < count; ++index) {
    const auto entry = section_at(index);
    if (!entry) return broken();
    // An entry whose name lies outside the table cannot match; it is skipped, and the search goes
    // on.
    if (entry->name >= name_table.size()) continue;
    // The string's own terminator ends a last name that lacks its NUL, so the view stays inside
    // the table.
    const std::string_view name(name_table.c_str() + entry->name);
    if (name != section) continue;
    // A version is a short line; anything longer is not one.
    constexpr std::uint64_t kLongestVersion = 256;
    // The size is again the file's claim: a section of 300 bytes is read as its first 256.
    std::string text(static_cast<std::size_t>(std::min(entry->size, kLongestVersion)), '\0');
    if (!read_exactly(fd.get(), text.data(), text.size(), entry->offset)) return broken();
    // Without a NUL, find gives npos and min keeps the full length. Six bytes holding "1.4.2" and
    // a NUL shrink to five; an empty section yields an empty text, which is not the same as
    // nothing stated.
    text.resize(std::min(text.size(), text.find('\0')));
    return text;
  }
  // The whole table was readable and no entry bears the name, which is an answer and not an error.
  return std::nullopt;
}

}  // namespace quillory::updater
