// Picture files made at test time: PNG, BMP and JPEG through stb's writers, GIF (still or
// animated, with frame delays) through a small uncompressed-LZW writer.
#pragma once

#include <stb_image_write.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fixtures {

// 0xAARRGGBB at (x, y).
using PixelFn = std::function<uint32_t(int x, int y)>;

inline std::vector<unsigned char> Rgba(int w, int h, const PixelFn& pixel) {
  std::vector<unsigned char> out(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = pixel(x, y);
      unsigned char* o = &out[(size_t(y) * size_t(w) + size_t(x)) * 4];
      o[0] = uint8_t(p >> 16);
      o[1] = uint8_t(p >> 8);
      o[2] = uint8_t(p);
      o[3] = uint8_t(p >> 24);
    }
  }
  return out;
}

inline void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size_t(size));
}

inline std::string Png(int w, int h, const PixelFn& pixel) {
  std::string out;
  auto rgba = Rgba(w, h, pixel);
  stbi_write_png_to_func(Append, &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

inline std::string Bmp(int w, int h, const PixelFn& pixel) {
  std::string out;
  auto rgba = Rgba(w, h, pixel);
  std::vector<unsigned char> rgb;
  for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  stbi_write_bmp_to_func(Append, &out, w, h, 3, rgb.data());
  return out;
}

inline std::string Jpeg(int w, int h, const PixelFn& pixel) {
  std::string out;
  auto rgba = Rgba(w, h, pixel);
  stbi_write_jpg_to_func(Append, &out, w, h, 4, rgba.data(), 95);
  return out;
}

// A GIF whose frames are each one solid colour from a fixed palette; delays in hundredths.
inline std::string Gif(int w, int h, const std::vector<uint32_t>& frameColours, const std::vector<uint16_t>& delays) {
  std::string out = "GIF89a";
  auto put16 = [&](int v) {
    out += char(v & 255);
    out += char((v >> 8) & 255);
  };
  put16(w);
  put16(h);
  out += char(0xF6);  // global table of 128 colours
  out += char(0);
  out += char(0);
  for (int i = 0; i < 128; ++i) {
    uint32_t c = i < int(frameColours.size()) ? frameColours[size_t(i)] : 0;
    out += char((c >> 16) & 255);
    out += char((c >> 8) & 255);
    out += char(c & 255);
  }
  for (size_t f = 0; f < frameColours.size(); ++f) {
    out += "\x21\xF9\x04";
    out += char(0x04);  // disposal: leave in place
    put16(f < delays.size() ? delays[f] : 0);
    out += char(0);
    out += char(0);
    out += "\x2C";
    put16(0);
    put16(0);
    put16(w);
    put16(h);
    out += char(0);
    out += char(7);  // minimum code size: 8-bit codes, clear = 128
    std::string data;
    uint32_t bits = 0;
    int count = 0;
    auto code = [&](uint32_t c) {
      bits |= c << count;
      count += 8;
      while (count >= 8) {
        data += char(bits & 255);
        bits >>= 8;
        count -= 8;
      }
    };
    int sinceClear = 0;
    code(128);
    for (int i = 0; i < w * h; ++i) {
      // A clear code before the table would widen the codes keeps every code 8 bits.
      if (sinceClear == 100) {
        code(128);
        sinceClear = 0;
      }
      code(uint32_t(f));
      ++sinceClear;
    }
    code(129);
    for (size_t at = 0; at < data.size(); at += 255) {
      size_t n = std::min<size_t>(255, data.size() - at);
      out += char(n);
      out += data.substr(at, n);
    }
    out += char(0);
  }
  out += char(0x3B);
  return out;
}

// An icon file of one picture: a PNG when png is set, else a 32-bit (alpha from the
// pixels) or 24-bit DIB with a mask whose set bits mark transparent pixels.
inline std::string Ico(int w, int h, int bits, const PixelFn& pixel, const std::function<bool(int, int)>& masked,
                       bool png = false) {
  auto put16 = [](std::string& out, uint32_t v) {
    out += char(v & 255);
    out += char((v >> 8) & 255);
  };
  auto put32 = [&](std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
  };
  std::string image;
  if (png) {
    image = Png(w, h, pixel);
  } else {
    put32(image, 40);
    put32(image, uint32_t(w));
    put32(image, uint32_t(h * 2));
    put16(image, 1);
    put16(image, uint32_t(bits));
    for (int i = 0; i < 6; ++i) put32(image, 0);
    size_t stride = ((size_t(w) * size_t(bits) + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
      std::string row;
      for (int x = 0; x < w; ++x) {
        uint32_t p = pixel(x, y);
        row += char(p & 255);
        row += char((p >> 8) & 255);
        row += char((p >> 16) & 255);
        if (bits == 32) row += char(p >> 24);
      }
      row.resize(stride, '\0');
      image += row;
    }
    size_t maskStride = ((size_t(w) + 31) / 32) * 4;
    for (int y = h - 1; y >= 0; --y) {
      std::string row(maskStride, '\0');
      for (int x = 0; x < w; ++x) {
        if (masked(x, y)) row[size_t(x) / 8] = char(row[size_t(x) / 8] | (0x80 >> (x % 8)));
      }
      image += row;
    }
  }
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  out += char(w & 255);
  out += char(h & 255);
  out += '\0';
  out += '\0';
  put16(out, 1);
  put16(out, uint32_t(bits));
  put32(out, uint32_t(image.size()));
  put32(out, 22);
  return out + image;
}

}  // namespace fixtures
