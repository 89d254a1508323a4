/*
 * Adds the middle and bottom results: Mid() is Low() + 1 = 2, so High() returns 2 + 1 = 3.
 */
#include "high/high.h"

#include "low/low.h"
#include "mid/mid.h"

int High()
{
    return Mid() + Low();
}
