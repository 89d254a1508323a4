/*
 * Forwards to the inline Loose(), so HighLoose() returns 4.
 */
#include "loose/loose.h"

int HighLoose()
{
    return Loose();
}
