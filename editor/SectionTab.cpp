/*
 * Drives one header tab: the parameter binding keeps `on` in step with the section's On parameter
 * and repaints, `mouseUp` splits a click between the light (toggling that parameter) and the
 * caption (`onClick`), and `paint` draws both from `on` and `selected`.
 */
#include "editor/SectionTab.h"

SectionTab::SectionTab(juce::RangedAudioParameter& onParam, juce::String caption)
    : binding(onParam,
              [this](float value)
              {
                  // Anything above 0.5 counts as on, so a 0/1 parameter lights at 1, and exactly
                  // 0.5 stays dark.
                  on = value > 0.5f;
                  repaint();
              }),
      name(std::move(caption))
{
    // Runs the callback once with the current value, so the light is right before the editor's
    // first `followParameter`.
    binding.sendInitialUpdate();
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void SectionTab::followParameter()
{
    binding.update();
}

void SectionTab::mouseUp(const juce::MouseEvent& event)
{
    if (!getLocalBounds().toFloat().contains(event.position))
        return; // pressed here but released elsewhere
    // The 30 px strip covers the light, drawn from x 12.5 to 22.5 with its halo reaching 25.5; the
    // caption starts at 32.5.
    if (event.position.x < 30.0f)
        binding.setValueAsCompleteGesture(on ? 0.0f : 1.0f);
    else if (onClick)
        onClick();
}

void SectionTab::paint(juce::Graphics& g)
{
    const float w = static_cast<float>(getWidth());
    const float h = static_cast<float>(getHeight());
    // Inset by half a pixel so the 1 px outline falls on pixel centres; `jmax` keeps the size
    // non-negative for a tab under 1 px.
    const juce::Rectangle<float> b(0.5f, 0.5f, juce::jmax(0.0f, w - 1.0f), juce::jmax(0.0f, h - 1.0f));

    g.setColour(juce::Colour(selected ? 0xff343438 : 0xff131317));
    g.fillRoundedRectangle(b, 7.0f);
    g.setColour(juce::Colour(selected ? 0xb2ffb547 : 0x16ffffff));
    g.drawRoundedRectangle(b, 7.0f, 1.0f);

    // Centres the 10 px light: for h = 30, y0 = 0.5 + 14.5 − 5 = 10.
    const float y0 = 0.5f + (h - 1.0f) / 2.0f - 5.0f;
    g.setColour(juce::Colour(on ? 0xffffb547 : 0x26ffffff));
    g.fillEllipse(12.5f, y0, 10.0f, 10.0f);
    if (on)
    {
        g.setColour(juce::Colour(0x40ffb547));
        g.drawEllipse(9.5f, y0 - 3.0f, 16.0f, 16.0f, 2.0f);
    }

    g.setColour(juce::Colour(selected ? 0xffececee : 0xff8f8f96));
    g.setFont(juce::Font(13.0f, juce::Font::bold));
    g.drawText(name, juce::Rectangle<float>(32.5f, 0.5f, juce::jmax(0.0f, w - 33.0f), juce::jmax(0.0f, h - 1.0f)),
               juce::Justification::centredLeft, true);
}
