/*
 * Draws one drawbar bound to a parameter with values 0 to 8, and turns the pointer into values.
 * The component's height is a slot plus a label strip below it, and the handle moves down the slot
 * by value × travel / 8. A press begins a gesture, then each press or drag sets the whole value
 * nearest the pointer, and the release ends the gesture. The binding's callback stores the value
 * to show and repaints.
 */
#include "editor/DrawbarControl.h"

#include <cmath>

namespace
{
constexpr int kLabelStrip = 16; ///< footage text under the slot
// Subtracted from the slot to give the handle's travel; the handle itself is 20 px.
constexpr int kHandle = 22;     ///< handle height plus its 1-px margins
} // namespace

DrawbarControl::DrawbarControl(juce::RangedAudioParameter& param, juce::Colour handleColour, juce::String footage)
    : binding(param,
              [this](float v)
              {
                  value = v;
                  repaint();
              }),
      colour(handleColour),
      label(std::move(footage))
{
    binding.sendInitialUpdate();
    setRepaintsOnMouseActivity(true);
}

void DrawbarControl::followParameter()
{
    binding.update();
}

int DrawbarControl::valueForPosition(float y, int height) noexcept
{
    // jmin keeps the slot at zero or more when the control is shorter than the label strip.
    const int slot = height - juce::jmin(height, kLabelStrip);
    const int travel = slot - kHandle;
    if (travel <= 0 || !std::isfinite(y))
        return -1;
    // An offset of 11, half of kHandle, puts the value at the handle's centre. With a height of
    // 136, the slot is 120 and the travel 98, so y = 60 gives 49 / 98 × 8 = 4; y = 0 gives −0.9,
    // which rounds to −1 and is clamped to 0.
    const double v = std::round((static_cast<double>(y) - 11.0) / travel * 8.0); // halves away from zero
    return static_cast<int>(juce::jlimit(0.0, 8.0, v));
}

void DrawbarControl::setFromPointer(float y)
{
    const int v = valueForPosition(y, getHeight());
    if (v >= 0)
        binding.setValueAsPartOfGesture(static_cast<float>(v));
}

void DrawbarControl::mouseDown(const juce::MouseEvent& event)
{
    // The probe at y = 0 only tests whether the handle has travel.
    if (valueForPosition(0.0f, getHeight()) < 0)
        return; // no travel: the pointer means nothing here
    // A second press before the release does not begin a second gesture.
    if (!dragging)
    {
        binding.beginGesture();
        dragging = true;
    }
    setFromPointer(event.position.y);
}

void DrawbarControl::mouseDrag(const juce::MouseEvent& event)
{
    if (dragging)
        setFromPointer(event.position.y);
}

void DrawbarControl::mouseUp(const juce::MouseEvent&)
{
    if (dragging)
    {
        binding.endGesture();
        dragging = false;
    }
}

void DrawbarControl::mouseDoubleClick(const juce::MouseEvent&)
{
    if (valueForPosition(0.0f, getHeight()) < 0)
        return;
    // Uses the shown value: any drawn-out value goes to 0, and only 0 goes to 8.
    binding.setValueAsCompleteGesture(value > 0.0f ? 0.0f : 8.0f);
}

void DrawbarControl::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const float slotH = static_cast<float>(h - juce::jmin(h, kLabelStrip));
    const float travel = slotH - static_cast<float>(kHandle);
    // The slot is at most 22 px wide, and narrower controls keep 3 px on each side; the checks
    // below skip parts that are too small to draw.
    const float s = static_cast<float>(juce::jmin(w - 6, 22));
    const float x0 = (static_cast<float>(w) - s) / 2.0f;
    const float v = juce::jlimit(0.0f, 8.0f, value);
    const float offset = v * travel / 8.0f;

    if (s > 0.0f && slotH > 0.0f)
    {
        g.setColour(juce::Colour(0x73000000));
        g.fillRoundedRectangle(x0, 0.0f, s, slotH, 4.0f);
    }

    if (s > 6.0f)
    {
        g.setColour(juce::Colour(0x1fffffff));
        for (int i = 1; i <= 8; ++i)
        {
            // Ticks sit at the handle-centre positions for values 1 to 8, truncated to whole
            // pixels.
            const float ty = std::trunc(11.0f + static_cast<float>(i) * travel / 8.0f);
            g.fillRect(x0 + 3.0f, ty, s - 6.0f, 1.0f);
        }
    }

    g.setColour(juce::Colour(0xff2a2a30));
    g.fillRect(x0 + 6.0f, 0.0f, juce::jmax(0.0f, s - 12.0f), juce::jmax(0.0f, offset + 2.0f));

    // Height 20 at offset + 1 leaves the 1-px margins that make up kHandle.
    const juce::Rectangle<float> handle(x0 + 1.0f, offset + 1.0f, juce::jmax(0.0f, s - 2.0f), 20.0f);
    g.setColour(colour);
    g.fillRoundedRectangle(handle, 4.0f);
    const bool lit = isMouseOverOrDragging();
    g.setColour(juce::Colour(lit ? 0xffffb547 : 0x59000000));
    g.drawRoundedRectangle(handle, 4.0f, 1.0f);

    // A weighted brightness of the handle colour chooses black or white for the number, so it
    // contrasts with the handle.
    const float brightness = std::sqrt(0.241f * colour.getFloatRed() * colour.getFloatRed()
                                       + 0.691f * colour.getFloatGreen() * colour.getFloatGreen()
                                       + 0.068f * colour.getFloatBlue() * colour.getFloatBlue());
    g.setColour(brightness > 0.5f ? juce::Colours::black : juce::Colours::white);
    g.setFont(juce::Font(12.0f, juce::Font::bold));
    g.drawText(juce::String(juce::roundToInt(value)), handle, juce::Justification::centred, false);

    // The label takes 14 px at the bottom, or less on a shorter control.
    const int labelH = juce::jmin(h, 14);
    g.setColour(juce::Colour(0xff8f8f96));
    g.setFont(juce::Font(10.5f));
    g.drawText(label, juce::Rectangle<int>(0, h - labelH, w, labelH), juce::Justification::centred, false);
}
