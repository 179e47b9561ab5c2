// Renders an SVG file into a square PNG of the given size:
//   zi_render_icon <in.svg> <size> <out.png>
// Used at build time for the desktop icons of the package.
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <in.svg> <size> <out.png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  if (size <= 0 || size > 4096) {
    std::fprintf(stderr, "bad size: %s\n", argv[2]);
    return 2;
  }
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_file(argv[1], &error);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error != nullptr ? error->message : "cannot read");
    return 1;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
  const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  const bool written = ok && cairo_surface_write_to_png(surface, argv[3]) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (!written) {
    std::fprintf(stderr, "%s: %s\n", argv[3], error != nullptr ? error->message : "cannot render");
    return 1;
  }
  return 0;
}
