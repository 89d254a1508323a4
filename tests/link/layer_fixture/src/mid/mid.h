#pragma once
// Header only, over the bottom library.
#include "low/low.h"

inline int Mid()
{
    return Low() + 1;
}
