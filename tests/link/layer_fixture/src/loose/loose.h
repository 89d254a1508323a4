#pragma once
// A header that no library claims.
inline int Loose()
{
    return 4;
}
