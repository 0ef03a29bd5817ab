// Writes the Yamaha library the speed table's FM row plays through the LV2 host: one
// performance of one FM part whose eight operators all sound, held while the key is down and
// silent soon after it is released.
//
// usage: sv_write_bench_fm FILE.X7L

#include "tests/fixtures/YsfcWriter.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s FILE.X7L\n", argv[0]);
        return 2;
    }
    sv::ysfc::FmPart part;
    part.name = "FM";
    for (auto& op : part.ops)
    {
        op.outputLevel = 99;
        op.time1 = 0;  // an attack of a few milliseconds
        op.time4 = 30; // a release of about a fifth of a second: the instrument is idle again long
                       // before the next measured second
    }
    sv::test::YsfcWriter library;
    sv::test::YsfcPerformance performance;
    performance.name = "Banco FM";
    performance.parts.push_back(sv::test::YsfcPart::fmPart(part));
    library.performances.push_back(performance);
    if (! library.write(argv[1]))
    {
        std::fprintf(stderr, "could not write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
