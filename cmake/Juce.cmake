# Debian's JUCE is unbundled: the codecs and image libraries come from the system.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SV_SYSTEM_LIBS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg libpng libjpeg zlib)

# Compile definitions every JUCE target of the project shares. Audio devices on Linux: JACK (and
# PipeWire's JACK) beside ALSA; JUCE opens libjack at run time, so only its headers are needed.
set(SV_JUCE_DEFINITIONS
    JUCE_USE_CURL=0
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_INCLUDE_FLAC_CODE=0
    JUCE_INCLUDE_OGGVORBIS_CODE=0
    JUCE_INCLUDE_PNGLIB_CODE=0
    JUCE_INCLUDE_JPEGLIB_CODE=0
    JUCE_INCLUDE_ZLIB_CODE=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1)
