// Build-time generator of the embedded asset table: compresses each web file
// as one Brotli stream, hashes the script for a content security policy and
// rasterises the SVG icon into 32 x 32 straight RGBA pixels.
//
//   zi_gen_assets OUT.cpp --icon icon.svg --script KEY --asset KEY=PATH...
//
// The assets are written in the order given, which is the table order.
#include <brotli/encode.h>
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cpp_source.h"

namespace {

using zi::tools::cpp_bytes;
using zi::tools::cpp_string;

constexpr int kIconSize = 32;

struct Asset {
  std::string key;
  std::string path;
  std::string data;
  std::vector<std::uint8_t> stored;
};

std::string_view content_type_of(std::string_view key) {
  auto ends = [&](std::string_view ext) {
    return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

bool compress(Asset& a) {
  std::size_t size = BrotliEncoderMaxCompressedSize(a.data.size());
  if (size == 0) size = a.data.size() + 1024;
  a.stored.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             a.data.size(), reinterpret_cast<const std::uint8_t*>(a.data.data()),
                             &size, a.stored.data())) {
    return false;
  }
  a.stored.resize(size);
  return true;
}

// "'sha256-" + base64(SHA-256) + "'", the hash-source form of a policy.
std::string script_hash(const std::string& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(script.data(), script.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Cairo stores premultiplied ARGB in native 32-bit words; the icon is
// straight RGBA bytes.
std::vector<std::uint8_t> unpremultiply(cairo_surface_t* surface) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(kIconSize * kIconSize * 4);
  const unsigned char* base = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kIconSize; ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(base + y * stride);
    for (int x = 0; x < kIconSize; ++x) {
      std::uint32_t p = row[x];
      unsigned a = p >> 24;
      unsigned c[3] = {(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff};
      for (unsigned v : c) {
        rgba.push_back(a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (v * 255 + a / 2) / a)));
      }
      rgba.push_back(static_cast<std::uint8_t>(a));
    }
  }
  return rgba;
}

bool rasterise(const std::string& svg, std::vector<std::uint8_t>& rgba) {
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()),
                                                 svg.size(), &error);
  if (!handle) {
    std::fprintf(stderr, "icon: %s\n", error ? error->message : "unreadable SVG");
    if (error) g_error_free(error);
    return false;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, kIconSize, kIconSize};
  bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  if (ok) {
    rgba = unpremultiply(surface);
  } else {
    std::fprintf(stderr, "icon: %s\n", error ? error->message : "cannot render");
    if (error) g_error_free(error);
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return ok;
}

int usage() {
  std::fprintf(stderr, "usage: zi_gen_assets OUT.cpp --icon SVG --script KEY --asset KEY=PATH...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string out_path = argv[1];
  std::string icon_path, script_key;
  std::vector<Asset> assets;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view opt = argv[i];
    std::string value = argv[i + 1];
    if (opt == "--icon") {
      icon_path = value;
    } else if (opt == "--script") {
      script_key = value;
    } else if (opt == "--asset") {
      auto eq = value.find('=');
      if (eq == std::string::npos) return usage();
      assets.push_back({value.substr(0, eq), value.substr(eq + 1), {}, {}});
    } else {
      return usage();
    }
  }
  if ((argc % 2) != 0 || icon_path.empty() || script_key.empty() || assets.empty()) return usage();

  std::string hash;
  for (auto& a : assets) {
    auto data = zi::tools::read_file(a.path);
    if (!data) {
      std::fprintf(stderr, "cannot read %s\n", a.path.c_str());
      return 1;
    }
    a.data = std::move(*data);
    if (!compress(a)) {
      std::fprintf(stderr, "cannot compress %s\n", a.path.c_str());
      return 1;
    }
    if (a.key == script_key) hash = script_hash(a.data);
  }
  if (hash.empty()) {
    std::fprintf(stderr, "the script %s is not among the assets\n", script_key.c_str());
    return 1;
  }
  auto svg = zi::tools::read_file(icon_path);
  std::vector<std::uint8_t> icon;
  if (!svg || !rasterise(*svg, icon)) {
    std::fprintf(stderr, "cannot make the window icon from %s\n", icon_path.c_str());
    return 1;
  }

  std::string src =
      "// Generated by zi_gen_assets from ui/; do not edit.\n"
      "#include \"assets/table.h\"\n\n"
      "namespace zi::assets::detail {\nnamespace {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    src += "// " + assets[i].key + ": " + std::to_string(assets[i].data.size()) + " bytes\n";
    src += "constexpr std::uint8_t kStored" + std::to_string(i) + "[] = {" +
           cpp_bytes(assets[i].stored) + "};\n";
  }
  src += "constexpr std::string_view kScriptHashes[] = {" + cpp_string(hash) + "};\n";
  src += "constexpr std::uint8_t kIconRgba[] = {" + cpp_bytes(icon) + "};\n";
  src += "constexpr Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    src += "    {" + cpp_string(assets[i].key) + ", kStored" + std::to_string(i) + ", " +
           cpp_string(content_type_of(assets[i].key)) + "},\n";
  }
  src += "};\n}  // namespace\n\n";
  src += "constinit const std::span<const Asset> kTable{kAssets};\n";
  src += "constinit const std::span<const std::string_view> kScriptHashTable{kScriptHashes};\n";
  src += "constinit const Icon kIcon{" + std::to_string(kIconSize) + ", " + std::to_string(kIconSize) +
         ", kIconRgba};\n";
  src += "}  // namespace zi::assets::detail\n";
  if (!zi::tools::write_if_changed(out_path, src)) {
    std::fprintf(stderr, "cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
