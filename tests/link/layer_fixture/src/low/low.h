#pragma once
// The bottom library.
int Low();
