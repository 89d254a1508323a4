// Reaches up: the bottom library calling the top one.
#include "high/high.h"

int LowAskingHigh()
{
    return High();
}
