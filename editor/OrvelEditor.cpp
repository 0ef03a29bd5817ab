#include "editor/OrvelEditor.h"

#include "plugin/PluginProcessor.h"

namespace
{
constexpr int kRowHeight = 26;
constexpr int kNameWidth = 220;
constexpr int kMargin = 8;
constexpr const char* kPanelNames[] = { "Piano", "Órgano", "Samples", "Synth", "FM" };
} // namespace

OrvelEditor::OrvelEditor(OrvelProcessor& owner)
    : juce::AudioProcessorEditor(owner),
      orvel(owner),
      keyboard(owner.keyboardState, juce::MidiKeyboardComponent::horizontalKeyboard)
{
    title.setText("Sonvara Orvel", juce::dontSendNotification);
    title.setFont(juce::Font(20.0f, juce::Font::bold));
    addAndMakeVisible(title);
    addAndMakeVisible(status);

    // One row per parameter, in host order, each control bound to its parameter by ID.
    auto& tree = owner.apvts;
    for (auto* parameter : owner.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
        if (ranged == nullptr)
            continue;
        const auto paramId = ranged->getParameterID();
        Row row;
        row.name = std::make_unique<juce::Label>(juce::String(), ranged->getName(64));
        if (dynamic_cast<juce::AudioParameterBool*>(ranged) != nullptr)
        {
            auto button = std::make_unique<juce::ToggleButton>(juce::String::fromUTF8("Activado"));
            row.buttonAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment>(
                tree, paramId, *button);
            row.control = std::move(button);
        }
        else if (auto* choice = dynamic_cast<juce::AudioParameterChoice*>(ranged))
        {
            auto box = std::make_unique<juce::ComboBox>();
            box->addItemList(choice->choices, 1);
            row.comboAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment>(
                tree, paramId, *box);
            row.control = std::move(box);
        }
        else
        {
            auto slider = std::make_unique<juce::Slider>(juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight);
            slider->setTextBoxStyle(juce::Slider::TextBoxRight, false, 90, kRowHeight - 6);
            row.sliderAttachment = std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment>(
                tree, paramId, *slider);
            row.control = std::move(slider);
        }
        rowsHolder.addAndMakeVisible(*row.name);
        rowsHolder.addAndMakeVisible(*row.control);
        rows.push_back(std::move(row));
    }
    rowsView.setViewedComponent(&rowsHolder, false);
    rowsView.setScrollBarsShown(true, false);
    addAndMakeVisible(rowsView);
    addAndMakeVisible(keyboard);

    owner.changeBroadcaster.addChangeListener(this);
    owner.library.addChangeListener(this);

    setResizable(true, true);
    setResizeLimits(520, 360, 2000, 1600);
    setSize(760, 600);
    refreshStatus();
    startTimerHz(15);
}

OrvelEditor::~OrvelEditor()
{
    stopTimer();
    orvel.changeBroadcaster.removeChangeListener(this);
    orvel.library.removeChangeListener(this);
}

void OrvelEditor::paint(juce::Graphics& g)
{
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void OrvelEditor::resized()
{
    auto area = getLocalBounds().reduced(kMargin);
    title.setBounds(area.removeFromTop(30));
    status.setBounds(area.removeFromTop(24));
    keyboard.setBounds(area.removeFromBottom(80));
    area.removeFromBottom(kMargin);
    rowsView.setBounds(area);

    const int width = area.getWidth() - rowsView.getScrollBarThickness();
    rowsHolder.setSize(width, static_cast<int>(rows.size()) * kRowHeight);
    int y = 0;
    for (auto& row : rows)
    {
        row.name->setBounds(0, y, kNameWidth, kRowHeight);
        row.control->setBounds(kNameWidth, y + 2, juce::jmax(0, width - kNameWidth - kMargin), kRowHeight - 4);
        y += kRowHeight;
    }
}

void OrvelEditor::changeListenerCallback(juce::ChangeBroadcaster*)
{
    refreshStatus();
}

void OrvelEditor::timerCallback()
{
    const int panel = orvel.pendingPanel.exchange(-1);
    if (panel >= 0 && panel < 5)
        title.setText(juce::String::fromUTF8("Sonvara Orvel · ") + juce::String::fromUTF8(kPanelNames[panel]),
                      juce::dontSendNotification);
    refreshStatus();
}

void OrvelEditor::refreshStatus()
{
    juce::String text;
    {
        const juce::ScopedLock lock(orvel.statusLock);
        text = orvel.statusText;
    }
    if (text.isEmpty())
        text = juce::String::fromUTF8("Voces sonando: ") + juce::String(orvel.activeVoices.load());
    status.setText(text, juce::dontSendNotification);
}
