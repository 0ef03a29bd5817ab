// Writes the piano the speed table plays through the LV2 host: 22 stereo zones over the keyboard,
// three looped layers each, pedal-down and release strokes, 1.5 s a stroke at 44.1 kHz.
//
// usage: sv_write_bench_piano FILE.npno

#include "tests/fixtures/NpnoWriter.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s FILE.npno\n", argv[0]);
        return 2;
    }
    sv::test::PianoShape shape;
    shape.zones = 22;
    shape.layers = 3;
    shape.frames = 66150;
    shape.channels = 2;
    shape.pedalStrokes = true;
    shape.releaseStrokes = true;
    shape.loopLength = 44100;
    shape.nameText = "Bench Piano";
    if (! sv::test::writeNpnoFile(argv[1], sv::test::makeNpnoPiano(shape)))
    {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
