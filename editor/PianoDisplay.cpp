/*
 * Draws the info card and maps a mouse position to one of three click zones. Geometry derives
 * everything from the card's size: an 8-pixel inset content box, an arrow zone at each end, and a
 * text area between them. Both paint and zoneAt build it from the current size, so the zones a
 * click hits match the arrows drawn. paint reads only the public fields the editor writes. `empty`
 * and `loading` choose between a prompt and a title with subtitle, and between a progress bar and
 * an error line.
 */
#include "editor/PianoDisplay.h"

namespace
{
struct Geometry
{
    // cw and ch are the card less 8 pixels on each side. `a` is the arrow zone width, capped at
    // 36. tw and th are the text area, which starts at x 56. Example: a 400×80 card gives cw 384,
    // ch 64, a 36, tw 288, th 56.
    float cw, ch, a, tw, th;
    explicit Geometry(float w, float h)
        : cw(juce::jmax(w - 16.0f, 0.0f)), ch(juce::jmax(h - 16.0f, 0.0f)), a(juce::jmin(36.0f, cw)),
          tw(juce::jmax(w - 112.0f, 0.0f)), th(juce::jmax(h - 24.0f, 0.0f))
    {
    }
};

bool inside(juce::Point<float> p, float x, float y, float w, float h) noexcept
{
    // The box is half-open, so a point on its right or bottom edge is outside it.
    return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h;
}

int roundInt(float v) { return juce::roundToInt(v); }

/** Text fitted into `area` the framework's way: squeezed horizontally down to its default
    limit, then cut with an ellipsis. */
void drawFitted(juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area, juce::Justification j, int lines)
{
    g.drawFittedText(text, area, j, lines);
}
} // namespace

int PianoDisplay::zoneAt(juce::Point<float> p, float width, float height) noexcept
{
    const Geometry geo(width, height);
    // The left zone is tested first. On a 60-pixel-wide card (cw 44, a 36), the zones span x 8–44
    // and 16–52, so x 30 returns -1.
    if (inside(p, 8.0f, 8.0f, geo.a, geo.ch))
        return -1;
    if (inside(p, 8.0f + geo.cw - geo.a, 8.0f, geo.a, geo.ch))
        return 1;
    return 0;
}

void PianoDisplay::mouseMove(const juce::MouseEvent& event)
{
    const int zone = zoneAt(event.position, static_cast<float>(getWidth()), static_cast<float>(getHeight()));
    if (zone != hover)
    {
        hover = zone;
        repaint();
    }
    // The cursor is set on every move because the whole card is clickable, not only the arrows.
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void PianoDisplay::mouseExit(const juce::MouseEvent&)
{
    // Clears the arrow highlight when the mouse leaves the card.
    hover = 0;
    repaint();
}

void PianoDisplay::mouseUp(const juce::MouseEvent& event)
{
    const int zone = zoneAt(event.position, static_cast<float>(getWidth()), static_cast<float>(getHeight()));
    // The zone is taken at the release point, not where the press began.
    const auto& callback = zone < 0 ? onPrev : zone > 0 ? onNext : onClick;
    if (callback)
        callback();
}

void PianoDisplay::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    const Geometry geo(w, h);

    g.setColour(juce::Colour(0xff131317));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 12.0f);
    g.setColour(juce::Colour(0x16ffffff));
    g.drawRoundedRectangle(0.5f, 0.5f, juce::jmax(w - 1.0f, 0.0f), juce::jmax(h - 1.0f, 0.0f), 12.0f, 1.0f);

    // Both arrows are centred vertically in the content box, and each is centred horizontally in
    // its own zone.
    const float cy = 8.0f + geo.ch / 2.0f;
    {
        const float cx = 8.0f + geo.a / 2.0f;
        juce::Path left;
        left.addTriangle(cx + 5.0f, cy - 9.0f, cx + 5.0f, cy + 9.0f, cx - 6.0f, cy);
        g.setColour(juce::Colour(hover == -1 ? 0xffececee : 0xff8f8f96));
        g.fillPath(left);
    }
    {
        const float cx = 8.0f + geo.cw - geo.a / 2.0f;
        juce::Path right;
        right.addTriangle(cx - 5.0f, cy - 9.0f, cx - 5.0f, cy + 9.0f, cx + 6.0f, cy);
        g.setColour(juce::Colour(hover == 1 ? 0xffececee : 0xff8f8f96));
        g.fillPath(right);
    }

    const float tw = geo.tw;
    const float th = geo.th;
    // The prompt appears only when nothing is loaded and nothing is loading. An empty card that is
    // loading shows "Cargando…" in the title slot instead.
    if (empty && !loading)
    {
        g.setColour(juce::Colour(0xffececee));
        g.setFont(juce::Font(20.0f, juce::Font::bold));
        g.drawText(juce::String::fromUTF8(hasLibrary ? "Elige un piano" : "Carga un piano .npno"),
                   juce::Rectangle<float>(56.0f, 12.0f, tw, th / 2.0f), juce::Justification::centredBottom, true);
        g.setColour(juce::Colour(0xff8f8f96));
        g.setFont(juce::Font(13.0f));
        drawFitted(g,
                   juce::String::fromUTF8(hasLibrary ? "Haz clic para ver tu biblioteca"
                                                     : "Abre un archivo, añade la carpeta de tu librería o muestrea un instrumento"),
                   { 56, roundInt(12.0f + th / 2.0f), roundInt(tw), roundInt(th - th / 2.0f) }, juce::Justification::centredTop, 2);
    }
    else
    {
        g.setColour(juce::Colour(0xffececee));
        g.setFont(juce::Font(24.0f, juce::Font::bold));
        // The title gets the top 58% of th. With th 56, it is 32 pixels tall, and the subtitle
        // starts at y 44 with a height of 24.
        drawFitted(g, empty ? juce::String::fromUTF8("Cargando…") : title,
                   { 56, 12, roundInt(tw), roundInt(0.58f * th) }, juce::Justification::centredBottom, 1);
        g.setColour(juce::Colour(0xff8f8f96));
        g.setFont(juce::Font(13.0f));
        drawFitted(g, subtitle, { 56, roundInt(12.0f + 0.58f * th), roundInt(tw), roundInt(th - 0.58f * th) },
                   juce::Justification::centredTop, 1);
    }

    if (loading)
    {
        // The bar is 3 pixels tall and sits 10 pixels above the card's bottom, under the text
        // area.
        const float y = juce::jmax(h - 10.0f, 0.0f);
        g.setColour(juce::Colour(0x14ffffff));
        g.fillRoundedRectangle(56.0f, y, tw, 3.0f, 1.5f);
        // NaN counts as 0, and the result is clamped to at least 0.02, so the bar always shows.
        // With tw 288, that minimum is about 5.8 pixels.
        const float p = juce::jlimit(0.02f, 1.0f, std::isnan(progress) ? 0.0f : progress);
        g.setColour(juce::Colour(0xffffb547));
        g.fillRoundedRectangle(56.0f, y, juce::jmax(tw * p, 0.0f), 3.0f, 1.5f);
    }
    else if (error.isNotEmpty())
    {
        // The error line is at most 18 pixels tall and ends 4 pixels above the bottom. With h 80,
        // hb is 72, so the line runs from y 58 to 76.
        const float hb = juce::jmax(h - 8.0f, 0.0f);
        g.setColour(juce::Colour(0xffff6b6b));
        g.setFont(juce::Font(12.0f));
        drawFitted(g, error, { 56, roundInt(4.0f + hb - juce::jmin(hb, 18.0f)), roundInt(tw), roundInt(juce::jmin(hb, 18.0f)) },
                   juce::Justification::centred, 1);
    }
}
