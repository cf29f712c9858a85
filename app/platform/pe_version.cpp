/*
 * Finds the fixed file version in a PE image by following the DOS header to the PE header, then
 * the optional header's resource directory and the section table, then the three-level resource
 * tree down to the first version entry. Every little-endian read goes through a Reader that checks
 * bounds and, on a failed read, clears a flag that stays cleared, so each step reads first and
 * tests ok afterwards. The to_offset lambda turns relative virtual addresses into file offsets
 * through the section table, both for the resource root and for the version data. Any
 * inconsistency ends in nullopt.
 */
#include "app/platform/pe_version.h"

#include <algorithm>
#include <string>

namespace updater {

namespace {

// The signature word that opens a VS_FIXEDFILEINFO; a block that does not start with it is
// rejected.
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// The resource type ID of version resources, matched only at the top level of the tree.
constexpr uint32_t kResourceTypeVersion = 16;
// Type, name and language levels.
constexpr int kMaxResourceDepth = 3;

// Bounds-checked little-endian reads; every failure turns into "no version resource".
struct Reader {
  std::string_view data;
  bool ok = true;

  // Offsets are 64-bit, so adding small constants to values built from 32-bit fields cannot wrap;
  // a failed read returns 0.
  uint32_t U16(uint64_t at) {
    if (at + 2 > data.size()) return Fail();
    return static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8;
  }
  uint32_t U32(uint64_t at) { return U16(at) | U16(at + 2) << 16; }
  uint32_t Fail() {
    ok = false;
    return 0;
  }
};

struct Section {
  uint32_t virtual_address;
  uint32_t virtual_size;
  uint32_t raw_size;
  uint32_t raw_offset;
};

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> ReadPeFileVersion(std::string_view image) {
  Reader r{image};
  // 0x40 is the size of the DOS header, whose field at 0x3C holds the PE header's offset.
  if (image.size() < 0x40 || image.substr(0, 2) != "MZ") return std::nullopt;
  uint64_t pe = r.U32(0x3C);
  // The 24 bytes are the signature plus the 20-byte COFF header; the section count is at offset 6
  // and the optional header's size at offset 20.
  if (!r.ok || pe + 24 > image.size() || image.substr(pe, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  uint32_t section_count = r.U16(pe + 6);
  uint32_t optional_size = r.U16(pe + 20);
  uint64_t optional = pe + 24;
  uint32_t magic = r.U16(optional);
  uint64_t directories;
  uint64_t directory_count_at;
  // 0x10B is PE32 and 0x20B PE32+; the directory count and the directories sit at different
  // offsets in the two layouts.
  if (magic == 0x10B) {
    directory_count_at = optional + 92;
    directories = optional + 96;
  } else if (magic == 0x20B) {
    directory_count_at = optional + 108;
    directories = optional + 112;
  } else {
    return std::nullopt;
  }
  uint32_t directory_count = r.U32(directory_count_at);
  // Resources are directory index 2, so at least three directories must exist, and the third must
  // lie within the optional header as the COFF header sizes it.
  if (!r.ok || directory_count <= 2 || directories + 3 * 8 > optional + optional_size) {
    return std::nullopt;
  }
  uint32_t resource_rva = r.U32(directories + 2 * 8);
  uint32_t resource_size = r.U32(directories + 2 * 8 + 4);
  if (!r.ok || resource_rva == 0 || resource_size == 0) return std::nullopt;

  // Section headers follow the optional header, 40 bytes each.
  uint64_t sections = optional + optional_size;
  // Maps a relative virtual address to a file offset.
  auto to_offset = [&](uint32_t rva, uint32_t length) -> std::optional<uint64_t> {
    for (uint32_t i = 0; i < section_count; ++i) {
      uint64_t at = sections + uint64_t{i} * 40;
      Section s{r.U32(at + 12), r.U32(at + 8), r.U32(at + 16), r.U32(at + 20)};
      if (!r.ok) return std::nullopt;
      uint64_t extent = s.raw_size;
      // The range must fit within the section's raw bytes; e.g. rva 0x2010 in a section at 0x2000
      // with raw offset 0x600 maps to 0x610.
      if (rva >= s.virtual_address && uint64_t{rva} + length <= s.virtual_address + extent) {
        uint64_t offset = s.raw_offset + (rva - s.virtual_address);
        if (offset + length > image.size()) return std::nullopt;
        return offset;
      }
    }
    return std::nullopt;
  };

  auto root = to_offset(resource_rva, 16);
  if (!root) return std::nullopt;
  uint64_t resource_base = *root;
  // Clamped so that a resource size larger than the file cannot extend the walk past the image.
  uint64_t resource_end = std::min<uint64_t>(image.size(), resource_base + resource_size);

  // Walks type -> name -> language, taking the version type at the first level and the first
  // entry below it.
  uint64_t directory = resource_base;
  for (int depth = 0; depth < kMaxResourceDepth; ++depth) {
    if (directory + 16 > resource_end) return std::nullopt;
    // A directory header is 16 bytes, with the named and ID entry counts at 12 and 14; 8-byte
    // entries follow it.
    uint32_t entries = r.U16(directory + 12) + r.U16(directory + 14);
    std::optional<uint32_t> next;
    for (uint32_t i = 0; i < entries; ++i) {
      uint64_t entry = directory + 16 + uint64_t{i} * 8;
      if (entry + 8 > resource_end) return std::nullopt;
      uint32_t id = r.U32(entry);
      uint32_t target = r.U32(entry + 4);
      // Below the first level the first entry is taken, whatever its name or language.
      if (depth == 0 && id != kResourceTypeVersion) continue;
      next = target;
      break;
    }
    if (!next || !r.ok) return std::nullopt;
    // The high bit of an entry's target marks a subdirectory; the rest is an offset from the
    // resource root.
    bool is_directory = (*next & 0x80000000u) != 0;
    uint64_t at = resource_base + (*next & 0x7FFFFFFFu);
    if (depth < kMaxResourceDepth - 1) {
      if (!is_directory) return std::nullopt;
      directory = at;
      continue;
    }
    // At the language level the target must be a data entry whose first two fields are the data's
    // RVA and size.
    if (is_directory || at + 16 > resource_end) return std::nullopt;
    uint32_t data_rva = r.U32(at);
    uint32_t data_size = r.U32(at + 4);
    auto data = to_offset(data_rva, data_size);
    if (!data || !r.ok) return std::nullopt;

    // VS_VERSIONINFO: wLength, wValueLength, wType, "VS_VERSION_INFO" in UTF-16, padding to
    // 32 bits, then the VS_FIXEDFILEINFO value.
    std::string_view block = image.substr(*data, data_size);
    Reader v{block};
    uint32_t value_length = v.U16(2);
    uint64_t key_end = 6;
    while (key_end + 2 <= block.size() && v.U16(key_end) != 0) key_end += 2;
    // Rounds the end of the key's terminating zero up to 4 bytes: the 15-character key fills bytes
    // 6 to 36, so the value starts at (36+2+3)&~3 = 40.
    uint64_t value = (key_end + 2 + 3) & ~uint64_t{3};
    // 52 bytes is the size of VS_FIXEDFILEINFO.
    if (!v.ok || value_length < 52 || value + 52 > block.size()) return std::nullopt;
    if (v.U32(value) != kFixedFileInfoSignature) return std::nullopt;
    // The file version's most significant half is at offset 8 and its least significant half at
    // 12.
    uint32_t ms = v.U32(value + 8);
    uint32_t ls = v.U32(value + 12);
    if (!v.ok) return std::nullopt;
    return std::make_pair(ms, ls);
  }
  return std::nullopt;
}

}  // namespace updater
