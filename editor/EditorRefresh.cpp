/*
 * Refreshes the view of the current section. The synth (3) or FM (4) panel updates itself first.
 * Then every field of the info card is copied from `cardFor`'s result, and the card is repainted
 * once.
 */
#include "editor/EditorPanels.h"
#include "editor/EditorTexts.h"
#include "editor/OrvelEditor.h"

void OrvelEditor::refresh()
{
    if (currentPanel == 3)
        synthPanel->update();
    else if (currentPanel == 4)
        fmPanel->update();

    const auto card = cardFor(currentPanel, cardSourcesFor(currentPanel, processorRef));
    pianoDisplay.title = card.title;
    pianoDisplay.subtitle = card.subtitle;
    pianoDisplay.error = card.error;
    pianoDisplay.loading = card.loading;
    pianoDisplay.progress = card.progress;
    pianoDisplay.hasLibrary = card.hasLibrary;
    pianoDisplay.empty = card.empty;
    pianoDisplay.repaint();
}
