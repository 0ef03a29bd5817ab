#include "sampling/TakeCleanup.h"

namespace sv::autosample
{
Result process(const Take&, bool, double, int)
{
    Result r;
    r.silent = true;
    return r;
}
} // namespace sv::autosample
