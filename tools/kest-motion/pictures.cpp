/*
 * Draws the tool's pictures with cairo: frame luma becomes a grey surface, block tints, grid lines
 * and words go over it, and the finished picture is encoded in memory and passed to
 * WriteFileWhole. Later drawing covers earlier drawing, so the order of calls within a Write
 * function is part of the result. Per-block arrays are read row by row, at r * columns + c, and
 * must hold an entry for each block of the grid. Surfaces and contexts belong to smart pointers
 * that call cairo's destroy functions, and no drawing state is kept from one picture to the next.
 */
#include "pictures.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "event_log.h"
#include "frame_clock.h"
#include "output_file.h"

namespace kest_tool {
namespace {

// Components run from 0 to 1, as cairo takes them.
struct Colour {
    double r, g, b;
};

const Colour kGrid = {0.16, 0.90, 0.16};
const Colour kNoMatch = {1.0, 0.12, 0.12};
const Colour kIgnored = {0.08, 0.08, 0.24};
const Colour kBand = {0.10, 0.10, 0.12};
const Colour kText = {0.95, 0.95, 0.95};
// Regions pick a colour by i % 3, so a fourth region shares the first one's. A change in the
// number of entries must change that 3 at its uses too.
const Colour kRegionColours[] = {{1.0, 0.55, 0.0}, {0.0, 0.75, 1.0}, {0.9, 0.2, 0.9}};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The source stays set on the context for whatever is filled, stroked or written next, until
// another call replaces it.
void SetColour(cairo_t* cr, const Colour& c, double alpha = 1.0)
{
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Here y is the baseline, not the top of the letters. The call leaves the font, the source colour
// and the current point changed.
void Text(cairo_t* cr, double x, double y, const std::string& text, double size,
          const Colour& colour)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    SetColour(cr, colour);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

// Selects the same face as Text, so a measured width matches what Text draws at that size. The
// advance, unlike the ink width, counts trailing spaces.
double TextWidth(cairo_t* cr, const std::string& text, double size)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

// A legend entry: a swatch and its words; returns where the next one starts.
double LegendEntry(cairo_t* cr, double x, double y, const Colour& colour, double alpha,
                   const std::string& text, const Colour& ink = kText)
{
    // The swatch spans y - 10 to y + 2, around the text's baseline. With x = 8 and words 60 wide,
    // the words start at 27 and the next entry at 27 + 60 + 18 = 105.
    SetColour(cr, colour, alpha);
    cairo_rectangle(cr, x, y - 10, 14, 12);
    cairo_fill(cr);
    Text(cr, x + 19, y, text, 12, ink);
    return x + 19 + TextWidth(cr, text, 12) + 18;
}

// Grey pixels from luma samples, into an RGB24 surface.
Surface GreySurface(const uint8_t* samples, size_t sampleStep, size_t rowStride, uint32_t width,
                    uint32_t height)
{
    // RGB24 still takes 32 bits a pixel, with the top byte unused, which is why rows are written
    // as uint32_t.
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height)),
              cairo_surface_destroy);
    // Cairo must finish pending drawing before its pixels are written directly, and must be told
    // afterwards with mark_dirty, or it may go on using stale copies.
    cairo_surface_flush(s.get());
    uint8_t* data = cairo_image_surface_get_data(s.get());
    int stride = cairo_image_surface_get_stride(s.get());
    for (uint32_t y = 0; y < height; ++y) {
        // Rows start at cairo's own stride, which need not equal the width times four.
        uint32_t* row = reinterpret_cast<uint32_t*>(data + size_t(y) * stride);
        const uint8_t* in = samples + size_t(y) * rowStride;
        for (uint32_t x = 0; x < width; ++x) {
            // A step of 1 reads packed luma. A step of 2 reads YUY2, whose luma sits in the even
            // bytes: pixel 3 comes from byte 6.
            uint32_t v = in[x * sampleStep];
            row[x] = (v << 16) | (v << 8) | v;
        }
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

void DrawImage(cairo_t* cr, cairo_surface_t* image, double x, double y, double scale)
{
    // Save and restore keep the scale and the image source from leaking into later drawing.
    cairo_save(cr);
    // Translating before scaling keeps x and y in the caller's units; the other way round they
    // would be multiplied by the scale.
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    cairo_set_source_surface(cr, image, 0, 0);
    // The filter belongs to the current source pattern, so it has to follow the call that sets the
    // source. Nearest keeps enlarged samples as sharp squares instead of blending neighbours.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

// The loops include the last index, so n columns get n + 1 lines and the far edge is closed. The
// half-pixel shift centres a 1-wide line on a pixel; without it the line would smear over two. One
// stroke for the whole path keeps crossings from being blended twice.
void GridLines(cairo_t* cr, double x0, double y0, double cellW, double cellH, uint32_t columns,
               uint32_t rows, const Colour& colour, double alpha)
{
    SetColour(cr, colour, alpha);
    cairo_set_line_width(cr, 1.0);
    for (uint32_t c = 0; c <= columns; ++c) {
        cairo_move_to(cr, x0 + c * cellW + 0.5, y0);
        cairo_line_to(cr, x0 + c * cellW + 0.5, y0 + rows * cellH);
    }
    for (uint32_t r = 0; r <= rows; ++r) {
        cairo_move_to(cr, x0, y0 + r * cellH + 0.5);
        cairo_line_to(cr, x0 + columns * cellW, y0 + r * cellH + 0.5);
    }
    cairo_stroke(cr);
}

// Cairo hands over its output in chunks, and closure is the std::string that collects them.
// Appending by length keeps zero bytes, which a PNG contains.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The picture is encoded in memory and written whole, or not at all.
bool Save(cairo_surface_t* surface, const std::string& path, std::string& error)
{
    std::string png;
    cairo_status_t status = cairo_surface_write_to_png_stream(surface, AppendBytes, &png);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write '" + path + "': " + cairo_status_to_string(status);
        return false;
    }
    return WriteFileWhole(path, png, error);
}

} // namespace

// The half-scale samples must be packed, hw to a row. A 1280x720 frame gives 640x360 samples,
// drawn at twice that size in a picture 1280 wide and 28 + 720 + 24 = 772 high. An odd frame size
// loses its last pixel in the division.
bool WriteSnapshot(const std::string& path, const std::vector<uint8_t>& half, uint32_t frameWidth,
                   uint32_t frameHeight, const BlockGrid& grid, const std::vector<uint8_t>& answers,
                   const std::string& caption, std::string& error)
{
    const uint32_t hw = frameWidth / 2, hh = frameHeight / 2;
    const double s = kSnapshotScale;
    // Narrow frames still get 360 pixels of width, to leave room for the legend.
    const int width = int(std::max<uint32_t>(hw * kSnapshotScale, 360));
    const int height = int(hh * kSnapshotScale + kCaptionHeight + kLegendHeight);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height),
                    cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    SetColour(cr.get(), kBand);
    cairo_paint(cr.get());
    Surface image = GreySurface(half.data(), 1, hw, hw, hh);
    const double top = kCaptionHeight;
    DrawImage(cr.get(), image.get(), 0, top, s);
    // Block sizes are taken in half-scale samples here, so they need the same scale as the image
    // to line up with it.
    const double bw = grid.SampleWidth() * s, bh = grid.SampleHeight() * s;
    const double right = grid.columns * bw, bottom = grid.rows * bh;
    // The strips outside the grid belong to no block.
    SetColour(cr.get(), kIgnored, 0.6);
    // The right strip takes the full height and the lower one stops at the grid's right edge, so
    // the corner is covered once. With 22 rows of 32 in a height of 720, the lower strip is 720 -
    // 704 = 16 high.
    cairo_rectangle(cr.get(), right, top, hw * s - right, hh * s);
    cairo_rectangle(cr.get(), 0, top + bottom, right, hh * s - bottom);
    cairo_fill(cr.get());
    for (uint32_t r = 0; r < grid.rows; ++r) {
        for (uint32_t c = 0; c < grid.columns; ++c) {
            uint8_t answer = answers[size_t(r) * grid.columns + c];
            if (answer == kBlockMatched)
                continue;
            // Matched blocks were skipped above; a value that is neither matched nor ignored gets
            // the no-match colour.
            if (answer == kBlockIgnored)
                SetColour(cr.get(), kIgnored, 0.6);
            else
                SetColour(cr.get(), kNoMatch, 0.45);
            cairo_rectangle(cr.get(), c * bw, top + r * bh, bw, bh);
            cairo_fill(cr.get());
        }
    }
    // Drawn after the tints so that the lines stay visible over them.
    GridLines(cr.get(), 0, top, bw, bh, grid.columns, grid.rows, kGrid, 0.6);
    Text(cr.get(), 8, 19, caption, 14, kText);
    double x = 8, y = height - 7;
    x = LegendEntry(cr.get(), x, y, kGrid, 0.8, "block grid");
    x = LegendEntry(cr.get(), x, y, kNoMatch, 0.8, "no match");
    LegendEntry(cr.get(), x, y, kIgnored, 1.0, "ignored");
    return Save(surface.get(), path, error);
}

namespace {

// Each tested block tinted and outlined in the region's colour; blocks the
// region ignores stay as they are, so a rect or a map shows as what it
// covers. Returns the number of tested blocks.
uint64_t TintTestedBlocks(cairo_t* cr, const PreviewRegion& region, double top,
                          const Colour& colour)
{
    // The preview shows the frame at full size, so block sizes are used unscaled, unlike in the
    // snapshot.
    const double bw = region.grid.blockWidth, bh = region.grid.blockHeight;
    uint64_t tested = 0;
    for (uint32_t r = 0; r < region.grid.rows; ++r)
        for (uint32_t c = 0; c < region.grid.columns; ++c)
            if (VP_ENTRY_TESTED(region.map[size_t(r) * region.grid.columns + c])) {
                // Shrinking the rectangle by half a pixel on each side keeps its 1-wide outline
                // inside the block. A 16-wide block at 0 is outlined from 0.5 to 15.5, covering
                // pixels 0 to 15, and its neighbour starts at 16.
                cairo_rectangle(cr, c * bw + 0.5, top + r * bh + 0.5, bw - 1, bh - 1);
                ++tested;
            }
    SetColour(cr, colour, 0.16);
    // Plain cairo_fill would clear the path, and the stroke below needs it again.
    cairo_fill_preserve(cr);
    SetColour(cr, colour, 0.55);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
    return tested;
}

void FillFailingBlocks(cairo_t* cr, const PreviewRegion& region, double top)
{
    // Without a report there are no failing blocks to draw; PreviewLegend then prints the region's
    // note in place of the count.
    if (!region.reported)
        return;
    const double bw = region.grid.blockWidth, bh = region.grid.blockHeight;
    for (uint32_t r = 0; r < region.grid.rows; ++r)
        for (uint32_t c = 0; c < region.grid.columns; ++c)
            if (region.blocks.Failed(uint64_t(r) * region.grid.columns + c))
                cairo_rectangle(cr, c * bw, top + r * bh, bw, bh);
    SetColour(cr, kNoMatch, 0.45);
    cairo_fill(cr);
}

// The tested count is passed in because TintTestedBlocks has already counted the blocks while
// drawing them.
std::string PreviewLegend(const PreviewRegion& region, uint64_t tested)
{
    std::string text = "region " + std::to_string(region.id) + ": blocks of " +
                       std::to_string(region.grid.blockWidth) + "x" +
                       std::to_string(region.grid.blockHeight) + ", " + std::to_string(tested) +
                       " of " + std::to_string(region.grid.Blocks()) + " tested; ";
    if (!region.reported)
        return text + region.note;
    return text + std::to_string(region.blocks.failing) +
           " failing in its first comparison (frame " + std::to_string(region.comparedFrame) +
           " at " + FormatMs(region.blocks.time) + " ms)";
}

} // namespace

bool WritePreview(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                  uint32_t height, const std::vector<PreviewRegion>& regions,
                  const std::string& caption, std::string& error)
{
    // One row for each region, and a last one for the failure colour they share. With two regions
    // and a height of 480, the picture is 480 + 28 + 8 + 60 = 576 high.
    const int legendRows = int(regions.size()) + 1;
    const int pictureWidth = int(std::max<uint32_t>(width, 480));
    const int pictureHeight = int(height + kCaptionHeight + 8 + 20 * legendRows);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pictureWidth, pictureHeight),
                    cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    SetColour(cr.get(), kBand);
    cairo_paint(cr.get());
    Surface image = GreySurface(yuy2, 2, pitch, width, height);
    const double top = kCaptionHeight;
    DrawImage(cr.get(), image.get(), 0, top, 1.0);
    std::vector<uint64_t> tested(regions.size(), 0);
    // The tints of all regions go down before any failing block, so a region that overlaps an
    // earlier one cannot tint over its failures.
    for (size_t i = 0; i < regions.size(); ++i)
        tested[i] = TintTestedBlocks(cr.get(), regions[i], top, kRegionColours[i % 3]);
    for (const PreviewRegion& region : regions)
        FillFailingBlocks(cr.get(), region, top);
    Text(cr.get(), 8, 19, caption, 14, kText);
    // Rows are 20 apart, matching the 20 per row in pictureHeight. For a height of 480 the first
    // baseline is at 28 + 480 + 20 = 528.
    for (size_t i = 0; i < regions.size(); ++i)
        LegendEntry(cr.get(), 8, top + height + 20 + 20 * double(i), kRegionColours[i % 3], 0.8,
                    PreviewLegend(regions[i], tested[i]));
    LegendEntry(cr.get(), 8, top + height + 20 + 20 * double(regions.size()), kNoMatch, 0.8,
                "failing in the region's first comparison");
    return Save(surface.get(), path, error);
}

namespace {

// A round step for the time axis: 1, 2 or 5 times a power of ten seconds,
// giving at most about ten labels.
double AxisStepSeconds(double seconds)
{
    // The floor of a millisecond keeps log10 finite for an empty run. For 300 s, raw is 30 and
    // power is 10; 10 and 20 are too small, so the step is 50 s and the axis has seven labels.
    double raw = std::max(seconds / 10.0, 0.001);
    double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    // Ten times the power should already have reached raw in the loop; this covers rounding in
    // log10 and pow.
    return 10 * power;
}

// From two minutes on the label is minutes and seconds, with fractions dropped. A 300 s axis reads
// 0 s, 50 s, 100 s, 2:30, 3:20 and so on.
std::string SecondsLabel(double seconds)
{
    char text[32];
    if (seconds >= 120)
        std::snprintf(text, sizeof text, "%d:%02d", int(seconds) / 60, int(seconds) % 60);
    else
        std::snprintf(text, sizeof text, "%g s", std::round(seconds * 1000) / 1000);
    return text;
}

void DrawTimeline(cairo_t* cr, double width, double height, const std::string& title,
                  const std::vector<TimelineRegion>& regions, int64_t endTime,
                  const std::vector<TimeSpan>& losses)
{
    const double left = 90, right = width - 20, top = 40, lane = 34;
    // A run with endTime 0 would otherwise divide by zero in X.
    const double seconds = std::max(double(endTime) / VP_TICKS_PER_SECOND, 0.001);
    // Maps ticks to a horizontal position, clamped so that times outside the run land on the axis
    // ends. At a width of 1000 the axis runs from 90 to 980, and the middle of the run falls on
    // 535.
    auto X = [&](int64_t t) {
        return left +
               (right - left) * std::clamp(double(t) / VP_TICKS_PER_SECOND / seconds, 0.0, 1.0);
    };
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const Colour ink = {0.1, 0.1, 0.1};
    Text(cr, left, 24, title, 14, ink);
    const double axisY = top + lane * regions.size() + 6;
    for (size_t i = 0; i < regions.size(); ++i) {
        const double y = top + lane * i;
        Text(cr, 10, y + 21, "region " + std::to_string(regions[i].id), 12, ink);
        cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
        cairo_rectangle(cr, left, y + 6, right - left, lane - 12);
        cairo_fill(cr);
        SetColour(cr, kRegionColours[i % 3]);
        for (const MotionInterval& in : regions[i].intervals) {
            // An open interval has no end to use yet, so its bar runs to the end of the picture's
            // time.
            double x0 = X(in.startTime), x1 = in.open ? X(endTime) : X(in.endTime);
            // A very short motion still gets a bar 1.5 wide, or it could vanish on a long axis.
            cairo_rectangle(cr, x0, y + 6, std::max(x1 - x0, 1.5), lane - 12);
        }
        cairo_fill(cr);
    }
    // Over the lanes: a region keeps its last state through an outage, but
    // nothing was evaluated then.
    for (const TimeSpan& loss : losses) {
        cairo_set_source_rgba(cr, 0.45, 0.45, 0.45, 0.6);
        cairo_rectangle(cr, X(loss.start), top - 4, std::max(X(loss.end) - X(loss.start), 1.0),
                        axisY - top + 4);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, left, axisY + 0.5);
    cairo_line_to(cr, right, axisY + 0.5);
    const double step = AxisStepSeconds(seconds);
    // The small allowance keeps the label at the very end when repeated adding has pushed s
    // slightly past the total.
    for (double s = 0; s <= seconds + 1e-9; s += step) {
        double x = left + (right - left) * s / seconds;
        // Ticks join the axis line in one path, stroked after the loop. Writing a label moves the
        // current point but keeps the path, so each tick begins with its own move.
        cairo_move_to(cr, x + 0.5, axisY);
        cairo_line_to(cr, x + 0.5, axisY + 5);
        std::string label = SecondsLabel(s);
        Text(cr, x - TextWidth(cr, label, 11) / 2, axisY + 18, label, 11, ink);
        // Text has changed the source, and the stroke after the loop uses whichever was set last.
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    }
    cairo_stroke(cr);
    double x = left, y = height - 10;
    Colour motion = kRegionColours[0];
    x = LegendEntry(cr, x, y, motion, 1.0, "motion (a colour per region)", ink);
    x = LegendEntry(cr, x, y, {0.85, 0.85, 0.85}, 1.0, "still", ink);
    if (!losses.empty())
        LegendEntry(cr, x, y, {0.45, 0.45, 0.45}, 0.6, "stream lost", ink);
}

} // namespace

bool WriteTimeline(const std::string& path, const std::string& title,
                   const std::vector<TimelineRegion>& regions, int64_t endTime,
                   const std::vector<TimeSpan>& losses, std::string& error)
{
    // The 40 and 34 repeat top and lane in DrawTimeline and must change with them; the last 60
    // hold the axis, its labels and the legend. Two regions give 168, with the axis at 114 and the
    // legend's baseline at 158.
    const double width = 1000, height = 40 + 34 * regions.size() + 60;
    // The match is case-sensitive and needs a name before the suffix: "run.svg" gives SVG, while
    // "run.SVG" or a bare ".svg" gives PNG.
    bool svg = path.size() > 4 && path.compare(path.size() - 4, 4, ".svg") == 0;
    // Declared before the surface so that it is destroyed after it: an SVG surface may write to
    // this string until it is finished.
    std::string text;
    Surface surface(svg ? cairo_svg_surface_create_for_stream(AppendBytes, &text, width, height)
                        : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(width), int(height)),
                    cairo_surface_destroy);
    // Cairo returns an error object rather than null when creation fails, so the status has to be
    // asked for.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot write '" + path +
                "': " + cairo_status_to_string(cairo_surface_status(surface.get()));
        return false;
    }
    {
        // The inner block releases the context before the surface is saved or finished.
        Context cr(cairo_create(surface.get()), cairo_destroy);
        DrawTimeline(cr.get(), width, height, title, regions, endTime, losses);
    }
    if (!svg)
        return Save(surface.get(), path, error);
    // The SVG text is complete only once the surface is finished, and a failure while writing it
    // shows in the status afterwards.
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        error = "cannot write '" + path +
                "': " + cairo_status_to_string(cairo_surface_status(surface.get()));
        return false;
    }
    return WriteFileWhole(path, text, error);
}

} // namespace kest_tool

namespace kest_tool {
namespace {

const Colour kHeat = {1.0, 0.1, 0.05};
const Colour kRaised = {1.0, 0.75, 0.0};

// A label centred in a block, where it fits.
void BlockLabel(cairo_t* cr, double x, double y, double w, double h, const std::string& text)
{
    // Text shrinks with the block: a height of 16 gives size 9.6, and below a height of 10 the
    // size drops under 6 and the label is left out.
    const double size = std::min(11.0, h * 0.6);
    const double tw = TextWidth(cr, text, size);
    if (tw > w - 2 || size < 6)
        return;
    // A black copy one pixel down and to the right keeps the light text readable on bright blocks.
    // Adding a third of the size to the middle puts the baseline where the letters look centred.
    Text(cr, x + (w - tw) / 2 + 1, y + h / 2 + size / 3 + 1, text, size, {0, 0, 0});
    Text(cr, x + (w - tw) / 2, y + h / 2 + size / 3, text, size, kText);
}

// The first frame under a caption band, as the other pictures draw it.
Surface FramePanel(cairo_t* cr, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                   uint32_t height, double top)
{
    // The image is painted before the function returns, so callers may drop the returned surface.
    Surface image = GreySurface(yuy2, 2, pitch, width, height);
    DrawImage(cr, image.get(), 0, top, 1.0);
    return image;
}

void ShadeIgnored(cairo_t* cr, const BlockGrid& grid, const std::vector<uint16_t>& map, double top)
{
    const double bw = grid.blockWidth, bh = grid.blockHeight;
    for (uint32_t r = 0; r < grid.rows; ++r)
        for (uint32_t c = 0; c < grid.columns; ++c)
            if (!VP_ENTRY_TESTED(map[size_t(r) * grid.columns + c]))
                cairo_rectangle(cr, c * bw, top + r * bh, bw, bh);
    SetColour(cr, kIgnored, 0.65);
    cairo_fill(cr);
}

std::string Percent(double share)
{
    char text[16];
    // Whole numbers start at 9.5 %, where rounding reaches two digits, so labels stay within three
    // characters: 0.034 gives "3.4", 0.5 gives "50" and 1 gives "100".
    std::snprintf(text, sizeof text, share >= 0.095 ? "%.0f" : "%.1f", 100 * share);
    return text;
}

// The heat of a block that failed in the given share of the evaluations:
// rising fast at first, so that a block that fails now and then shows, and
// one that fails all the time stands out.
double HeatAlpha(double share)
{
    // Shares of 0.01, 0.25 and 1 give 0.085, 0.425 and 0.85, so the frame shows through even a
    // block that failed every time.
    return 0.85 * std::sqrt(share);
}

// A scale from 0 to 100 % in the heat's colours.
void HeatScale(cairo_t* cr, double x, double y)
{
    // The eleven swatches go through HeatAlpha as the blocks do, so a change to the curve changes
    // the scale with it.
    Text(cr, x, y, "failed in:", 12, kText);
    x += TextWidth(cr, "failed in:", 12) + 8;
    for (int k = 0; k <= 10; ++k) {
        SetColour(cr, kHeat, HeatAlpha(k / 10.0));
        cairo_rectangle(cr, x + 18 * k, y - 10, 18, 12);
        cairo_fill(cr);
    }
    Text(cr, x + 18 * 11 + 6, y, "0 to 100 % of the evaluations (the number: %)", 12, kText);
}

} // namespace

bool WriteHeatmap(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                  uint32_t height, const std::vector<HeatmapRegion>& regions,
                  const std::string& caption, std::string& error)
{
    // The extra 24 hold the line of text under each panel's frame. Two regions at a height of 480
    // give 28 + 2 * 504 + 24 + 8 = 1068.
    const double panel = height + 24.0;
    const int pictureWidth = int(std::max<uint32_t>(width, 560));
    const int pictureHeight = int(kCaptionHeight + panel * regions.size() + kLegendHeight + 8);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pictureWidth, pictureHeight),
                    cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    SetColour(cr.get(), kBand);
    cairo_paint(cr.get());
    Text(cr.get(), 8, 19, caption, 14, kText);
    for (size_t i = 0; i < regions.size(); ++i) {
        const HeatmapRegion& region = regions[i];
        const double top = kCaptionHeight + panel * i;
        FramePanel(cr.get(), yuy2, pitch, width, height, top);
        const BlockGrid& g = region.grid;
        const double bw = g.blockWidth, bh = g.blockHeight;
        uint64_t failed = 0;
        for (uint32_t r = 0; r < g.rows; ++r)
            for (uint32_t c = 0; c < g.columns; ++c) {
                const uint32_t n = region.failures[size_t(r) * g.columns + c];
                // Blocks without a failure stay clear and unlabelled, and the second test keeps
                // the division below from a zero count.
                if (n == 0 || region.evaluations == 0)
                    continue;
                // Counts blocks that failed at least once, not the failures themselves.
                ++failed;
                const double share = double(n) / double(region.evaluations);
                SetColour(cr.get(), kHeat, HeatAlpha(share));
                cairo_rectangle(cr.get(), c * bw, top + r * bh, bw, bh);
                cairo_fill(cr.get());
                BlockLabel(cr.get(), c * bw, top + r * bh, bw, bh, Percent(share));
            }
        ShadeIgnored(cr.get(), g, region.map, top);
        GridLines(cr.get(), 0, top, bw, bh, g.columns, g.rows, kGrid, 0.35);
        Text(cr.get(), 8, top + height + 17,
             "region " + std::to_string(region.id) + " (" + region.settings + "): " +
                 std::to_string(region.evaluations) + " evaluations, " + std::to_string(failed) +
                 " of " + std::to_string(g.Blocks()) + " blocks failed in any",
             12, kText);
    }
    double x = 8, y = pictureHeight - 10;
    x = LegendEntry(cr.get(), x, y, kIgnored, 1.0, "ignored");
    HeatScale(cr.get(), x, y);
    return Save(surface.get(), path, error);
}

bool WriteCalibration(const std::string& path, const uint8_t* yuy2, uint32_t pitch, uint32_t width,
                      uint32_t height, const BlockGrid& grid, const std::vector<uint16_t>& chosen,
                      uint32_t regionThreshold, const std::string& caption,
                      const std::string& summary, std::string& error)
{
    const int pictureWidth = int(std::max<uint32_t>(width, 560));
    const int pictureHeight = int(kCaptionHeight + height + 24 + kLegendHeight + 8);
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pictureWidth, pictureHeight),
                    cairo_surface_destroy);
    Context cr(cairo_create(surface.get()), cairo_destroy);
    SetColour(cr.get(), kBand);
    cairo_paint(cr.get());
    Text(cr.get(), 8, 19, caption, 14, kText);
    const double top = kCaptionHeight;
    FramePanel(cr.get(), yuy2, pitch, width, height, top);
    const double bw = grid.blockWidth, bh = grid.blockHeight;
    // At least 1, so that a region threshold already at the maximum does not make the divisor
    // zero.
    const double span = std::max(1.0, double(VP_THRESHOLD_MAX) - regionThreshold);
    for (uint32_t r = 0; r < grid.rows; ++r)
        for (uint32_t c = 0; c < grid.columns; ++c) {
            const uint16_t entry = chosen[size_t(r) * grid.columns + c];
            // The high byte of a map entry is its threshold: 0x1E00 >> 8 is 30.
            const uint32_t threshold = entry >> 8;
            // Passing this test also means the unsigned subtraction below cannot wrap.
            if (!VP_ENTRY_TESTED(entry) || threshold <= regionThreshold)
                continue;
            // The tint starts just above 0.25 for a small rise and reaches 0.75 at
            // VP_THRESHOLD_MAX.
            SetColour(cr.get(), kRaised, 0.25 + 0.5 * (threshold - regionThreshold) / span);
            cairo_rectangle(cr.get(), c * bw, top + r * bh, bw, bh);
            cairo_fill(cr.get());
            BlockLabel(cr.get(), c * bw, top + r * bh, bw, bh, std::to_string(threshold));
        }
    ShadeIgnored(cr.get(), grid, chosen, top);
    GridLines(cr.get(), 0, top, bw, bh, grid.columns, grid.rows, kGrid, 0.35);
    Text(cr.get(), 8, top + height + 17, summary, 12, kText);
    double x = 8, y = pictureHeight - 10;
    x = LegendEntry(cr.get(), x, y, kRaised, 0.6,
                    "threshold raised (value written in; the region's is " +
                        std::to_string(regionThreshold) + ")");
    LegendEntry(cr.get(), x, y, kIgnored, 1.0,
                "ignored: fails at " + std::to_string(VP_THRESHOLD_MAX));
    return Save(surface.get(), path, error);
}

} // namespace kest_tool
