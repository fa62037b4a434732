// The display modes of a screen. Qt knows only a screen's current size; under X11 the RandR
// extension lists every mode of every output, which is read here on a connection of our own.

#include <QGuiApplication>
#include <QScreen>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/screen.h"

namespace qelp {

namespace {

// xcb replies come from malloc and belong to the caller, so they are released with free, not
// delete. Holding them this way lets the early returns below leave without leaking a reply.
template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// xcb_connect returns an object even when it fails, so ok() has to ask for the error state, and
// the destructor disconnects a failed connection too. The constructor also stores the number of
// the display's default screen.
struct Connection {
    xcb_connection_t* c = nullptr;
    int screen = 0;
    Connection() { c = xcb_connect(nullptr, &screen); }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
    bool ok() const { return c && !xcb_connection_has_error(c); }
};

// The roots can only be stepped through, not indexed. With screen 1 of two, one step takes rem
// from 2 to 1 and the second root is returned; running out of roots gives XCB_WINDOW_NONE.
xcb_window_t rootWindow(const Connection& x) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
    for (int i = 0; it.rem > 0 && i < x.screen; ++i)
        xcb_screen_next(&it);
    return it.rem > 0 ? it.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

// The modes of the RandR output named `name`, or else of the one output whose CRTC covers
// `geometry` (device pixels); empty when neither exists.
std::vector<Size> randrModes(const std::string& name, const QRect& geometry) {
    Connection x;
    if (!x.ok()) return {};
    const xcb_window_t root = rootWindow(x);
    if (root == XCB_WINDOW_NONE) return {};
    auto version = own(xcb_randr_query_version_reply(x.c, xcb_randr_query_version(x.c, 1, 2), nullptr));
    // Outputs and CRTCs came with RandR 1.2, so a server that answers 1.1 ends here with no modes.
    if (!version || (version->major_version == 1 && version->minor_version < 2)) return {};
    auto resources = own(xcb_randr_get_screen_resources_current_reply(
        x.c, xcb_randr_get_screen_resources_current(x.c, root), nullptr));
    if (!resources) return {};

    // These pointers lead into the memory of the resources reply, which must therefore outlive
    // every use of them.
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int outputCount = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    const xcb_randr_mode_info_t* infos = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int infoCount = xcb_randr_get_screen_resources_current_modes_length(resources.get());

    // A geometry match is only a candidate: the loop goes on, because an output later in the list
    // may still match by name, and the name wins.
    Reply<xcb_randr_get_output_info_reply_t> byGeometry(nullptr, &std::free);
    int geometryMatches = 0;
    Reply<xcb_randr_get_output_info_reply_t> chosen(nullptr, &std::free);
    for (int i = 0; i < outputCount && !chosen; ++i) {
        auto info = own(xcb_randr_get_output_info_reply(
            x.c, xcb_randr_get_output_info(x.c, outputs[i], resources->config_timestamp), nullptr));
        if (!info) continue;
        const auto* bytes = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get()));
        const int length = xcb_randr_get_output_info_name_length(info.get());
        // The name in the reply has a length and no terminating zero, so the string is built from
        // both.
        if (!name.empty() && std::string(bytes, size_t(length)) == name) {
            chosen = std::move(info);
            break;
        }
        // An output without a CRTC shows nothing and has no position to compare. The name test
        // stands before this, so such an output can still be chosen by name.
        if (info->crtc == XCB_NONE) continue;
        auto crtc = own(xcb_randr_get_crtc_info_reply(
            x.c, xcb_randr_get_crtc_info(x.c, info->crtc, resources->config_timestamp), nullptr));
        if (crtc && crtc->x == geometry.x() && crtc->y == geometry.y() && crtc->width == geometry.width() &&
            crtc->height == geometry.height()) {
            ++geometryMatches;
            byGeometry = std::move(info);
        }
    }
    // Mirrored outputs share a CRTC's geometry: then the screen names no one output.
    if (!chosen && geometryMatches == 1) chosen = std::move(byGeometry);
    if (!chosen) return {};

    // The output lists only mode ids; their sizes are looked up in the screen's table, and an id
    // missing there is left out. Modes that differ only in refresh rate give equal sizes, so the
    // result can hold 1920 x 1080 twice.
    std::vector<Size> modes;
    const xcb_randr_mode_t* ids = xcb_randr_get_output_info_modes(chosen.get());
    const int idCount = xcb_randr_get_output_info_modes_length(chosen.get());
    for (int i = 0; i < idCount; ++i) {
        for (int k = 0; k < infoCount; ++k) {
            if (infos[k].id != ids[i]) continue;
            modes.push_back(Size{float(infos[k].width), float(infos[k].height)});
            break;
        }
    }
    return modes;
}

} // namespace

std::vector<Size> Screen::displayModes() const {
    if (!m_screen) return {};
    std::vector<Size> modes;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        // Qt reports logical units while CRTCs are measured in device pixels: 1280 x 720 at a
        // ratio of 1.5 becomes 1920 x 1080. The casts drop any fraction, and the comparison in
        // randrModes is exact.
        const qreal ratio = m_screen->devicePixelRatio();
        const QRect logical = m_screen->geometry();
        const QRect pixels(int(logical.x() * ratio), int(logical.y() * ratio), int(logical.width() * ratio),
                           int(logical.height() * ratio));
        modes = randrModes(m_screen->name().toStdString(), pixels);
    }
    // Other platforms, and an X server that gave no modes, end here, so a live screen reports at
    // least one size.
    if (modes.empty()) {
        const QSize size = m_screen->size();
        modes.push_back(Size{float(size.width()), float(size.height())});
    }
    return modes;
}

} // namespace qelp
