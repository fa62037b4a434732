// Draws the login screen's artwork and writes it as PNG files into the directory given as the
// only argument: the frame behind the form and the cancel and login buttons, each normal and
// pressed.
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

bool Write(cairo_surface_t* s, const std::string& dir, const char* name) {
    std::string path = dir + "/" + name;
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return ok;
}

// 480 x 270: a light panel with a darker title band and a thin border.
cairo_surface_t* Frame() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 480, 270);
    cairo_t* cr = cairo_create(s);
    RoundedRect(cr, 0.5, 0.5, 479, 269, 12);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, 270);
    cairo_pattern_add_color_stop_rgb(fill, 0, 0.97, 0.97, 0.98);
    cairo_pattern_add_color_stop_rgb(fill, 1, 0.86, 0.88, 0.91);
    cairo_set_source(cr, fill);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(fill);
    cairo_set_source_rgb(cr, 0.45, 0.5, 0.58);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // Title band across the top, with a row of three small squares as an emblem.
    RoundedRect(cr, 6, 6, 468, 50, 8);
    cairo_set_source_rgb(cr, 0.32, 0.45, 0.66);
    cairo_fill(cr);
    for (int i = 0; i < 3; ++i) {
        cairo_rectangle(cr, 24 + i * 18, 22, 12, 12);
        cairo_set_source_rgb(cr, 0.8 + 0.06 * i, 0.88, 0.96);
        cairo_fill(cr);
    }
    cairo_destroy(cr);
    return s;
}

// 38 x 48: a round button with a symbol; pressed ones are darker and shifted by a pixel.
cairo_surface_t* Button(bool login, bool pressed) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 38, 48);
    cairo_t* cr = cairo_create(s);
    const double shift = pressed ? 1 : 0, dark = pressed ? 0.75 : 1;
    cairo_arc(cr, 19 + shift, 22 + shift, 16, 0, 2 * kPi);
    if (login)
        cairo_set_source_rgb(cr, 0.2 * dark, 0.62 * dark, 0.3 * dark);
    else
        cairo_set_source_rgb(cr, 0.78 * dark, 0.22 * dark, 0.2 * dark);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.15, 0.15, 0.15);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    if (login) { // an arrow to the right
        cairo_move_to(cr, 11 + shift, 22 + shift);
        cairo_line_to(cr, 27 + shift, 22 + shift);
        cairo_move_to(cr, 21 + shift, 16 + shift);
        cairo_line_to(cr, 27 + shift, 22 + shift);
        cairo_line_to(cr, 21 + shift, 28 + shift);
    } else { // a cross
        cairo_move_to(cr, 13 + shift, 16 + shift);
        cairo_line_to(cr, 25 + shift, 28 + shift);
        cairo_move_to(cr, 25 + shift, 16 + shift);
        cairo_line_to(cr, 13 + shift, 28 + shift);
    }
    cairo_stroke(cr);
    cairo_destroy(cr);
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = Write(Frame(), dir, "LogInFrm.png");
    ok = Write(Button(true, false), dir, "LogInBtn0.png") && ok;
    ok = Write(Button(true, true), dir, "LogInBtn1.png") && ok;
    ok = Write(Button(false, false), dir, "CancelBtn0.png") && ok;
    ok = Write(Button(false, true), dir, "CancelBtn1.png") && ok;
    return ok ? 0 : 1;
}
