/*
 * Builds the about text (product line, notices, development notes and third-party credits),
 * appends the licence kept as an embedded resource, and shows all of it in a read-only, scrolling
 * TextEditor inside a dialog window. `show` launches the dialog asynchronously and keeps it in a
 * SafePointer, so a second call brings the existing window forward instead of making another, and
 * `window` reports null once the dialog is deleted. `ShutdownCloser` is created when a window is
 * first shown; when JUCE deletes its DeletedAtShutdown objects, it deletes a window that is still
 * open.
 */
#include "editor/AboutWindow.h"

#include "LicenceData.h"

#ifndef JucePlugin_VersionString
 // Fallback used in the first line of `aboutText` when the build passes no version.
 #define JucePlugin_VersionString "0.1.0"
#endif

namespace sv::about
{
namespace
{
// Starting size of the content; the dialog is resizable, and `resized` refits the view to whatever
// size it gets.
constexpr int kWidth = 720;
constexpr int kHeight = 620;
// Margin on every side between the content's edge and the text view.
constexpr int kInset = 8;
constexpr float kFontHeight = 12.5f;
const juce::Colour kViewBackground { 0xff111216 };
const juce::Colour kViewText { 0xffd8d8dc };
const juce::Colour kWindowBackground { 0xff0b0b0e };

// Built from JUCE's compile-time version macros as "major.minor.build".
juce::String juceVersion()
{
    return juce::String(JUCE_MAJOR_VERSION) + "." + juce::String(JUCE_MINOR_VERSION) + "."
         + juce::String(JUCE_BUILDNUMBER);
}

/** The text above the licence. */
juce::String aboutText()
{
    // Lines with non-ASCII characters go through fromUTF8 so their bytes are read as UTF-8;
    // pure-ASCII lines are streamed in directly.
    juce::String t;
    t << "Sonvara Orvel " << JucePlugin_VersionString << "\n";
    t << juce::String::fromUTF8("Un instrumento de teclado de Sonvarex. Software libre: puedes usarlo, estudiarlo, "
                                "cambiarlo y compartirlo según la GNU Affero General Public License, versión 3.\n");
    t << juce::String::fromUTF8("Código fuente: va con cada copia del programa; el texto de la licencia está en "
                                "resources/AGPL-3.0.txt y al final de esta ventana.\n");
    t << "\n";
    t << "AVISO\n";
    t << juce::String::fromUTF8(
        "· Este programa está en desarrollo. Lo usas bajo tu propia responsabilidad y sin garantía de ningún tipo.\n"
        "· El muestreador envía mensajes MIDI y de sistema exclusivo a tu instrumento; alguno de ellos puede "
        "cambiar sus ajustes. Haz una copia de seguridad de tu instrumento antes de muestrearlo.\n"
        "· Lo que muestrees o exportes a partir de sonidos de otros es para tu uso personal: no lo redistribuyas.\n"
        "· Orvel no envía nada fuera de tu ordenador: no hay cuentas, ni telemetría, ni conexiones a internet.\n"
        "· El aviso legal completo es la licencia que sigue; también está en el código fuente.\n");
    t << "\n";
    t << juce::String::fromUTF8("CÓMO SE DESARROLLA\n");
    t << juce::String::fromUTF8(
        "Orvel se escribe en C++ sobre JUCE. Los lectores de archivos y los motores de sonido solo dependen de la "
        "biblioteca estándar y se prueban sin ventanas; cada lector se somete a fuzzing. Los archivos de prueba los "
        "crean las propias pruebas: el proyecto no incluye sonidos de nadie. Orvel no incluye sonidos: abre las "
        "librerías que ya tienes o muestrea tus instrumentos.\n");
    t << "\n";
    t << juce::String::fromUTF8("CRÉDITOS Y LICENCIAS DE TERCEROS\n");
    // The version string sits between two UTF-8 pieces of the same credit line.
    t << juce::String::fromUTF8("· JUCE ") << juceVersion()
      << juce::String::fromUTF8(" (Raw Material Software): interfaz, audio, MIDI y plug-ins. GPL v3 (módulos "
                                "juce_core, juce_events, juce_audio_basics y juce_audio_devices: ISC).\n");
    t << juce::String::fromUTF8("· FLAC (Xiph.Org): compresión sin pérdida del audio de las librerías .svm, a "
                                "través de JUCE. Licencia BSD de 3 cláusulas.\n");
    t << juce::String::fromUTF8("· Ogg Vorbis (Xiph.Org): formatos de audio de JUCE. Licencia BSD de 3 "
                                "cláusulas.\n");
    t << juce::String::fromUTF8("· zlib (Jean-loup Gailly y Mark Adler): compresión, a través de JUCE. Licencia "
                                "zlib.\n");
    t << juce::String::fromUTF8("· libpng y libjpeg (IJG): imágenes de la interfaz, a través de JUCE. Licencias "
                                "libpng e IJG.\n");
    t << juce::String::fromUTF8("· SDK de VST3 (Steinberg Media Technologies): el plug-in VST3, incluido en JUCE. "
                                "GPL v3. VST es una marca registrada de Steinberg Media Technologies GmbH.\n");
    t << juce::String::fromUTF8("· SDK de LV2 (lv2plug.in): el plug-in LV2, incluido en JUCE. Licencia ISC.\n");
    // Has no trailing newline; `text` adds the blank lines before the licence rule.
    t << juce::String::fromUTF8("Estas licencias piden conservar sus avisos de copyright; sus textos completos "
                                "están en el código fuente de cada proyecto.");
    return t;
}

/** The window's content: the text view, inset by a margin. */
class Content : public juce::Component
{
public:
    Content()
    {
        view.setReadOnly(true);
        // The second argument wraps long lines at the view's width, so the text needs no
        // horizontal scrolling.
        view.setMultiLine(true, true);
        view.setCaretVisible(false);
        view.setScrollbarsShown(true);
        view.setFont(juce::Font(juce::Font::getDefaultMonospacedFontName(), kFontHeight, juce::Font::plain));
        view.setColour(juce::TextEditor::backgroundColourId, kViewBackground);
        view.setColour(juce::TextEditor::textColourId, kViewText);
        // Both outlines are transparent, so the view draws no border in either focus state.
        view.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
        view.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
        // Calls the namespace's `text`, which is declared in the header, so its definition further
        // down is already visible here.
        view.setText(text(), juce::dontSendNotification);
        // Puts the caret back at the start so the view opens scrolled to the top of the text.
        view.setCaretPosition(0);
        addAndMakeVisible(view);
        // Sized last, after the view is added, so the `resized` call this triggers places the
        // view; the dialog takes its size from this content.
        setSize(kWidth, kHeight);
    }

    ~Content() override = default;

    void resized() override
    {
        // jmax keeps the view's size at zero or more when the window is smaller than the two
        // margins.
        view.setBounds(kInset, kInset, std::max(0, getWidth() - 2 * kInset), std::max(0, getHeight() - 2 * kInset));
    }

private:
    juce::TextEditor view;
};

/** The open about window; empties itself when the window is deleted. */
juce::Component::SafePointer<juce::DialogWindow> open;

/** Deletes an about window that is still open when JUCE's GUI shuts down, which happens when
    the last instance of the plug-in goes and before its code can be unloaded. Made when the
    first window opens; JUCE deletes it at shutdown, newest first, so before the desktop. */
class ShutdownCloser : public juce::DeletedAtShutdown
{
public:
    // Deleting the dialog empties `open`; when no window is open, the pointer is null and the
    // delete does nothing. Clearing `instance` lets a later `ensure` create a new closer.
    ~ShutdownCloser() override
    {
        delete open.getComponent();
        instance = nullptr;
    }

    // Called after every launch; only the first call, or the first after a shutdown, creates the
    // closer.
    static void ensure()
    {
        if (instance == nullptr)
            instance = new ShutdownCloser();
    }

private:
    static inline ShutdownCloser* instance = nullptr;
};
} // namespace

juce::String licenceText()
{
    // Reads exactly the stored number of bytes as UTF-8.
    return juce::String::fromUTF8(sv_licence::AGPL3_0_txt, sv_licence::AGPL3_0_txtSize);
}

juce::String text()
{
    return aboutText() + "\n\n"
         + juce::String::fromUTF8("──────── GNU AFFERO GENERAL PUBLIC LICENSE (texto completo) ────────")
         + "\n\n" + licenceText();
}

juce::DialogWindow* window()
{
    return open.getComponent();
}

void show()
{
    // An open window is raised with the keyboard focus, and no second one is made.
    if (auto* live = open.getComponent())
    {
        live->toFront(true);
        return;
    }

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Acerca de Sonvara Orvel";
    options.dialogBackgroundColour = kWindowBackground;
    // The dialog takes ownership of the content and deletes it with itself.
    options.content.setOwned(new Content());
    options.componentToCentreAround = nullptr;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = false;
    // launchAsync returns at once with the new window; the SafePointer follows it until it is
    // deleted.
    open = options.launchAsync();
    ShutdownCloser::ensure();
}
} // namespace sv::about
