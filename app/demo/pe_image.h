// Builds a minimal Windows PE32 image whose only section holds a version resource with the given
// fixed file version. Used by the demo download server and by the tests.
#pragma once

#include <cstdint>
#include <string>

namespace updater::demo {

inline void PutU16(std::string* s, size_t at, uint32_t v) {
  if (s->size() < at + 2) s->resize(at + 2, '\0');
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

inline void PutU32(std::string* s, size_t at, uint32_t v) {
  PutU16(s, at, v & 0xFFFF);
  PutU16(s, at + 2, v >> 16);
}

// `ms` and `ls` are the most and least significant halves: version a.b.c.d is
// ms = a << 16 | b, ls = c << 16 | d. `padding` extra bytes are appended after the resource.
inline std::string BuildPeImage(uint32_t ms, uint32_t ls, size_t padding = 0) {
  constexpr uint32_t kSectionRva = 0x1000;
  constexpr uint32_t kSectionRaw = 0x200;

  // The resource section: type 16 (version) -> id 1 -> language 0x409 -> data.
  std::string rsrc;
  PutU16(&rsrc, 14, 1);
  PutU32(&rsrc, 16, 16);
  PutU32(&rsrc, 20, 0x80000000u | 0x18);
  PutU16(&rsrc, 0x18 + 14, 1);
  PutU32(&rsrc, 0x18 + 16, 1);
  PutU32(&rsrc, 0x18 + 20, 0x80000000u | 0x30);
  PutU16(&rsrc, 0x30 + 14, 1);
  PutU32(&rsrc, 0x30 + 16, 0x409);
  PutU32(&rsrc, 0x30 + 20, 0x48);
  const size_t info = 0x58;
  const uint32_t info_length = 40 + 52;
  PutU32(&rsrc, 0x48, kSectionRva + info);
  PutU32(&rsrc, 0x48 + 4, info_length);
  PutU16(&rsrc, info, info_length);
  PutU16(&rsrc, info + 2, 52);
  PutU16(&rsrc, info + 4, 0);
  const char key[] = "VS_VERSION_INFO";
  for (size_t i = 0; i < sizeof key; ++i) PutU16(&rsrc, info + 6 + 2 * i, key[i]);
  const size_t fixed = info + 40;
  PutU32(&rsrc, fixed, 0xFEEF04BD);
  PutU32(&rsrc, fixed + 4, 0x00010000);
  PutU32(&rsrc, fixed + 8, ms);
  PutU32(&rsrc, fixed + 12, ls);
  PutU32(&rsrc, fixed + 16, ms);
  PutU32(&rsrc, fixed + 20, ls);
  PutU32(&rsrc, fixed + 24, 0x3F);
  PutU32(&rsrc, fixed + 32, 0x40004);
  PutU32(&rsrc, fixed + 36, 1);
  PutU32(&rsrc, fixed + 48, 0);
  rsrc.resize(fixed + 52 + padding, '\0');
  const uint32_t raw_size = static_cast<uint32_t>((rsrc.size() + 0x1FF) & ~size_t{0x1FF});

  std::string image(kSectionRaw, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  PutU32(&image, 0x3C, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  PutU16(&image, coff, 0x14C);      // i386
  PutU16(&image, coff + 2, 1);      // one section
  PutU16(&image, coff + 16, 0xE0);  // size of the optional header
  PutU16(&image, coff + 18, 0x0102);
  const size_t optional = coff + 20;
  PutU16(&image, optional, 0x10B);  // PE32
  PutU32(&image, optional + 32, 0x1000);
  PutU32(&image, optional + 36, 0x200);
  PutU32(&image, optional + 56, kSectionRva + raw_size);
  PutU32(&image, optional + 60, kSectionRaw);
  PutU32(&image, optional + 92, 16);
  PutU32(&image, optional + 96 + 2 * 8, kSectionRva);
  PutU32(&image, optional + 96 + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
  const size_t section = optional + 0xE0;
  image.replace(section, 5, ".rsrc");
  PutU32(&image, section + 8, static_cast<uint32_t>(rsrc.size()));
  PutU32(&image, section + 12, kSectionRva);
  PutU32(&image, section + 16, raw_size);
  PutU32(&image, section + 20, kSectionRaw);
  PutU32(&image, section + 36, 0x40000040);
  image.resize(kSectionRaw, '\0');
  rsrc.resize(raw_size, '\0');
  return image + rsrc;
}

inline uint32_t VersionHalf(uint32_t high, uint32_t low) { return high << 16 | low; }

}  // namespace updater::demo
