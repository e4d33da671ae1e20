// text_overlay.cpp: the text laid out by Pango, drawn by Cairo into a
// premultiplied ARGB surface a little larger than Pango's ink box, then cut
// to the pixels that came out marked and taken apart into colour and alpha.
#include "text_overlay.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "imagelib/core/cairo_api.h"
#include "pango_api.h"
#include "text_template.h"
#include "tool/sizing.h"

namespace {

// Same limit as the option step's: Pango holds sizes in 1/1024 pixel.
constexpr int FONT_PIXELS_MAX = 1000000;
// Cairo's image surfaces are at most this wide and high.
constexpr int SURFACE_SIDE_MAX = 32767;

struct Libraries {
    const cairo_api* cairo;
    const pango_api* pango;
};

Libraries libraries() {
    std::string why;
    Libraries libs = {cairo_api_get(&why), nullptr};
    if (libs.cairo) libs.pango = pango_api_get(&why);
    if (!libs.cairo || !libs.pango) pm_error("-text: %s (text is drawn with Pango and Cairo)", why.c_str());
    return libs;
}

// Cairo and Pango objects released however the run ends (pm_error may
// unwind in a harness).
struct Drawing {
    Libraries libs;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    PangoLayout* layout = nullptr;
    PangoFontDescription* font = nullptr;

    explicit Drawing(Libraries l) : libs(l) {}
    Drawing(const Drawing&) = delete;
    Drawing& operator=(const Drawing&) = delete;
    ~Drawing() {
        if (font) libs.pango->font_description_free(font);
        if (layout) libs.cairo->object_unref(layout);
        dropSurface();
    }
    void dropSurface() {
        if (cr) libs.cairo->destroy(cr);
        if (surface) libs.cairo->surface_destroy(surface);
        cr = nullptr;
        surface = nullptr;
    }
};

// A surface of cols x rows with its context, checked; name: for messages.
void makeSurface(Drawing* d, int cols, int rows, const char* name) {
    d->dropSurface();
    d->surface = d->libs.cairo->image_surface_create(CAIRO_FORMAT_ARGB32, cols, rows);
    d->cr = d->libs.cairo->create(d->surface);
    const cairo_status_t status = d->libs.cairo->status(d->cr);
    if (status != CAIRO_STATUS_SUCCESS)
        pm_error("%s: drawing the text: %s", name, d->libs.cairo->status_to_string(status));
}

// Generic families fontconfig always maps to some font: no warning for them.
bool genericFamily(const char* family) {
    for (const char* generic : {"sans", "sans-serif", "serif", "monospace", "mono", "system-ui", "cursive", "fantasy"})
        if (strcasecmp(family, generic) == 0) return true;
    return false;
}

// The layout of text in the font at fontPixels, on d's present surface.
void layOut(Drawing* d, const CommandLine* cmdline, const std::string& text, int fontPixels) {
    const pango_api* pango = d->libs.pango;
    d->layout = pango->cairo_create_layout(d->cr);
    d->font = pango->font_description_from_string(cmdline->font);
    pango->font_description_set_absolute_size(d->font, static_cast<double>(fontPixels) * PANGO_SCALE);
    pango->layout_set_font_description(d->layout, d->font);
    // Lines line up at the side that -align places the text by.
    pango->layout_set_alignment(d->layout, cmdline->alignment == HorizontalPosition::RIGHT    ? PANGO_ALIGN_RIGHT
                                           : cmdline->alignment == HorizontalPosition::CENTER ? PANGO_ALIGN_CENTER
                                                                                              : PANGO_ALIGN_LEFT);
    // Plain text: a value from the image is never read as markup.
    pango->layout_set_text(d->layout, text.c_str(), -1);
}

// fontconfig answers any family with some font: says once, on standard
// error, which one the text is drawn in when no run of the laid-out text is
// in the family asked for. Judged from the fonts the layout already holds,
// since loading one more font only to ask costs every run milliseconds.
void reportSubstitution(const Drawing* d, DrawnText* drawn) {
    if (drawn->familyChecked) return;
    drawn->familyChecked = true;
    const pango_api* pango = d->libs.pango;
    const char* family = pango->font_description_get_family(d->font);
    if (!family || std::strchr(family, ',') || genericFamily(family)) return;
    std::string used;
    for (GSList* line = pango->layout_get_lines_readonly(d->layout); line; line = line->next) {
        for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run; run = run->next) {
            PangoFont* font = static_cast<PangoGlyphItem*>(run->data)->item->analysis.font;
            if (!font) continue;
            PangoFontDescription* described = pango->font_describe(font);
            const char* runFamily = pango->font_description_get_family(described);
            const bool same = runFamily && strcasecmp(runFamily, family) == 0;
            if (runFamily && used.empty()) used = runFamily;
            pango->font_description_free(described);
            if (same) return;
        }
    }
    if (!used.empty())
        std::fprintf(stderr, "%s: font family '%s' not found: the text is drawn in '%s'\n", pm_progname(), family,
                     used.c_str());
}

void setSource(const cairo_api* cairo, cairo_t* cr, const TextColour& colour) {
    cairo->set_source_rgba(cr, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0);
}

bool grey(const TextColour& colour) { return colour.red == colour.green && colour.green == colour.blue; }

// One transparent pixel: a text that comes to nothing changes no pixel.
void emptyOverlay(image_header* header, SamplePlane* pixels, SamplePlane* alpha) {
    plane_allocate(pixels, 1, 1, 1, 255, PNM_FORMAT_PGM_RAW);
    plane_allocate(alpha, 1, 1, 1, 255, PNM_FORMAT_PGM_RAW);
    pixels->bytes[0] = 0;
    alpha->bytes[0] = 0;
    header->cols = header->rows = 1;
    header->format = PNM_FORMAT_PGM_RAW;
}

// The surface's marked pixels, [left, right) x [top, bottom), taken apart
// into colour and alpha. Cairo stores colour premultiplied by alpha in 8
// bits: without an outline every marked pixel is the fill colour, which is
// taken as given; with one, the colour is divided back out, rounded, which
// is exact wherever alpha is 255 and within a step or two of 255/alpha
// elsewhere (edges, where it weighs as little).
void takeApart(const Drawing* d, const CommandLine* cmdline, int left, int top, int right, int bottom,
               image_header* header, SamplePlane* pixels, SamplePlane* alpha) {
    const bool greyOnly = grey(cmdline->color) && (!cmdline->outlineGiven || grey(cmdline->outline));
    const int channels = greyOnly ? 1 : 3;
    const int cols = right - left, rows = bottom - top;
    header->cols = cols;
    header->rows = rows;
    header->format = greyOnly ? PNM_FORMAT_PGM_RAW : PNM_FORMAT_PPM_RAW;
    plane_allocate(pixels, cols, rows, channels, 255, header->format);
    plane_allocate(alpha, cols, rows, 1, 255, PNM_FORMAT_PGM_RAW);
    const unsigned char* data = d->libs.cairo->image_surface_get_data(d->surface);
    const std::size_t stride = static_cast<std::size_t>(d->libs.cairo->image_surface_get_stride(d->surface));
    const TextColour fill = cmdline->color;
    for (int y = 0; y < rows; ++y) {
        const auto* in = reinterpret_cast<const std::uint32_t*>(data + (top + y) * stride) + left;
        unsigned char* out = pixels->bytes + y * pixels->rowBytes;
        unsigned char* weight = alpha->bytes + y * alpha->rowBytes;
        for (int x = 0; x < cols; ++x) {
            const std::uint32_t v = in[x];
            const unsigned a = v >> 24;
            unsigned rgb[3] = {fill.red, fill.green, fill.blue};
            if (cmdline->outlineGiven) {
                for (int c = 0; c < 3; ++c) {
                    const unsigned premultiplied = v >> (16 - 8 * c) & 0xFF;
                    rgb[c] = a == 0 ? 0 : std::min(255u, (premultiplied * 255 + a / 2) / a);
                }
            }
            weight[x] = static_cast<unsigned char>(a);
            for (int c = 0; c < channels; ++c) out[x * channels + c] = static_cast<unsigned char>(rgb[c]);
        }
    }
}

}  // namespace

void text_prepare(const CommandLine* cmdline) {
    Drawing d(libraries());
    const pango_api* pango = d.libs.pango;
    d.font = pango->font_description_from_string(cmdline->font);
    if (pango->font_description_get_set_fields(d.font) & PANGO_FONT_MASK_SIZE)
        pm_error("Invalid value for font option: '%s'.  Give the family and style without a size: -fontsize gives "
                 "the size.",
                 cmdline->font);
    const char* family = pango->font_description_get_family(d.font);
    if (!family || !*family)
        pm_error("Invalid value for font option: '%s'.  It names no font family.", cmdline->font);
}

void text_draw(const CommandLine* cmdline, const pm_file* underlyingFile, int displayedCols, int displayedRows,
               DrawnText* drawn, image_header* header, SamplePlane* pixels, SamplePlane* alpha) {
    const char* name = pm_filename(underlyingFile);
    const std::vector<unsigned char>& exif = image_metadataof(underlyingFile)->exif;
    TemplateSource source;
    source.exif = exif.data();
    source.exifSize = exif.size();
    source.fileName = template_basename(cmdline->underlyingFilespec);
    std::string text;
    template_expand(cmdline->text, &source, &text);

    const std::int64_t asked = measurePixels(&cmdline->fontSize, std::min(displayedCols, displayedRows));
    if (asked > FONT_PIXELS_MAX)
        pm_error("%s: the font size would be %lld pixels: more than %d", name, static_cast<long long>(asked),
                 FONT_PIXELS_MAX);
    const int fontPixels = static_cast<int>(std::max<std::int64_t>(asked, 1));
    if (drawn->valid && drawn->fontPixels == fontPixels && drawn->text == text) return;
    drawn->valid = false;
    ++drawn->generation;

    plane_free(pixels);
    plane_free(alpha);
    *header = image_header();
    header->maxval = 255;
    header->hasAlpha = true;

    Drawing d(libraries());
    makeSurface(&d, 1, 1, name);
    layOut(&d, cmdline, text, fontPixels);
    reportSubstitution(&d, drawn);
    PangoRectangle ink, logical;
    d.libs.pango->layout_get_pixel_extents(d.layout, &ink, &logical);
    if (ink.width <= 0 || ink.height <= 0) {
        emptyOverlay(header, pixels, alpha);
    } else {
        // Room around the ink box for the outline's half width and for
        // antialiasing that strays past it; the marked pixels are found
        // afterwards, so the room only has to be enough.
        const double outlineWidth = fontPixels / 12.0;
        const std::int64_t pad = static_cast<std::int64_t>(std::ceil(outlineWidth / 2)) + 2;
        const std::int64_t cols = ink.width + 2 * pad, rows = ink.height + 2 * pad;
        if (cols > SURFACE_SIDE_MAX || rows > SURFACE_SIDE_MAX)
            pm_error("%s: the text would be drawn %lld x %lld pixels: more than %d on a side", name,
                     static_cast<long long>(cols), static_cast<long long>(rows), SURFACE_SIDE_MAX);
        // The surface, and the colour and alpha planes at most as large.
        const std::size_t bytes = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) * (4 + 3 + 1);
        image_checkheld(name, "drawn text", cols, rows, bytes, true);

        makeSurface(&d, static_cast<int>(cols), static_cast<int>(rows), name);
        const cairo_api* cairo = d.libs.cairo;
        cairo->translate(d.cr, static_cast<double>(pad - ink.x), static_cast<double>(pad - ink.y));
        d.libs.pango->cairo_update_layout(d.cr, d.layout);
        // The outline is stroked first, so that the fill covers its inner
        // half: the contour shows outside the letters only.
        if (cmdline->outlineGiven) {
            cairo->move_to(d.cr, 0, 0);
            d.libs.pango->cairo_layout_path(d.cr, d.layout);
            setSource(cairo, d.cr, cmdline->outline);
            cairo->set_line_width(d.cr, outlineWidth);
            cairo->set_line_join(d.cr, CAIRO_LINE_JOIN_ROUND);
            cairo->stroke(d.cr);
        }
        cairo->move_to(d.cr, 0, 0);
        setSource(cairo, d.cr, cmdline->color);
        d.libs.pango->cairo_show_layout(d.cr, d.layout);
        cairo->surface_flush(d.surface);
        const cairo_status_t status = cairo->status(d.cr);
        if (status != CAIRO_STATUS_SUCCESS)
            pm_error("%s: drawing the text: %s", name, cairo->status_to_string(status));

        // The marked pixels' box.
        const unsigned char* data = cairo->image_surface_get_data(d.surface);
        const std::size_t stride = static_cast<std::size_t>(cairo->image_surface_get_stride(d.surface));
        int left = INT_MAX, right = -1, top = INT_MAX, bottom = -1;
        for (int y = 0; y < rows; ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = 0; x < cols; ++x) {
                if ((row[x] >> 24) == 0) continue;
                left = std::min(left, x), right = std::max(right, x);
                top = std::min(top, y), bottom = std::max(bottom, y);
            }
        }
        if (right < 0)
            emptyOverlay(header, pixels, alpha);
        else
            takeApart(&d, cmdline, left, top, right + 1, bottom + 1, header, pixels, alpha);
    }
    drawn->text = text;
    drawn->fontPixels = fontPixels;
    drawn->valid = true;
}
