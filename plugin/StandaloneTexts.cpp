/*
 * Gives the framework's own texts a Spanish translation and makes it JUCE's current
 * LocalisedStrings. spanish returns the table in the text form LocalisedStrings reads. install
 * sets it only when no mappings exist yet, so mappings set earlier by the program win. use does
 * the same and then queues a task on the message loop. That task walks every top-level window and
 * relabels each text button reading "Options", because that label is set without going through the
 * mappings.
 */
#include "plugin/StandaloneTexts.h"

namespace standaloneTexts
{
namespace
{
/** Gives every text button under `component` that reads `english` its translation. */
void translateButtons(juce::Component& component, const juce::String& english)
{
    // Each component is tested before its children, so the walk covers the whole tree depth first.
    // Only an exact match of the English label is changed. A button already relabelled no longer
    // reads "Options", so a second pass leaves it alone.
    if (auto* button = dynamic_cast<juce::TextButton*>(&component))
        if (button->getButtonText() == english)
            button->setButtonText(TRANS(english));
    for (auto* child : component.getChildren())
        translateButtons(*child, english);
}
} // namespace

juce::String spanish()
{
    // Each line pairs an English key with its Spanish text. The placeholders SIZE, LATENCY and
    // FLNM stay unchanged inside the Spanish side, exactly as in the keys, because the framework
    // replaces those words in the translated text.
    return juce::String::fromUTF8(R"texts(language: Spanish
countries: es

"Options" = "Opciones"
"Audio/MIDI Settings..." = "Ajustes de audio/MIDI…"
"Audio/MIDI Settings" = "Ajustes de audio/MIDI"
"Save current state..." = "Guardar el estado actual…"
"Save current state" = "Guardar el estado actual"
"Load a saved state..." = "Cargar un estado guardado…"
"Load a saved state" = "Cargar un estado guardado"
"Reset to default state" = "Volver al estado inicial"
"Error whilst saving" = "Error al guardar"
"Error whilst loading" = "Error al cargar"
"Couldn't write to the specified file!" = "No se pudo escribir en el archivo indicado."
"Couldn't read from the specified file!" = "No se pudo leer el archivo indicado."
"Audio device type:" = "Tipo de dispositivo de audio:"
"Device:" = "Dispositivo:"
"Output:" = "Salida:"
"Input:" = "Entrada:"
"none" = "ninguno"
"Test" = "Probar"
"Plays a test tone" = "Toca un tono de prueba"
"Active output channels:" = "Canales de salida activos:"
"Active input channels:" = "Canales de entrada activos:"
"(no audio output channels found)" = "(no hay canales de salida de audio)"
"(no audio input channels found)" = "(no hay canales de entrada de audio)"
"Sample rate:" = "Frecuencia de muestreo:"
"Audio buffer size:" = "Tamaño del búfer de audio:"
"samples" = "muestras"
"Show advanced settings..." = "Mostrar ajustes avanzados…"
"Active MIDI inputs:" = "Entradas MIDI activas:"
"No MIDI inputs available" = "No hay entradas MIDI"
"MIDI Output:" = "Salida MIDI:"
"Bluetooth MIDI" = "MIDI por Bluetooth"
"Scan for bluetooth MIDI devices" = "Buscar dispositivos MIDI por Bluetooth"
"Control Panel" = "Panel de control"
"Opens the device's own control panel" = "Abre el panel de control del dispositivo"
"Reset Device" = "Reiniciar el dispositivo"
"Resets the audio interface - sometimes needed after changing a device's properties in its custom control panel" = "Reinicia la interfaz de audio; a veces hace falta tras cambiar propiedades en su panel de control"
"Error when trying to open audio device!" = "Error al abrir el dispositivo de audio."
"SIZE samples (LATENCY ms)" = "SIZE muestras (LATENCY ms)"

"file:" = "archivo:"
"Open" = "Abrir"
"Save" = "Guardar"
"Choose" = "Elegir"
"Cancel" = "Cancelar"
"OK" = "Aceptar"
"Yes" = "Sí"
"No" = "No"
"New Folder" = "Nueva carpeta"
"Please enter the name for the folder" = "Escribe el nombre de la carpeta"
"Create Folder" = "Crear la carpeta"
"Couldn't create the folder!" = "No se pudo crear la carpeta."
"File already exists" = "El archivo ya existe"
"There's already a file called: FLNM" = "Ya hay un archivo llamado FLNM."
"Are you sure you want to overwrite it?" = "¿Quieres reemplazarlo?"
"Overwrite" = "Reemplazar"
"Go up to parent directory" = "Subir a la carpeta superior"
"Home folder" = "Carpeta personal"
"Desktop" = "Escritorio"
"Documents" = "Documentos"
"Music" = "Música"
"Pictures" = "Imágenes"
"Hard Drive" = "Disco duro"
"CD/DVD drive" = "Unidad de CD/DVD"
"(no choices)" = "(sin opciones)"
"Cut" = "Cortar"
"Copy" = "Copiar"
"Paste" = "Pegar"
"Delete" = "Eliminar"
"Select All" = "Seleccionar todo"
"Undo" = "Deshacer"
"Redo" = "Rehacer"
"Jan" = "ene"
"Feb" = "feb"
"Mar" = "mar"
"Apr" = "abr"
"May" = "may"
"Jun" = "jun"
"Jul" = "jul"
"Aug" = "ago"
"Sep" = "sep"
"Oct" = "oct"
"Nov" = "nov"
"Dec" = "dic"
)texts");
}

// The false passed to LocalisedStrings makes keys match case-sensitively, so "Open" and "open"
// would be separate entries. JUCE takes ownership of the new mappings object.
void install()
{
    // Any thread: JUCE guards its current mappings with a lock of its own.
    if (juce::LocalisedStrings::getCurrentMappings() == nullptr)
        juce::LocalisedStrings::setCurrentMappings(new juce::LocalisedStrings(spanish(), false));
}

void use()
{
    // Installing first means every dialog opened from here on already translates, even before the
    // queued relabelling runs.
    install();

    // The window makes the processor inside its constructor; its buttons are there once the
    // message loop comes back to this.
    juce::MessageManager::callAsync([] {
        // Runs later from the message loop and searches every top-level window, since which one is
        // the stand-alone window is not tracked here. A window closed by then simply no longer
        // appears in the list.
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = juce::TopLevelWindow::getTopLevelWindow(i))
                translateButtons(*window, "Options");
    });
}
} // namespace standaloneTexts
