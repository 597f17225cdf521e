/*
 * Walks the chunks of a PNG, inflates the joined image data with zlib and undoes the row filters,
 * leaving one packed 32-bit value per pixel. The two measures at the end work on those values
 * alone, so decode has to return an empty string before they mean anything. read_size is
 * independent of decode and inflates nothing.
 */
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

// A small PNG reader for the tests: the size from the header, and the
// pixels of the 8-bit, non-interlaced RGB or RGBA images that gnuplot's
// pngcairo and Chromium write, so that a test can tell a blank picture
// from a drawn one.
namespace png_image {

inline const std::string signature("\x89PNG\r\n\x1a\n", 8);

inline uint32_t big_endian(const std::string& bytes, size_t at) {
  // The cast to unsigned char comes first because plain char may be signed, and a byte such as
  // 0xB0 would then spread ones over the higher bits. Bytes 00 00 04 B0 give 4 * 256 + 176 = 1200.
  // The caller makes sure that four bytes are there.
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// The signature and the IHDR chunk that must follow it; false for anything else.
inline bool read_size(const std::filesystem::path& file, int& width, int& height) {
  const std::string bytes = test_support::read_file(file);
  // After the 8-byte signature come a 4-byte length and the 4-byte type at 12, then the width at
  // 16 and the height at 20, hence the 24 bytes.
  if (bytes.size() < 24 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return false;
  width = static_cast<int>(big_endian(bytes, 16));
  height = static_cast<int>(big_endian(bytes, 20));
  return true;
}

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBBAA, row by row
};

inline int paeth(int a, int b, int c) {
  // Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 50, b = 60, c
  // = 50 the target is 60, so b is returned.
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Decodes the image; returns a description of what it cannot read, or "".
inline std::string decode(const std::filesystem::path& file, Image& image) {
  const std::string bytes = test_support::read_file(file);
  if (bytes.size() < 33 || bytes.compare(0, 8, signature) != 0) return "not a PNG";
  std::string compressed;
  int depth = 0, colour_type = 0, interlace = 0;
  // A chunk takes 12 bytes besides its data: length, type and checksum.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = big_endian(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    // Checked before the data is touched, so the reads and the step to the next chunk stay within
    // the file.
    if (at + 12 + length > bytes.size()) return "truncated chunk " + type;
    if (type == "IHDR") {
      image.width = static_cast<int>(big_endian(bytes, at + 8));
      image.height = static_cast<int>(big_endian(bytes, at + 12));
      depth = static_cast<unsigned char>(bytes[at + 16]);
      colour_type = static_cast<unsigned char>(bytes[at + 17]);
      interlace = static_cast<unsigned char>(bytes[at + 20]);
    } else if (type == "IDAT") {
      // The image data is one zlib stream that may be split over several chunks, so the pieces are
      // joined before inflating.
      compressed += bytes.substr(at + 8, length);
    }
    at += 12 + length;
  }
  // A file without an IHDR chunk ends here as well, since its depth is still 0.
  if (depth != 8 || (colour_type != 2 && colour_type != 6) || interlace != 0) return "an unusual PNG format";
  const int channels = colour_type == 6 ? 4 : 3;
  const size_t stride = static_cast<size_t>(image.width) * channels;
  // Each row is preceded by one filter byte: 1200 RGB pixels take 3601 bytes.
  std::vector<unsigned char> raw((stride + 1) * static_cast<size_t>(image.height));
  uLongf raw_size = raw.size();
  // uncompress sets raw_size to the bytes it produced, so the second test catches a stream that is
  // valid but too short.
  if (uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size()) != Z_OK ||
      raw_size != raw.size()) {
    return "image data that does not inflate to the stated size";
  }
  // The filters treat the row above the first one as zeros.
  std::vector<unsigned char> previous(stride, 0), row(stride);
  image.pixels.clear();
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* line = raw.data() + static_cast<size_t>(y) * (stride + 1);
    const int filter = line[0];
    for (size_t i = 0; i < stride; ++i) {
      // The same channel's byte in the pixel to the left, above, and above left, all already
      // unfiltered; left of the first pixel they count as 0.
      const int a = i >= static_cast<size_t>(channels) ? row[i - channels] : 0, b = previous[i],
                c = i >= static_cast<size_t>(channels) ? previous[i - channels] : 0;
      const int predictor = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
      if (filter > 4) return "an unknown row filter";
      // The sum wraps modulo 256, as the filters require: 250 + 10 is stored as 4.
      row[i] = static_cast<unsigned char>(line[1 + i] + predictor);
    }
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* p = row.data() + static_cast<size_t>(x) * channels;
      // RGB pixels get full opacity, so they compare like opaque RGBA ones.
      image.pixels.push_back((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                             (channels == 4 ? p[3] : 0xffu));
    }
    previous = row;
  }
  return {};
}

// The share of pixels that differ from the most common one (the background).
inline double drawn_share(const Image& image) {
  // Sorting a copy puts equal colours next to each other, so the longest run is the commonest
  // colour. Three pixels of one colour and one of another give 1 - 3/4 = 0.25.
  std::vector<uint32_t> sorted = image.pixels;
  std::sort(sorted.begin(), sorted.end());
  size_t best = 0;
  for (size_t i = 0, j; i < sorted.size(); i = j) {
    for (j = i; j < sorted.size() && sorted[j] == sorted[i]; ++j) {
    }
    best = std::max(best, j - i);
  }
  return sorted.empty() ? 0.0 : 1.0 - static_cast<double>(best) / static_cast<double>(sorted.size());
}

// Alpha is part of the value, so one colour at two opacities counts twice.
inline size_t colour_count(const Image& image) { return std::set<uint32_t>(image.pixels.begin(), image.pixels.end()).size(); }

}  // namespace png_image
