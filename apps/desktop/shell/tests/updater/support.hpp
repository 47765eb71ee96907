#pragma once

// What the update client's tests share: gzip tar archives built in memory
// (hostile ones included), key pairs and signatures made by the real
// minisign tool, and a snapshot of a directory tree to prove it unchanged.

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace quillory::testing {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::permissions(path, perms);
}

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A gzip-compressed tar written entry by entry, paths exactly as given.
class TarGz {
 public:
  TarGz& dir(std::string path, unsigned mode = 0755) { return add({std::move(path), AE_IFDIR, mode, "", ""}); }
  TarGz& file(std::string path, std::string content, unsigned mode = 0644) {
    return add({std::move(path), AE_IFREG, mode, std::move(content), ""});
  }
  TarGz& symlink(std::string path, std::string target) {
    return add({std::move(path), AE_IFLNK, 0777, "", std::move(target)});
  }
  TarGz& hardlink(std::string path, std::string target) {
    Entry entry{std::move(path), AE_IFREG, 0644, "", ""};
    entry.hardlink = std::move(target);
    return add(std::move(entry));
  }
  TarGz& special(std::string path, unsigned type) { return add({std::move(path), type, 0644, "", ""}); }

  std::vector<unsigned char> bytes() const {
    std::vector<unsigned char> out;
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
          auto* sink = static_cast<std::vector<unsigned char>*>(data);
          sink->insert(sink->end(), static_cast<const unsigned char*>(buffer),
                       static_cast<const unsigned char*>(buffer) + length);
          return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries_) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_filetype(entry, e.type);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_mtime(entry, kMtime, 0);
      if (e.type == AE_IFREG && e.hardlink.empty()) archive_entry_set_size(entry, e.content.size());
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.target.c_str());
      if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
      archive_write_header(writer, entry);
      if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
      archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
  }

  static constexpr time_t kMtime = 1700000000;

 private:
  struct Entry {
    std::string path;
    unsigned type;
    unsigned mode;
    std::string content;
    std::string target;
    std::string hardlink = {};
  };
  TarGz& add(Entry entry) {
    entries_.push_back(std::move(entry));
    return *this;
  }
  std::vector<Entry> entries_;
};

// A program's first bytes as the kernel reads them: a real ELF header of
// an executable (e_type ET_DYN, as a position-independent build has)
// for `machine`, `elf_class` and `byte_order`, then `text`.
inline std::string elf_program(std::uint16_t machine, unsigned char elf_class, unsigned char byte_order,
                               std::string_view text = {}) {
  const std::size_t size = elf_class == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  std::string header(size, '\0');
  auto half = [&](std::size_t offset, std::uint16_t value) {
    const bool little = byte_order == ELFDATA2LSB;
    header[offset + (little ? 0 : 1)] = static_cast<char>(value & 0xff);
    header[offset + (little ? 1 : 0)] = static_cast<char>(value >> 8);
  };
  std::memcpy(header.data(), ELFMAG, SELFMAG);
  header[EI_CLASS] = static_cast<char>(elf_class);
  header[EI_DATA] = static_cast<char>(byte_order);
  header[EI_VERSION] = EV_CURRENT;
  half(offsetof(Elf64_Ehdr, e_type), ET_DYN);
  half(offsetof(Elf64_Ehdr, e_machine), machine);
  header[offsetof(Elf64_Ehdr, e_version) + (byte_order == ELFDATA2LSB ? 0 : 3)] = EV_CURRENT;
  return header + std::string(text);
}

// The machine, class and byte order of the running test binary itself.
struct OwnMachine {
  std::uint16_t machine;
  unsigned char elf_class;
  unsigned char byte_order;
};
inline OwnMachine own_machine() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  unsigned char header[EI_NIDENT + 4] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  const bool little = header[EI_DATA] == ELFDATA2LSB;
  const std::uint16_t machine = little ? static_cast<std::uint16_t>(header[18] | (header[19] << 8))
                                       : static_cast<std::uint16_t>((header[18] << 8) | header[19]);
  return {machine, header[EI_CLASS], header[EI_DATA]};
}

// A program for this computer, whose bytes after the header say `text`.
inline std::string program(std::string_view text) {
  const auto own = own_machine();
  return elf_program(own.machine, own.elf_class, own.byte_order, text);
}

// `program` with its ELF header's OS/ABI byte set to `abi`.
inline std::string with_os_abi(std::string program, unsigned char abi) {
  program[EI_OSABI] = static_cast<char>(abi);
  return program;
}

// A 64-bit little-endian program for this computer that says it is
// `version` as the build makes it say so: one string in an ELF section
// named `section` (".quillory.version"). Only the section table is real.
inline std::string program_stating(std::string_view version, std::string_view section = ".quillory.version") {
  std::string out = program({});
  out.resize(sizeof(Elf64_Ehdr));
  const std::string names = std::string("\0.shstrtab\0", 11) + std::string(section) + std::string(1, '\0');
  const std::size_t names_at = out.size();
  out += names;
  const std::size_t version_at = out.size();
  out += std::string(version) + std::string(1, '\0');
  const std::size_t table_at = out.size();
  auto put = [](std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  auto section_header = [&](std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    std::string header(sizeof(Elf64_Shdr), '\0');
    put(header, offsetof(Elf64_Shdr, sh_name), name, 4);
    put(header, offsetof(Elf64_Shdr, sh_type), type, 4);
    put(header, offsetof(Elf64_Shdr, sh_offset), offset, 8);
    put(header, offsetof(Elf64_Shdr, sh_size), size, 8);
    return header;
  };
  out += section_header(0, SHT_NULL, 0, 0);
  out += section_header(1, SHT_STRTAB, names_at, names.size());
  out += section_header(11, SHT_PROGBITS, version_at, version.size() + 1);
  put(out, offsetof(Elf64_Ehdr, e_shoff), table_at, 8);
  put(out, offsetof(Elf64_Ehdr, e_ehsize), sizeof(Elf64_Ehdr), 2);
  put(out, offsetof(Elf64_Ehdr, e_shentsize), sizeof(Elf64_Shdr), 2);
  put(out, offsetof(Elf64_Ehdr, e_shnum), 3, 2);
  put(out, offsetof(Elf64_Ehdr, e_shstrndx), 1, 2);
  return out;
}

// A release's program as the build makes it: it says `version` and, after
// that, `text`, which tells one build from another.
inline std::string released_program(std::string_view text = "new build", std::string_view version = "9.9.9") {
  return program_stating(version) + std::string(text);
}

// What a release's marker lists after its version line.
inline constexpr std::string_view kReleaseContents = "bin\nbin/quillory\nbin/quillory-install-update\nlib\nshare\n";

// A valid release: top-level directory, executable, marker naming `version`
// and what releases ship.
// Its programs are for this computer, each an ELF header and then its text;
// bin/quillory says it is `version`.
inline TarGz release_archive(std::string_view executable_text = "new build", std::string_view version = "9.9.9",
                             std::string_view contents = kReleaseContents) {
  TarGz tar;
  tar.dir("quillory-9.9.9/")
      .dir("quillory-9.9.9/bin/")
      .file("quillory-9.9.9/bin/quillory", released_program(executable_text, version), 0755)
      .file("quillory-9.9.9/bin/quillory-install-update", program("new helper"), 0755)
      .file("quillory-9.9.9/.quillory-bundle",
            "com.quillory.app " + std::string(version) + "\n" + std::string(contents));
  return tar;
}

// Every entry below `root`, its kind, permission bits and content or target.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(fs::symlink_status(root))) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    std::string value = std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) value += " " + read_bytes(it->path());
    if (S_ISLNK(info.st_mode)) value += " -> " + fs::read_symlink(it->path()).string();
    entries[fs::relative(it->path(), root).string()] = value;
  }
  return entries;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A throwaway key pair made by the minisign tool itself.
struct MinisignKeys {
  fs::path public_file;
  fs::path secret_file;

  static MinisignKeys make(const fs::path& dir) {
    fs::create_directories(dir);
    MinisignKeys keys{dir / "key.pub", dir / "key.sec"};
    const std::string command =
        "minisign -G -W -p '" + keys.public_file.string() + "' -s '" + keys.secret_file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "minisign -G failed; scripts/setup installs minisign";
    return keys;
  }

  // What the build carries: base64 of the whole .pub file.
  std::string public_key() const { return to_base64(read_bytes(public_file)); }

  // What the manifest carries: base64 of the whole .minisig file, made by
  // `minisign -S` (prehashed) or with -l (legacy), with minisign's own
  // trusted comment or `trusted_comment`.
  std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = {}) const {
    const fs::path message = secret_file.parent_path() / "message";
    write_bytes(message, data);
    const fs::path signature = message.string() + ".minisig";
    fs::remove(signature);
    std::string command = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + secret_file.string() +
                          "' -m '" + message.string() + "' -x '" + signature.string() + "'";
    if (!trusted_comment.empty()) command += " -t '" + std::string(trusted_comment) + "'";
    command += " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return to_base64(read_bytes(signature));
  }
};

inline std::string as_string(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace quillory::testing
